#include "platform/BufferedReader.h"

#include <algorithm>
#include <cstring>

namespace raziviz::platform {

BufferedReader::BufferedReader(ByteSource& source, std::size_t size)
    : source_(source), firstSize_(std::max<std::size_t>(size, 16)), buf_(firstSize_) {}

IoResult BufferedReader::readMore() {
  ensure();
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    IoResult r = source_.Read(std::span(buf_.data() + end_, buf_.size() - end_));
    if (!r.ok()) return r;
    if (r.n > 0) {
      end_ += r.n;
      return r;
    }
  }
}

IoResult BufferedReader::Peek(std::size_t n, std::span<const std::uint8_t>& out) {
  ensure();
  n = std::min(n, buf_.size());
  while (Buffered() < n) {
    if (begin_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, Buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    IoResult r = readMore();
    if (r.eof()) return IoResult::Fail(kEof, ErrorKind::EndOfInput);
    if (r.failed()) return r;
  }
  out = std::span<const std::uint8_t>(buf_.data() + begin_, n);
  return IoResult::Bytes(n);
}

IoResult BufferedReader::PeekWhole(std::size_t n, std::span<const std::uint8_t>& out) {
  ensure();
  while (Buffered() < n) {
    // The buffer grows only when it is full, that is as the bytes arrive: a
    // length field alone, without the bytes behind it, costs no memory.
    if (Buffered() == buf_.size()) grow(n);
    IoResult r = readMore();
    if (r.eof()) return IoResult::Fail(kEof, ErrorKind::EndOfInput);
    if (r.failed()) return r;
  }
  out = std::span<const std::uint8_t>(buf_.data() + begin_, n);
  return IoResult::Bytes(n);
}

void BufferedReader::grow(std::size_t n) {
  std::size_t size = buf_.size() * 2;
  if (n <= kKeepGrownUpTo / 2) {
    // Room for two such frames, so that in a stream of them not every frame
    // straddles the end of the buffer and has to move.
    size = std::max(size, n * 2);
  } else {
    // Large frames double step by step, capped at n: for n = 200000, 4096 becomes 8192, then 16384
    // once that is full.
    size = std::min(size, n);
  }
  std::vector<std::uint8_t> bigger(size);
  std::memcpy(bigger.data(), buf_.data() + begin_, Buffered());
  end_ -= begin_;
  begin_ = 0;
  buf_.swap(bigger);
}

void BufferedReader::Reserve(std::size_t n) {
  ensure();
  n = std::min(n, kKeepGrownUpTo);
  if (buf_.size() >= n) return;
  std::vector<std::uint8_t> bigger(n);
  std::memcpy(bigger.data(), buf_.data() + begin_, Buffered());
  end_ -= begin_;
  begin_ = 0;
  buf_.swap(bigger);
}

void BufferedReader::Discard(std::size_t n) {
  begin_ += std::min(n, Buffered());
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  // A reader constructed above the limit keeps its size, otherwise each emptying would reallocate
  // it.
  if (buf_.size() > kKeepGrownUpTo && buf_.size() > firstSize_) {
    std::vector<std::uint8_t>(firstSize_).swap(buf_);
  }
}

void BufferedReader::Release() {
  if (begin_ != end_ || buf_.size() != firstSize_) return;
  begin_ = end_ = 0;
  std::vector<std::uint8_t>().swap(buf_);
}

IoResult BufferedReader::ReadFull(std::span<std::uint8_t> out) {
  ensure();
  std::size_t got = 0;
  while (got < out.size()) {
    if (Buffered() > 0) {
      std::size_t k = std::min(Buffered(), out.size() - got);
      std::memcpy(out.data() + got, buf_.data() + begin_, k);
      begin_ += k;
      got += k;
      continue;
    }
    IoResult r;
    if (out.size() - got >= buf_.size()) {
      // Large remainder: read straight into the caller's memory.
      r = source_.Read(out.subspan(got));
      if (r.ok()) {
        got += r.n;
        continue;
      }
    } else {
      r = readMore();
      if (r.ok()) continue;
    }
    if (r.eof()) {
      return got == 0 ? IoResult::Fail(kEof, ErrorKind::EndOfInput)
                      : IoResult::Fail(kUnexpectedEof, ErrorKind::UnexpectedEnd);
    }
    return r;
  }
  return IoResult::Bytes(got);
}

IoResult BufferedReader::Fill() {
  if (Buffered() > 0) return IoResult::Bytes(Buffered());
  IoResult r = readMore();
  if (r.eof()) return IoResult::Fail(kEof, ErrorKind::EndOfInput);
  return r;
}

std::vector<std::uint8_t> BufferedReader::Take() {
  std::vector<std::uint8_t> out(buf_.begin() + begin_, buf_.begin() + end_);
  begin_ = end_ = 0;
  return out;
}

}  // namespace raziviz::platform
