#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace raziviz::server {

// RecentList keeps the latest entries of a list that a long-running server
// would otherwise grow for ever: at most Capacity entries, the oldest
// dropped first, and the count of every entry ever added. Not locked: its
// owner's lock guards it.
template <class T>
class RecentList {
 public:
  // kDefaultCapacity is enough for tests and the status command to see what
  // happened lately.
  static constexpr std::size_t kDefaultCapacity = 64;

  using value_type = T;
  using const_iterator = typename std::deque<T>::const_iterator;

  RecentList() = default;
  explicit RecentList(std::size_t capacity) : capacity_(capacity) {}

  // Add appends value, dropping the oldest entry when the list is full.
  void Add(T value) {
    ++total_;
    if (capacity_ == 0) return;
    if (entries_.size() == capacity_) entries_.pop_front();
    entries_.push_back(std::move(value));
  }

  // Total is the number of entries ever added, those dropped included.
  std::uint64_t Total() const { return total_; }
  std::size_t Capacity() const { return capacity_; }

  // The kept entries, oldest first.
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const T& operator[](std::size_t i) const { return entries_[i]; }
  const T& at(std::size_t i) const { return entries_.at(i); }
  const T& back() const { return entries_.back(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::size_t capacity_ = kDefaultCapacity;
  std::uint64_t total_ = 0;
  std::deque<T> entries_;
};

}  // namespace raziviz::server
