/*
 * Runs one dialled connection on its own thread. Start builds the socket, the inbox and the
 * session in that order, since each needs the one before it, and the thread begins last; from then
 * on the loop hands datagrams to the session. A failed step returns early and the half-built
 * driver is destroyed.
 */
#include "quic/ClientDriver.h"

#include <system_error>

#include "quic/Ecn.h"
#include "quic/Inbox.h"
#include "quic/Wakeup.h"

namespace raziviz::quic {

namespace {

constexpr std::size_t kTxBufferSize = 64 * 1024;

}  // namespace

Result<std::unique_ptr<ClientDriver>> ClientDriver::Start(ClientSessionParams params) {
  std::unique_ptr<ClientDriver> d(new ClientDriver());
  auto endpoint = UdpEndpoint::Open(platform::AnyAddress(params.Remote.Family()),
                                    EcnDisabled() ? UdpEndpoint::Ecn::Off : UdpEndpoint::Ecn::Marks,
                                    UdpEndpoint::LocalAddresses::Bound);
  if (!endpoint) return endpoint.error();
  d->endpoint_ = std::move(endpoint.value());
  auto wakeup = Wakeup::Open();
  if (!wakeup) return wakeup.error();
  d->inbox_ = std::make_shared<Inbox>(std::move(wakeup.value()));
  // Read before params is moved into the session on the next line.
  params.Local = d->endpoint_->Local();
  auto session = Session::NewClient(std::move(params), d->inbox_);
  if (!session) return session.error();
  d->session_ = std::move(session.value());
  d->session_->Attach(d.get());
  d->live_.push_back(d->session_);
  d->tx_.resize(kTxBufferSize);
  d->loop_.LendArrivals(true);
  try {
    d->thread_ = std::thread([driver = d.get()] { driver->run(); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start the connection's thread: ") + e.what()};
  }
  return d;
}

ClientDriver::~ClientDriver() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

// The loop is told to stop before it is woken, or it could wake, find nothing to do and wait
// again. inbox_ is still null when Start failed early.
void ClientDriver::Stop() {
  loop_.Stop();
  if (inbox_) inbox_->Wake();
}

// Also true for a thread borrowing the turn, and for any caller before the loop starts.
bool ClientDriver::OnIoThread() const { return inbox_->InTurn(); }

void ClientDriver::OnDatagram(const platform::SocketAddress& from, const platform::SocketAddress& to, std::uint8_t ecn,
                              std::span<const std::uint8_t> data) {
  session_->OnPacket(from, to, ecn, data, loop_.ReceiveTime());
}

void ClientDriver::run() {
  loop_.Run("quic-conn", *endpoint_, *inbox_, *this, *this);
  endpoint_.reset();  // the socket closes when the connection ends
}

}  // namespace raziviz::quic
