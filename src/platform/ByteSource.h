#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Result.h"

namespace raziviz::platform {

// IoResult is the outcome of one read or write: bytes moved, the clean end of
// the stream, or a failure with its text and kind. End of stream is its own
// case.
struct IoResult {
  enum class Kind { Ok, Eof, Error };
  Kind kind = Kind::Ok;
  std::size_t n = 0;
  std::string error;
  // errorKind is the failure's kind when failed().
  ErrorKind errorKind = ErrorKind::Other;

  static IoResult Bytes(std::size_t n) { return {Kind::Ok, n, {}, ErrorKind::Other}; }
  static IoResult EndOfStream() { return {Kind::Eof, 0, {}, ErrorKind::EndOfInput}; }
  static IoResult Fail(std::string text, ErrorKind why = ErrorKind::Other) {
    return {Kind::Error, 0, std::move(text), why};
  }
  static IoResult Fail(Error e) { return {Kind::Error, 0, std::move(e.text), e.kind}; }

  bool ok() const { return kind == Kind::Ok; }
  bool eof() const { return kind == Kind::Eof; }
  bool failed() const { return kind == Kind::Error; }
  // AsError is the failure as an Error (text and kind).
  Error AsError() const { return Error{error, errorKind}; }
};

// ByteSource is anything a BufferedReader can read from: a socket, a QUIC
// stream, memory. Read blocks until at least one byte, the end, or a failure.
// A read of zero bytes with Kind::Ok means "nothing yet"; callers repeat it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual IoResult Read(std::span<std::uint8_t> buf) = 0;
};

// ByteSink is the writing side: Write moves all of buf or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoResult Write(std::span<const std::uint8_t> buf) = 0;
  // WriteGather is Write of each piece in turn, stopping at the first that
  // fails; a failure's n is that piece's index (the pieces before it went
  // out whole). A stream socket may send the pieces in one call; by default
  // each is a Write of its own (for a datagram socket, a datagram each).
  virtual IoResult WriteGather(std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      IoResult r = Write(pieces[i]);
      if (!r.ok()) {
        r.n = i;
        return r;
      }
      total += pieces[i].size();
    }
    return IoResult::Bytes(total);
  }
};

}  // namespace raziviz::platform
