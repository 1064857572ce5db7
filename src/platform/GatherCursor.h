#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace raziviz::platform {

// GatherCursor is how far a gathered write has got through its pieces: the
// first piece not yet out whole and how much of it is out. A system call
// takes any number of bytes, ending anywhere in a piece; the cursor turns
// that count back into pieces, so that every gathered write (blocking or
// not, on any system) agrees on which pieces are out.
class GatherCursor {
 public:
  using Piece = std::span<const std::uint8_t>;
  // kMaxParts is how many pieces one system call is given at most.
  static constexpr std::size_t kMaxParts = 64;

  // skip bytes of the first piece count as out already (at most its size).
  explicit GatherCursor(std::span<const Piece> pieces, std::size_t skip = 0)
      : pieces_(pieces), offset_(pieces.empty() ? 0 : std::min(skip, pieces.front().size())) {}

  // Done passes the empty pieces it reaches (they are out as soon as they
  // are reached, as an empty write is) and says whether every piece is out.
  bool Done() {
    while (index_ < pieces_.size() && offset_ == pieces_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
    return index_ == pieces_.size();
  }

  // Index is the first piece not out whole; a failed write reports it.
  std::size_t Index() const { return index_; }
  // Offset is how much of that piece is out.
  std::size_t Offset() const { return offset_; }

  // Parts fills parts with what is still to go, in order, one span per
  // piece with bytes left (empty ones are passed over), as many as parts
  // holds; returns how many it filled.
  std::size_t Parts(std::span<Piece> parts) const {
    std::size_t count = 0;
    for (std::size_t i = index_; i < pieces_.size() && count < parts.size(); ++i) {
      const Piece rest = pieces_[i].subspan(i == index_ ? offset_ : 0);
      if (!rest.empty()) parts[count++] = rest;
    }
    return count;
  }

  // Advance moves past n more bytes sent; n is never more than is left.
  void Advance(std::size_t n) {
    while (n > 0) {
      const std::size_t room = pieces_[index_].size() - offset_;
      if (n < room) {
        offset_ += n;
        return;
      }
      n -= room;
      ++index_;
      offset_ = 0;
    }
  }

 private:
  std::span<const Piece> pieces_;
  std::size_t index_ = 0;
  std::size_t offset_;
};

}  // namespace raziviz::platform
