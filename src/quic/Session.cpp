#include "quic/Session.h"

#include <algorithm>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/Clock.h"
#include "quic/Inbox.h"
#include "quic/Stream.h"
#include "quic/Versions.h"

namespace raziviz::quic {

namespace {

// kCidLength is the length of the connection IDs a client makes: its own,
// which the server puts in every packet it sends, and the first one it
// makes up for the server. 8 random bytes tell connections apart as well as
// longer ones, and each byte less is a byte more of every packet for data.
constexpr std::size_t kCidLength = 8;
constexpr std::uint64_t kServerHandshakeTimeout = 10 * NGTCP2_SECONDS;

std::uint64_t toNs(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_cid randomCid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
  return cid;
}

ngtcp2_path pathOf(platform::SocketAddress& local, platform::SocketAddress& remote) {
  // ngtcp2_socklen is socklen_t on Linux, int on Windows.
  return ngtcp2_path{{local.Raw(), static_cast<ngtcp2_socklen>(local.size)},
                     {remote.Raw(), static_cast<ngtcp2_socklen>(remote.size)},
                     nullptr};
}

// Setup is what both ends tell the library alike: the windows, the stream
// limits and the idle timeout from their configuration.
struct Setup {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
};

template <class Config>
Setup commonSetup(const Config& c, std::uint64_t now, std::uint64_t handshakeTimeout) {
  Setup s;
  ngtcp2_settings_default(&s.settings);
  s.settings.initial_ts = now;
  s.settings.max_window = c.MaxConnectionWindow;
  s.settings.max_stream_window = c.MaxStreamWindow;
  s.settings.handshake_timeout = handshakeTimeout;
  // BBR rather than the library's default, CUBIC: CUBIC takes every lost
  // packet for congestion, so on paths with random loss its window never
  // opens (measured with bench/wan: 1 % loss over 40 ms gave CUBIC 3 Mbit/s
  // of 100, BBR 77; figures in docs/wan.md). Both ends send with it; pacing
  // follows its rate through the send quantum and the expiry, and loss
  // recovery is the library's own.
  s.settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  // An acknowledgement leaves in the turn that read the packet rather than
  // on a timer an eighth of a round trip later (the library's delay): in a
  // conversation that is one wake-up of the I/O thread less per message,
  // while a bulk transfer acknowledges once per turn either way.
  s.settings.ack_thresh = 1;

  ngtcp2_transport_params_default(&s.params);
  s.params.initial_max_stream_data_bidi_local = c.StreamWindow;
  s.params.initial_max_stream_data_bidi_remote = c.StreamWindow;
  s.params.initial_max_stream_data_uni = c.StreamWindow;
  s.params.initial_max_data = c.ConnectionWindow;
  s.params.initial_max_streams_bidi = c.MaxIncomingBidiStreams;
  s.params.initial_max_streams_uni = c.MaxIncomingUniStreams;
  s.params.max_idle_timeout = toNs(c.IdleTimeout);
  return s;
}

}  // namespace

Session::Session(Role role, std::shared_ptr<Inbox> inbox) : role_(role), inbox_(std::move(inbox)) {
  gnutls_rnd(GNUTLS_RND_RANDOM, resetSecret_.data(), resetSecret_.size());
  connRef_.get_conn = connOfRef;
  connRef_.user_data = this;
}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::NewClient(ClientSessionParams p, std::shared_ptr<Inbox> inbox) {
  std::shared_ptr<Session> s(new Session(Role::Client, std::move(inbox)));
  const ClientConfig& c = p.Config;
  s->local_ = p.Local;
  s->remote_ = p.Remote;
  s->creds_ = p.Creds;
  s->alpn_ = c.Alpn;
  s->keepAliveNs_ = toNs(c.KeepAlive);
  s->localIdleNs_ = toNs(c.IdleTimeout);
  s->unread_ = UnreadCredit(c.UnreadBudget);
  s->silenceNs_ = toNs(c.HandshakeSilence);

  ngtcp2_cid dcid = randomCid(kCidLength);
  s->scid_ = randomCid(kCidLength);
  std::uint64_t now = NowNs();
  s->lastRxNs_ = now;

  Setup setup = commonSetup(c, now, p.HandshakeTimeoutNs);
  ngtcp2_settings& settings = setup.settings;
  settings.preferred_versions = kClientVersions;
  settings.preferred_versionslen = std::size(kClientVersions);
  settings.available_versions = kClientVersions;
  settings.available_versionslen = std::size(kClientVersions);
  if (p.OriginalVersion != 0) settings.original_version = p.OriginalVersion;

  ngtcp2_transport_params& params = setup.params;
  params.active_connection_id_limit = c.ActiveConnectionIdLimit;
  params.max_ack_delay = toNs(c.MaxAckDelay);
  params.ack_delay_exponent = c.AckDelayExponent;
  params.disable_active_migration = 1;
  params.max_datagram_frame_size = 0;

  ngtcp2_callbacks cb = callbacks(Role::Client);
  ngtcp2_path path = pathOf(s->local_, s->remote_);
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &s->scid_, &path, p.Version, &cb, &settings, &params, nullptr, s.get());
  if (rv != 0) return Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
  s->conn_.reset(conn);

  s->serverName_ = p.ServerName;
  auto tls = ClientTls(s->creds_, s->serverName_, p.SendSni, c.Alpn, &s->connRef_);
  if (!tls) return tls.error();
  s->tls_ = std::move(tls.value());
  ngtcp2_conn_set_tls_native_handle(s->conn_.get(), s->tls_.get());
  return s;
}

Result<std::shared_ptr<Session>> Session::NewServer(ServerSessionParams p, std::shared_ptr<Inbox> inbox) {
  std::shared_ptr<Session> s(new Session(Role::Server, std::move(inbox)));
  const ServerConfig& c = *p.Config;
  const ngtcp2_pkt_hd& hd = *p.Initial;
  s->local_ = p.Local;
  s->remote_ = p.Remote;
  s->creds_ = p.Creds;
  s->keepAliveNs_ = toNs(c.KeepAlive);
  s->localIdleNs_ = toNs(c.IdleTimeout);
  s->unread_ = UnreadCredit(c.UnreadBudget);
  s->serverVersions_ = std::move(p.Versions);
  s->scid_ = randomCid(p.CidLength);
  std::uint64_t now = p.Now;
  s->lastRxNs_ = now;

  Setup setup = commonSetup(c, now, kServerHandshakeTimeout);
  ngtcp2_settings& settings = setup.settings;
  const SendShape& shape = c.Shape;
  if (shape.AckThreshold != 0) settings.ack_thresh = shape.AckThreshold;
  if (shape.MaxUdpPayload != 0) {
    settings.max_tx_udp_payload_size = std::max<std::size_t>(shape.MaxUdpPayload, 1200);
    settings.no_pmtud = 1;
  }
  if (shape.PaceBytesPerSecond != 0) {
    const std::size_t packet = shape.MaxUdpPayload != 0 ? settings.max_tx_udp_payload_size : 1500;
    const std::uint64_t burst = std::max<std::uint64_t>(
        2 * packet, static_cast<std::uint64_t>(static_cast<unsigned __int128>(shape.PaceBytesPerSecond) *
                                               shape.PaceBurstNs / NGTCP2_SECONDS));
    s->pacer_ = Pacer(shape.PaceBytesPerSecond, burst, now);
  }
  if (!s->serverVersions_.empty()) {
    settings.preferred_versions = s->serverVersions_.data();
    settings.preferred_versionslen = s->serverVersions_.size();
    settings.available_versions = s->serverVersions_.data();
    settings.available_versionslen = s->serverVersions_.size();
  }

  ngtcp2_transport_params& params = setup.params;
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, s->resetSecret_.data(),
                                                   s->resetSecret_.size(), &s->scid_) != 0) {
    return Error{"QUIC connection: cannot make a reset token"};
  }
  params.stateless_reset_token_present = 1;

  ngtcp2_callbacks cb = callbacks(Role::Server);
  ngtcp2_path path = pathOf(s->local_, s->remote_);
  ngtcp2_conn* conn = nullptr;
  int rv =
      ngtcp2_conn_server_new(&conn, &hd.scid, &s->scid_, &path, hd.version, &cb, &settings, &params, nullptr, s.get());
  if (rv != 0) return Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
  s->conn_.reset(conn);

  auto tls = ServerTls(s->creds_, c.Alpn, c.RequireAlpn, &s->connRef_);
  if (!tls) return tls.error();
  s->tls_ = std::move(tls.value());
  ngtcp2_conn_set_tls_native_handle(s->conn_.get(), s->tls_.get());
  return s;
}

std::shared_ptr<StreamIo> Session::newStream(std::int64_t id) {
  auto stream = std::make_shared<Stream>(shared_from_this(), id);
  auto io = std::make_shared<StreamIo>(id, stream, stream.get());
  streams_[id] = io;
  ngtcp2_conn_set_stream_user_data(conn_.get(), id, io.get());
  return io;
}

StreamIo* Session::ioOf(const Stream& stream) const {
  auto it = streams_.find(stream.Id());
  return it != streams_.end() ? it->second.get() : nullptr;
}

void Session::Finish() {
  assertIoThread();
  phase_ = Phase::Dead;
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Transport, ConnectionEnd::Side::Local, 0, "", "connection closed",
                       ErrorKind::Closed});
  std::vector<Command> left;
  std::vector<std::shared_ptr<Stream>> ready;
  std::vector<std::shared_ptr<Stream>> credit;
  {
    platform::MutexLock lock(pendingMu_);
    dead_ = true;
    left.swap(commands_);
    // Dropped outside the lock: a stream's destructor posts to this session.
    ready.swap(ready_);
    credit.swap(credit_);
  }
  ready.clear();
  credit.clear();
  std::uint64_t now = NowNs();
  for (Command& c : left) c(now);
  NotifyWaiters();
  scheduler_.Clear();
  acked_.clear();
  for (auto& [id, s] : streams_) s->stream->DropUnsent();
  // Streams hold the session; dropping them here breaks the cycle.
  std::unordered_map<std::int64_t, std::shared_ptr<StreamIo>> streams;
  streams.swap(streams_);
  std::deque<std::shared_ptr<Stream>> accepted;
  {
    platform::MutexLock lock(stateMu_);
    accepted.swap(accepted_);
  }
  streams.clear();
  accepted.clear();
  conn_.reset();
  tls_.reset();
  host_ = nullptr;
}

}  // namespace raziviz::quic
