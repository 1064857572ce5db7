#include "quic/Wakeup.h"

#include <utility>

namespace raziviz::quic {

// The Windows build has no QUIC I/O loop yet; the type exists so the layer
// compiles, and opening fails with a plain text.
Result<Wakeup> Wakeup::Open() { return Error{"QUIC is not available on this platform"}; }

Wakeup::Wakeup(Wakeup&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Wakeup& Wakeup::operator=(Wakeup&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}

Wakeup::~Wakeup() = default;

void Wakeup::Signal() {}

void Wakeup::Drain() {}

}  // namespace raziviz::quic
