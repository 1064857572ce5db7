#pragma once

#include <cstdint>
#include <span>

#include "quic/SendBuffer.h"

namespace raziviz::quic {

// SendSource is where the send scheduler finds a stream's unsent bytes.
// Stream implements it; the scheduler's tests use a fake of their own.
class SendSource {
 public:
  struct Unsent {
    std::size_t pieces = 0;   // pieces of `out` filled
    std::uint64_t bytes = 0;  // bytes they describe
    bool fin = false;         // a FIN is due right after them
  };

  virtual ~SendSource() = default;

  // GatherUnsent describes the bytes from stream offset `from` onwards in at
  // most out.size() pieces and maxBytes bytes. finSent says the FIN has
  // already gone. The described bytes stay where they are until the peer
  // acknowledges them, so they may be read without any lock. I/O thread.
  virtual Unsent GatherUnsent(std::uint64_t from, std::span<SendBuffer::Piece> out, std::size_t maxBytes,
                              bool finSent) = 0;
};

}  // namespace raziviz::quic
