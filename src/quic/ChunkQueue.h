#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace raziviz::quic {

// ChunkQueue is the queue of a stream buffer's chunks: a deque's operations
// over a vector whose front moves. A deque makes its map and a first block
// of 512 bytes as soon as it is constructed, and a stream has three such
// queues (its reader's and sender's buffers and the I/O thread's staging),
// so ten thousand idle channels held some 18 MB of them. This one takes no
// memory until the first chunk comes, and once emptied keeps only the
// vector's room, a few words per chunk it held at most.
//
// pop_front destroys the front element at once, as a deque does (a chunk's
// block goes back to its pool then). Element references stay valid until
// the next push_back, pop_front or pop_back.
template <class T>
class ChunkQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }

  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

  void push_back(T&& item) { items_.push_back(std::move(item)); }

  void pop_front() {
    items_[head_] = T{};
    ++head_;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactFrom && 2 * head_ >= items_.size()) {
      // The spent front goes once it is half the vector: each element
      // moves a bounded number of times.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  void pop_back() {
    items_.pop_back();
    if (head_ == items_.size()) clear();
  }

  void clear() {
    items_.clear();
    head_ = 0;
  }

  void swap(ChunkQueue& other) {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  static constexpr std::size_t kCompactFrom = 16;

  std::vector<T> items_;
  std::size_t head_ = 0;  // index of the front element in items_
};

}  // namespace raziviz::quic
