/*
 * Fills a vector up to kMaxEvents, then treats it as a ring whose oldest entry sits at head_,
 * while appended_ keeps counting so that readers can find their place after drops.
 */
#include "accel/detector/event_list.h"

#include <algorithm>
#include <utility>

namespace detector {

EventList::EventList() { slots_.reserve(kMaxEvents); }

EventList::EventList(const EventList& other) : EventList() { *this = other; }

EventList& EventList::operator=(const EventList& other) {
  if (this == &other) return *this;
  slots_.reserve(kMaxEvents);
  slots_.assign(other.slots_.begin(), other.slots_.end());
  head_ = other.head_;
  appended_ = other.appended_;
  return *this;
}

EventList::EventList(EventList&& other) noexcept
    : slots_(std::move(other.slots_)),
      head_(std::exchange(other.head_, 0)),
      appended_(std::exchange(other.appended_, 0)) {
  // Leaves the source truly empty, to match its zeroed head_ and appended_.
  other.slots_.clear();
}

EventList& EventList::operator=(EventList&& other) noexcept {
  slots_ = std::move(other.slots_);
  other.slots_.clear();
  head_ = std::exchange(other.head_, 0);
  appended_ = std::exchange(other.appended_, 0);
  return *this;
}

void EventList::Append(Event ev) {
  ++appended_;
  if (slots_.size() < kMaxEvents) {
    slots_.push_back(std::move(ev));
    return;
  }
  // The slot after the overwritten one now holds the oldest event; 499 wraps to 0.
  slots_[head_] = std::move(ev);
  head_ = (head_ + 1) % kMaxEvents;
}

std::size_t EventList::FirstNew(int64_t taken) const {
  // With 620 appended, 600 taken and 500 kept, 20 are unseen and the index is 480.
  const int64_t unseen = std::max<int64_t>(appended_ - std::max<int64_t>(taken, 0), 0);
  const auto kept = static_cast<int64_t>(size());
  return static_cast<std::size_t>(kept - std::min(unseen, kept));
}

}  // namespace detector
