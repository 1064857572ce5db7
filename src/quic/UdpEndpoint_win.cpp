#include "quic/UdpEndpoint.h"

#include "quic/Wakeup.h"

namespace raziviz::quic {

// The Windows build has no QUIC socket layer yet: opening fails with a plain
// text, so dials fail cleanly instead of the build breaking.
Result<std::unique_ptr<UdpEndpoint>> UdpEndpoint::Open(const SockAddr&, Ecn, LocalAddresses) {
  return Error{"QUIC is not available on this platform"};
}

UdpEndpoint::~UdpEndpoint() = default;

std::size_t UdpEndpoint::Receive(DatagramSink&) { return 0; }

int UdpEndpoint::sendOne(const SockAddr&, const SockAddr&, std::span<const std::uint8_t>,
                         std::size_t) {
  return 0;
}

Status UdpEndpoint::sendNow(const SockAddr&, const SockAddr&, std::span<const std::uint8_t>,
                            std::size_t, std::uint8_t, std::size_t&) {
  return Error{"QUIC is not available on this platform"};
}

void UdpEndpoint::keepPending(const SockAddr&, const SockAddr&, std::span<const std::uint8_t>,
                              std::size_t, std::uint8_t) {}

void UdpEndpoint::setTos(std::uint8_t) {}

Status UdpEndpoint::Send(const SockAddr&, const SockAddr&, std::span<const std::uint8_t>,
                         std::size_t, std::uint8_t) {
  return Error{"QUIC is not available on this platform"};
}

Status UdpEndpoint::FlushBlocked() { return Status::Ok(); }

UdpEndpoint::Readiness UdpEndpoint::Wait(const Wakeup&, std::uint64_t) { return Readiness{}; }

int UdpEndpoint::SentTos() const { return 0; }

void UdpEndpoint::TuneIoThread(const char*) {}

}  // namespace raziviz::quic
