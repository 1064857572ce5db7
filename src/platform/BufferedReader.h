#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteSource.h"

namespace raziviz::platform {

// BufferedReader reads a ByteSource through a fixed buffer. It can look at the
// next bytes without consuming them (Peek) and read an exact count (ReadFull),
// where a count larger than the buffer is read straight into the caller's
// memory. One thread reads a given reader at a time.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;
  // kKeepGrownUpTo is the largest buffer that PeekWhole's growth leaves in
  // place once it is empty again; a larger one goes back to the first size so
  // that one huge frame does not pin its memory for the life of a stream.
  static constexpr std::size_t kKeepGrownUpTo = 256 * 1024;
  // Texts of the two end-of-stream errors, whose kinds are EndOfInput and
  // UnexpectedEnd.
  static constexpr const char* kEof = "EOF";
  static constexpr const char* kUnexpectedEof = "unexpected EOF";

  // source must outlive the reader.
  explicit BufferedReader(ByteSource& source, std::size_t size = kDefaultSize);

  // Peek returns the next n bytes (n at most the buffer size) without
  // consuming them. When the source ends or fails first, nothing is consumed
  // and the result is EOF (clean end, kind EndOfInput) or the source's
  // error; the bytes
  // already buffered stay for the next call.
  IoResult Peek(std::size_t n, std::span<const std::uint8_t>& out);

  // PeekWhole is Peek for any n: the buffer grows as the bytes arrive until
  // it holds n, so a frame larger than the first size can be looked at (and
  // decoded) where it lies. Results as for Peek.
  IoResult PeekWhole(std::size_t n, std::span<const std::uint8_t>& out);

  // Discard consumes the next n buffered bytes (at most Buffered()).
  void Discard(std::size_t n);

  // ReadFull reads exactly out.size() bytes. When the source ends after some
  // but not all bytes the result is "unexpected EOF"; when it ends before the
  // first byte, "EOF". What was read is consumed either way.
  IoResult ReadFull(std::span<std::uint8_t> out);

  // Fill performs one read of the source into the buffer when it is empty and
  // returns that read's outcome; with bytes buffered it returns at once.
  IoResult Fill();

  // Buffered is the number of bytes waiting in the buffer.
  std::size_t Buffered() const { return end_ - begin_; }

  // BufferedBytes are the bytes waiting in the buffer, valid until the next
  // call that reads, discards or grows.
  std::span<const std::uint8_t> BufferedBytes() const {
    return std::span<const std::uint8_t>(buf_.data() + begin_, Buffered());
  }

  // Reserve grows the buffer to hold at least n bytes (at most
  // kKeepGrownUpTo, which Discard keeps), so that one read of the source can
  // bring that many; it never shrinks it.
  void Reserve(std::size_t n);

  // Filled reports whether the last read of the source filled the buffer to
  // its end: the source likely had more waiting than the buffer could take.
  bool Filled() const { return !buf_.empty() && end_ == buf_.size(); }

  // Release gives the buffer's memory back while it holds no bytes and has
  // its first size (a grown buffer is a busy source's, and stays); the next
  // read makes it again. A reader that waits long for its source, one of
  // many, calls it before the wait.
  void Release();

  // Take moves every buffered byte out into a new vector.
  std::vector<std::uint8_t> Take();

 private:
  ByteSource& source_;
  // firstSize_ is the size asked for at construction; growth returns to it.
  std::size_t firstSize_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  IoResult readMore();
  void grow(std::size_t n);
  // ensure makes the buffer again after a Release.
  void ensure() {
    if (buf_.empty()) buf_.resize(firstSize_);
  }
};

}  // namespace raziviz::platform
