#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteSource.h"

namespace raziviz::testing {

// MemorySource serves fixed bytes in pieces of at most maxPiece bytes, like a
// socket that delivers a stream a little at a time. When the bytes run out it
// reports the clean end, or failAtEnd's text (of kind failKind) as a read
// failure when set.
class MemorySource : public platform::ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t maxPiece = SIZE_MAX,
                        std::optional<std::string> failAtEnd = std::nullopt, ErrorKind failKind = ErrorKind::Other)
      : bytes_(std::move(bytes)), maxPiece_(maxPiece), failAtEnd_(std::move(failAtEnd)), failKind_(failKind) {}

  platform::IoResult Read(std::span<std::uint8_t> buf) override {
    ++reads_;
    if (pos_ == bytes_.size()) {
      if (failAtEnd_) return platform::IoResult::Fail(*failAtEnd_, failKind_);
      return platform::IoResult::EndOfStream();
    }
    std::size_t n = std::min({buf.size(), maxPiece_, bytes_.size() - pos_});
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return platform::IoResult::Bytes(n);
  }

  // Remaining is the number of bytes not yet handed out.
  std::size_t Remaining() const { return bytes_.size() - pos_; }
  std::size_t Reads() const { return reads_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t maxPiece_;
  std::optional<std::string> failAtEnd_;
  ErrorKind failKind_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
};

}  // namespace raziviz::testing
