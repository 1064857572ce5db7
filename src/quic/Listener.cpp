/*
 * Puts a thin public face on ServerDriver: Listen resolves the address and starts a driver, and
 * the other methods pass through to the driver that the Listener owns.
 */
#include "quic/Listener.h"

#include "platform/SocketAddress.h"
#include "quic/ServerDriver.h"
#include "quic/UdpEndpoint.h"

namespace raziviz::quic {

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address, std::uint16_t port,
                                                   const ServerConfig& config) {
  // No address is every IPv4 address; a name is looked up, and its first
  // IPv4 address (or first address) is bound.
  auto resolved =
      platform::Resolve(platform::Transport::Udp, address.empty() ? "0.0.0.0" : address, std::to_string(port));
  if (!resolved) return resolved.error();
  auto driver = ServerDriver::Start(platform::PreferIpv4(*resolved), config);
  if (!driver) return driver.error();
  // The constructor is private, so std::make_unique could not call it; a static member can use new
  // directly.
  return std::unique_ptr<Listener>(new Listener(std::move(driver.value())));
}

Listener::Listener(std::unique_ptr<ServerDriver> driver) : driver_(std::move(driver)) {}

// Defined here because destroying the unique_ptr needs the complete ServerDriver, which the header
// only declares.
Listener::~Listener() = default;

// Asks the driver rather than keeping Listen's argument, which may have been 0.
std::uint16_t Listener::Port() const { return driver_->Port(); }

ConnectionStats Listener::Stats() const {
  ConnectionStats st;
  UdpEndpoint& ep = driver_->Endpoint();
  st.PacketsSent = ep.DatagramsSent();
  st.BytesSent = ep.BytesSent();
  st.PacketsReceived = ep.DatagramsReceived();
  return st;
}

Result<std::shared_ptr<Connection>> Listener::Accept() { return driver_->Accept(); }

void Listener::Close() { driver_->Stop(); }

}  // namespace raziviz::quic
