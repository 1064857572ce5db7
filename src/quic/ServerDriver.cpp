/*
 * Runs a QUIC server on one UDP socket and one thread. Start prepares credentials, socket, inbox
 * and send buffer before it launches the thread; from then on OnDatagram looks up each datagram's
 * session in the routing table or tries to create one, and Reap removes the dead. Sessions report
 * connection IDs as they come and go, which keeps that table current, and a completed handshake,
 * which queues a Connection for Accept. Routes and sessions belong to the I/O thread and take no
 * lock; the accept queue and closed flag are shared under acceptMu_.
 */
#include "quic/ServerDriver.h"

#include <gnutls/crypto.h>

#include <algorithm>
#include <system_error>

#include "quic/ClientDriver.h"
#include "quic/Connection.h"
#include "quic/Ecn.h"
#include "quic/Inbox.h"
#include "quic/Wakeup.h"

namespace raziviz::quic {

namespace {

// kCidLength is the length of the server's connection IDs, which every
// client packet carries and by which datagrams find their session: 8
// random bytes tell connections apart, and each byte less is a byte more of
// every packet for data.
constexpr std::size_t kCidLength = 8;
constexpr std::size_t kTxBufferSize = 64 * 1024;
// A client's first datagram is at least this long; shorter ones get no
// Version Negotiation (no amplification).
constexpr std::size_t kMinInitialSize = 1200;

}  // namespace

std::size_t ServerDriver::CidHash::operator()(const CidKey& k) const {
  // Connection IDs are random: their first bytes are a good hash.
  std::size_t h = 0;
  // At most sizeof h bytes are copied: with a 64-bit size_t, a 20-byte ID hashes by its first 8,
  // while a shorter one leaves the rest of h zero. Equality still compares the whole ID.
  std::memcpy(&h, k.data, std::min<std::size_t>(sizeof h, k.len));
  return h ^ k.len;
}

Result<std::unique_ptr<ServerDriver>> ServerDriver::Start(const platform::SocketAddress& local,
                                                          const ServerConfig& config) {
  std::unique_ptr<ServerDriver> d(new ServerDriver());
  d->config_ = config;
  for (std::uint32_t v : config.Versions) {
    // Filtering keeps the configured order, so the preference survives; config_.Versions stays
    // whole because Version Negotiation lists it.
    if (ngtcp2_is_supported_version(v)) d->spoken_.push_back(v);
  }
  auto creds = ServerCredentials(config);
  if (!creds) return creds.error();
  d->creds_ = std::move(creds.value());
  auto endpoint = UdpEndpoint::Open(
      local, EcnDisabled() ? UdpEndpoint::Ecn::Off : UdpEndpoint::Ecn::Marks,
      local.IsWildcard() ? UdpEndpoint::LocalAddresses::PerPacket : UdpEndpoint::LocalAddresses::Bound);
  if (!endpoint) return endpoint.error();
  d->endpoint_ = std::move(endpoint.value());
  d->endpoint_->SetSegmentOffload(config.Shape.SegmentOffload);
  d->loop_.HoldArrivals(config.Shape.HoldArrivals);
  const platform::SocketAddress& bound = d->endpoint_->Local();
  d->port_ = bound.Port();
  auto wakeup = Wakeup::Open();
  if (!wakeup) return wakeup.error();
  d->inbox_ = std::make_shared<Inbox>(std::move(wakeup.value()));
  d->tx_.resize(kTxBufferSize);
  try {
    // The raw pointer stays valid when d is returned: only the unique_ptr moves, and the
    // destructor joins the thread before the object goes.
    d->thread_ = std::thread([driver = d.get()] { driver->run(); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start the listener's thread: ") + e.what()};
  }
  return d;
}

ServerDriver::~ServerDriver() {
  Stop();
  // Connections nobody accepted are swapped out and destroyed after the lock is released, so their
  // destructors never run under acceptMu_.
  std::deque<std::shared_ptr<Connection>> left;
  {
    platform::MutexLock lock(acceptMu_);
    left.swap(accepted_);
  }
}

void ServerDriver::Stop() {
  std::lock_guard<std::mutex> lock(stopMu_);
  loop_.Stop();
  // inbox_ is still null when Start failed early and the destructor calls Stop; the joinable test
  // covers a thread that never started.
  if (inbox_) inbox_->Wake();
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<Connection>> ServerDriver::Accept() {
  platform::MutexLock lock(acceptMu_);
  acceptCv_.Wait(lock, [&]() REQUIRES(acceptMu_) { return !accepted_.empty() || closed_; });
  // Closing wins over a non-empty queue: connections still waiting are not handed out any more.
  if (closed_) return Error{"listener closed"};
  std::shared_ptr<Connection> c = std::move(accepted_.front());
  accepted_.pop_front();
  return c;
}

void ServerDriver::ConnectionIdAdded(const ngtcp2_cid& cid, Session& session) {
  routes_[CidKey(cid.data, cid.datalen)] = session.shared_from_this();
}

void ServerDriver::ConnectionIdRemoved(const ngtcp2_cid& cid) { routes_.erase(CidKey(cid.data, cid.datalen)); }

void ServerDriver::HandshakeCompleted(Session& session) {
  auto connection = std::make_shared<Connection>(session.shared_from_this(), nullptr);
  {
    platform::MutexLock lock(acceptMu_);
    accepted_.push_back(std::move(connection));
  }
  acceptCv_.NotifyOne();
}

bool ServerDriver::speaks(std::uint32_t version) const {
  return std::find(spoken_.begin(), spoken_.end(), version) != spoken_.end();
}

void ServerDriver::sendVersionNegotiation(const platform::SocketAddress& from, const platform::SocketAddress& to,
                                          const ngtcp2_version_cid& vc) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  std::uint8_t unused;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  // The client's source ID becomes the destination and the other way round, as a reply requires.
  // The random byte fills the header bits the packet type leaves unused.
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, config_.Versions.data(), config_.Versions.size());
  if (n <= 0) return;
  [[maybe_unused]] Status st = endpoint_->Send(
      from, to, std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), static_cast<std::size_t>(n), 0);
}

bool ServerDriver::OnIoThread() const { return inbox_->InTurn(); }

void ServerDriver::OnDatagram(const platform::SocketAddress& from, const platform::SocketAddress& to, std::uint8_t ecn,
                              std::span<const std::uint8_t> data) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (data.size() >= kMinInitialSize) sendVersionNegotiation(to, from, vc);
    return;
  }
  // The length check must come before CidKey, whose constructor copies into an array of
  // NGTCP2_MAX_CIDLEN bytes without checking.
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  auto it = routes_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != routes_.end()) {
    it->second->OnPacket(from, to, ecn, data, loop_.ReceiveTime());
    return;
  }
  if (vc.version == 0) return;  // a short header for no connection of ours
  if (!speaks(vc.version)) {
    if (data.size() >= kMinInitialSize) sendVersionNegotiation(to, from, vc);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  ServerSessionParams params;
  params.Local = to;
  params.Remote = from;
  params.Initial = &hd;
  params.Config = &config_;
  params.Versions = spoken_;
  params.Creds = creds_;
  params.CidLength = kCidLength;
  params.Now = loop_.ReceiveTime();
  auto session = Session::NewServer(std::move(params), inbox_);
  if (!session) return;
  std::shared_ptr<Session> s = std::move(session.value());
  s->Attach(this);
  // Two routes lead to the new session: the client addresses the ID it made up until it learns the
  // server's, so a repeated Initial finds this session instead of starting another.
  routes_[CidKey(hd.dcid.data, hd.dcid.datalen)] = s;
  routes_[CidKey(s->ServerCid().data, s->ServerCid().datalen)] = s;
  sessions_.push_back(s);
  s->OnPacket(from, to, ecn, data, loop_.ReceiveTime());
}

bool ServerDriver::Reap() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (!(*it)->Dead()) {
      ++it;
      continue;
    }
    std::shared_ptr<Session> dead = std::move(*it);
    it = sessions_.erase(it);
    // A session may have several connection IDs, so the whole table is searched by session; dead
    // keeps the object alive until Finish has run.
    std::erase_if(routes_, [&](const auto& entry) { return entry.second == dead; });
    dead->Finish();
  }
  return false;
}

void ServerDriver::run() {
  loop_.Run("quic-listener", *endpoint_, *inbox_, *this, *this);
  routes_.clear();
  {
    platform::MutexLock lock(acceptMu_);
    // Set only once the loop has ended, then announced to all waiters, so that every blocked
    // Accept returns an error.
    closed_ = true;
  }
  acceptCv_.NotifyAll();
  endpoint_.reset();
}

}  // namespace raziviz::quic
