#include "quic/ClientDriver.h"

#include <system_error>

#include "quic/Clock.h"
#include "quic/Ecn.h"
#include "quic/Inbox.h"
#include "quic/Resolver.h"
#include "quic/Wakeup.h"

namespace raziviz::quic {

namespace {

constexpr std::size_t kTxBufferSize = 64 * 1024;
// Batches of datagrams read per turn before the loop sends again (ACKs,
// freed window) and looks at its inbox.
constexpr int kReceiveRounds = 4;

}  // namespace

Result<std::unique_ptr<ClientDriver>> ClientDriver::Start(ClientSessionParams params) {
  std::unique_ptr<ClientDriver> d(new ClientDriver());
  auto endpoint = UdpEndpoint::Open(AnyAddress(params.Remote.family()),
                                    EcnDisabled() ? UdpEndpoint::Ecn::Off : UdpEndpoint::Ecn::Marks,
                                    UdpEndpoint::LocalAddresses::Bound);
  if (!endpoint) return endpoint.error();
  d->endpoint_ = std::move(endpoint.value());
  auto wakeup = Wakeup::Open();
  if (!wakeup) return wakeup.error();
  d->inbox_ = std::make_shared<Inbox>(std::move(wakeup.value()));
  params.Local = d->endpoint_->Local();
  auto session = Session::NewClient(std::move(params), d->inbox_);
  if (!session) return session.error();
  d->session_ = std::move(session.value());
  d->session_->Attach(d.get());
  d->tx_.resize(kTxBufferSize);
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

void ClientDriver::Stop() {
  stop_.store(true);
  if (inbox_) inbox_->Wake();
}

void ClientDriver::OnDatagram(const SockAddr& from, const SockAddr& to, std::uint8_t ecn,
                              std::span<const std::uint8_t> data) {
  session_->OnPacket(from, to, ecn, data, now_);
}

void ClientDriver::run() {
  UdpEndpoint::TuneIoThread("quic-conn");
  std::vector<std::shared_ptr<Session>> ready;
  for (;;) {
    std::uint64_t now = NowNs();
    inbox_->Take(ready);
    for (auto& s : ready) s->RunPending(now);
    ready.clear();
    if (stop_.load()) {
      session_->Shutdown(now);
      break;
    }
    if (endpoint_->Blocked()) {
      // A refused batch counts as lost; QUIC recovers.
      [[maybe_unused]] Status st = endpoint_->FlushBlocked();
    }
    session_->Write(now);
    session_->NotifyWaiters();
    if (session_->Dead()) break;

    UdpEndpoint::Readiness r = endpoint_->Wait(inbox_->wakeup(), session_->Expiry());
    if (r.woken) inbox_->DrainWakeup();
    if (r.readable) {
      for (int i = 0; i < kReceiveRounds; ++i) {
        now_ = NowNs();
        if (endpoint_->Receive(*this) == 0) break;
      }
    }
    now = NowNs();
    if (now >= session_->Expiry()) session_->OnExpiry(now);
    session_->NotifyWaiters();
  }
  inbox_->Close();
  session_->Finish();
  endpoint_.reset();  // the socket closes when the connection ends
}

}  // namespace raziviz::quic
