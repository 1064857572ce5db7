#pragma once

#include <optional>

#include "platform/Result.h"

namespace raziviz::protol {

// Decoded is what a frame decoder gives: a message or none, and an error or
// none. Neither set means the next frame carries another magic number; it
// was left in the reader.
template <class M>
struct Decoded {
  std::optional<M> message;
  std::optional<Error> error;
};

// DecodedInto is what a decoder that fills a message of the caller's gives:
// filled when the message now holds the next frame's message; else an error,
// or neither when the next frame carries another magic number (it was left
// in the reader). Reusing one message for a whole stream keeps its buffers,
// so decoding a frame allocates nothing once they are large enough.
struct DecodedInto {
  bool filled = false;
  std::optional<Error> error;
};

}  // namespace raziviz::protol
