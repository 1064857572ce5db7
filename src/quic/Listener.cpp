#include "quic/Listener.h"

#include "quic/Resolver.h"
#include "quic/ServerDriver.h"

namespace raziviz::quic {

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address, std::uint16_t port,
                                                   const ServerConfig& config) {
  SockAddr local;
  if (address.empty()) {
    local = AnyAddress(AF_INET);
    reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port = htons(port);
  } else {
    auto resolved = Resolve(address, port);
    if (!resolved) return resolved.error();
    local = resolved.value();
  }
  auto driver = ServerDriver::Start(local, config);
  if (!driver) return driver.error();
  return std::unique_ptr<Listener>(new Listener(std::move(driver.value())));
}

Listener::Listener(std::unique_ptr<ServerDriver> driver) : driver_(std::move(driver)) {}

Listener::~Listener() = default;

std::uint16_t Listener::Port() const { return driver_->Port(); }

Result<std::shared_ptr<Connection>> Listener::Accept() { return driver_->Accept(); }

void Listener::Close() { driver_->Stop(); }

}  // namespace raziviz::quic
