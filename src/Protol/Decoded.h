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

}  // namespace raziviz::protol
