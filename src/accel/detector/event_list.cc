#include "accel/detector/event_list.h"

#include <algorithm>
#include <utility>

namespace detector {

EventList::EventList() { slots_.reserve(kMaxEvents); }

void EventList::Append(Event ev) {
  ++appended_;
  if (slots_.size() < kMaxEvents) {
    slots_.push_back(std::move(ev));
    return;
  }
  slots_[head_] = std::move(ev);
  head_ = (head_ + 1) % kMaxEvents;
}

std::size_t EventList::FirstNew(int64_t taken) const {
  const int64_t unseen = std::max<int64_t>(appended_ - std::max<int64_t>(taken, 0), 0);
  const auto kept = static_cast<int64_t>(size());
  return static_cast<std::size_t>(kept - std::min(unseen, kept));
}

}  // namespace detector
