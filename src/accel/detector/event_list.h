// EventList: the analyser's classified events, oldest first, bounded to the newest
// kMaxEvents. Its slots are allocated once; when full, appending overwrites the oldest,
// so dropping it costs nothing.
//
// Because the list stops growing once full, an owner that remembers how many events it
// has taken must compare that count with Appended(), not with size(): FirstNew gives
// the index of the first event it has not seen, counting events that were dropped
// unseen as lost rather than re-reading old ones or waiting forever for size() to grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "accel/detector/event.h"

namespace detector {

class EventList {
 public:
  static constexpr std::size_t kMaxEvents = 500;

  EventList();
  // A copy reserves the full capacity too, so appending to it never allocates.
  EventList(const EventList& other);
  EventList& operator=(const EventList& other);
  // A moved-from list is empty (and allocates again when appended to).
  EventList(EventList&& other) noexcept;
  EventList& operator=(EventList&& other) noexcept;

  // Appends ev; when the list already holds kMaxEvents, the oldest is dropped.
  void Append(Event ev);

  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // i = 0 is the oldest event kept; i must be below size().
  const Event& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  const Event& front() const { return (*this)[0]; }
  const Event& back() const { return (*this)[size() - 1]; }

  // Events appended since the list was made, the dropped ones included.
  int64_t Appended() const { return appended_; }
  // The index of the first event after the first `taken` ever appended: size() when
  // there is none, 0 when more than size() have come since.
  std::size_t FirstNew(int64_t taken) const;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    using pointer = const Event*;
    using reference = const Event&;

    const_iterator() = default;
    const_iterator(const EventList* list, std::size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.list_ == b.list_ && a.i_ == b.i_;
    }

   private:
    const EventList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::vector<Event> slots_;  // capacity kMaxEvents from the start
  std::size_t head_ = 0;      // slot of the oldest event once the list is full
  int64_t appended_ = 0;
};

}  // namespace detector
