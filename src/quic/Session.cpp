#include "quic/Session.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "quic/Clock.h"
#include "quic/CloseText.h"
#include "quic/Inbox.h"
#include "quic/Stream.h"
#include "quic/UdpEndpoint.h"
#include "quic/Versions.h"

namespace raziviz::quic {

namespace {

constexpr std::size_t kCidLength = 18;
// GSO takes at most 64 segments per call.
constexpr std::size_t kMaxGsoSegments = 64;
// Bytes of one stream offered to the library per packet attempt; a packet
// holds far less, the rest is simply offered again.
constexpr std::size_t kGatherBytes = 64 * 1024;
// Bytes a stream sends before the next stream's turn.
constexpr std::uint64_t kBurst = 16 * 1024;
constexpr std::uint64_t kServerHandshakeTimeout = 10 * NGTCP2_SECONDS;
// A close asked for before the handshake is confirmed waits at most this
// long for the confirmation.
constexpr std::uint64_t kMinCloseWait = 1 * NGTCP2_SECONDS;

std::uint64_t toNs(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * NGTCP2_MILLISECONDS;
}

void randomBytes(std::uint8_t* dest, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
}

ngtcp2_cid randomCid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  randomBytes(cid.data, len);
  return cid;
}

Session* self(void* userData) { return static_cast<Session*>(userData); }

// C callbacks: thin forwarders to the session.

ngtcp2_conn* getConnCb(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn(); }

void randCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randomBytes(dest, len);
}

int recvStreamDataCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* user, void* streamData) {
  return self(user)->onRecvStreamData(flags, id, data, len, streamData);
}

int ackedStreamDataCb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                      void* user, void* streamData) {
  return self(user)->onAckedStreamData(id, offset, len, streamData);
}

int streamOpenCb(ngtcp2_conn*, std::int64_t id, void* user) { return self(user)->onStreamOpen(id); }

int streamCloseCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                  void* streamData) {
  return self(user)->onStreamClose(flags, id, code, streamData);
}

int streamResetCb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                  void* streamData) {
  return self(user)->onStreamReset(id, code, streamData);
}

int streamStopSendingCb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user,
                        void* streamData) {
  return self(user)->onStreamStopSending(id, code, streamData);
}

int extendMaxStreamDataCb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                          void* streamData) {
  return self(user)->onExtendMaxStreamData(id, streamData);
}

int handshakeCompletedCb(ngtcp2_conn*, void* user) { return self(user)->onHandshakeCompleted(); }

int handshakeConfirmedCb(ngtcp2_conn*, void* user) { return self(user)->onHandshakeConfirmed(); }

int recvVersionNegotiationCb(ngtcp2_conn*, const ngtcp2_pkt_hd*, const std::uint32_t* sv,
                             std::size_t nsv, void* user) {
  return self(user)->onVersionNegotiation(sv, nsv);
}

int getNewConnectionIdCb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                         void* user) {
  return self(user)->onNewConnectionId(cid, token, len);
}

int removeConnectionIdCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  return self(user)->onRemoveConnectionId(cid);
}

ngtcp2_callbacks makeCallbacks(Session::Role role) {
  ngtcp2_callbacks cb{};
  if (role == Session::Role::Client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.recv_version_negotiation = recvVersionNegotiationCb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randCb;
  cb.get_new_connection_id = getNewConnectionIdCb;
  cb.remove_connection_id = removeConnectionIdCb;
  cb.recv_stream_data = recvStreamDataCb;
  cb.acked_stream_data_offset = ackedStreamDataCb;
  cb.stream_open = streamOpenCb;
  cb.stream_close = streamCloseCb;
  cb.stream_reset = streamResetCb;
  cb.stream_stop_sending = streamStopSendingCb;
  cb.extend_max_stream_data = extendMaxStreamDataCb;
  cb.handshake_completed = handshakeCompletedCb;
  cb.handshake_confirmed = handshakeConfirmedCb;
  return cb;
}

ngtcp2_path pathOf(SockAddr& local, SockAddr& remote) {
  return ngtcp2_path{{local.get(), local.len}, {remote.get(), remote.len}, nullptr};
}

}  // namespace

Session::Session(Role role, std::shared_ptr<Inbox> inbox) : role_(role), inbox_(std::move(inbox)) {
  gnutls_rnd(GNUTLS_RND_RANDOM, resetSecret_.data(), resetSecret_.size());
  connRef_.get_conn = getConnCb;
  connRef_.user_data = this;
}

Session::~Session() = default;

Result<std::shared_ptr<Session>> Session::NewClient(ClientSessionParams p,
                                                    std::shared_ptr<Inbox> inbox) {
  std::shared_ptr<Session> s(new Session(Role::Client, std::move(inbox)));
  const ClientConfig& c = p.Config;
  s->local_ = p.Local;
  s->remote_ = p.Remote;
  s->creds_ = p.Creds;
  s->alpn_ = c.Alpn;
  s->keepAliveNs_ = toNs(c.KeepAlive);
  s->localIdleNs_ = toNs(c.IdleTimeout);
  s->silenceNs_ = toNs(c.HandshakeSilence);

  ngtcp2_cid dcid = randomCid(kCidLength);
  s->scid_ = randomCid(kCidLength);
  std::uint64_t now = NowNs();
  s->lastRxNs_ = now;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.max_window = c.MaxConnectionWindow;
  settings.max_stream_window = c.MaxStreamWindow;
  settings.handshake_timeout = p.HandshakeTimeoutNs;
  settings.preferred_versions = kClientVersions;
  settings.preferred_versionslen = std::size(kClientVersions);
  settings.available_versions = kClientVersions;
  settings.available_versionslen = std::size(kClientVersions);
  if (p.OriginalVersion != 0) settings.original_version = p.OriginalVersion;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = c.StreamWindow;
  params.initial_max_stream_data_bidi_remote = c.StreamWindow;
  params.initial_max_stream_data_uni = c.StreamWindow;
  params.initial_max_data = c.ConnectionWindow;
  params.initial_max_streams_bidi = c.MaxIncomingBidiStreams;
  params.initial_max_streams_uni = c.MaxIncomingUniStreams;
  params.max_idle_timeout = s->localIdleNs_;
  params.active_connection_id_limit = c.ActiveConnectionIdLimit;
  params.max_ack_delay = toNs(c.MaxAckDelay);
  params.ack_delay_exponent = c.AckDelayExponent;
  params.disable_active_migration = 1;
  params.max_datagram_frame_size = 0;

  ngtcp2_callbacks callbacks = makeCallbacks(Role::Client);
  ngtcp2_path path = pathOf(s->local_, s->remote_);
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &s->scid_, &path, p.Version, &callbacks, &settings,
                                  &params, nullptr, s.get());
  if (rv != 0) return Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
  s->conn_.reset(conn);

  s->serverName_ = p.ServerName;
  auto tls = ClientTls(s->creds_, s->serverName_, p.SendSni, c.Alpn, &s->connRef_);
  if (!tls) return tls.error();
  s->tls_ = std::move(tls.value());
  ngtcp2_conn_set_tls_native_handle(s->conn_.get(), s->tls_.get());
  return s;
}

Result<std::shared_ptr<Session>> Session::NewServer(ServerSessionParams p,
                                                    std::shared_ptr<Inbox> inbox) {
  std::shared_ptr<Session> s(new Session(Role::Server, std::move(inbox)));
  const ServerConfig& c = *p.Config;
  const ngtcp2_pkt_hd& hd = *p.Initial;
  s->local_ = p.Local;
  s->remote_ = p.Remote;
  s->creds_ = p.Creds;
  s->keepAliveNs_ = toNs(c.KeepAlive);
  s->localIdleNs_ = toNs(c.IdleTimeout);
  s->serverVersions_ = std::move(p.Versions);
  s->scid_ = randomCid(p.CidLength);
  std::uint64_t now = p.Now;
  s->lastRxNs_ = now;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.max_window = c.MaxConnectionWindow;
  settings.max_stream_window = c.MaxStreamWindow;
  settings.handshake_timeout = kServerHandshakeTimeout;
  if (!s->serverVersions_.empty()) {
    settings.preferred_versions = s->serverVersions_.data();
    settings.preferred_versionslen = s->serverVersions_.size();
    settings.available_versions = s->serverVersions_.data();
    settings.available_versionslen = s->serverVersions_.size();
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = c.StreamWindow;
  params.initial_max_stream_data_bidi_remote = c.StreamWindow;
  params.initial_max_stream_data_uni = c.StreamWindow;
  params.initial_max_data = c.ConnectionWindow;
  params.initial_max_streams_bidi = c.MaxIncomingBidiStreams;
  params.initial_max_streams_uni = c.MaxIncomingUniStreams;
  params.max_idle_timeout = s->localIdleNs_;
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   s->resetSecret_.data(),
                                                   s->resetSecret_.size(), &s->scid_) != 0) {
    return Error{"QUIC connection: cannot make a reset token"};
  }
  params.stateless_reset_token_present = 1;

  ngtcp2_callbacks callbacks = makeCallbacks(Role::Server);
  ngtcp2_path path = pathOf(s->local_, s->remote_);
  ngtcp2_conn* conn = nullptr;
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &s->scid_, &path, hd.version, &callbacks,
                                  &settings, &params, nullptr, s.get());
  if (rv != 0) return Error{std::string("QUIC connection: ") + ngtcp2_strerror(rv)};
  s->conn_.reset(conn);

  auto tls = ServerTls(s->creds_, c.Alpn, c.RequireAlpn, &s->connRef_);
  if (!tls) return tls.error();
  s->tls_ = std::move(tls.value());
  ngtcp2_conn_set_tls_native_handle(s->conn_.get(), s->tls_.get());
  return s;
}

// ---------------------------------------------------------------- I/O thread

void Session::OnPacket(const SockAddr& from, const SockAddr& to, std::uint8_t ecn,
                       std::span<const std::uint8_t> packet, std::uint64_t now) {
  packetsReceived_.fetch_add(1, std::memory_order_relaxed);
  receivedByEcn_[ecn & 3].fetch_add(1, std::memory_order_relaxed);
  if (phase_ == Phase::Dead || phase_ == Phase::Draining) return;
  lastRxNs_ = now;
  if (phase_ == Phase::Closing) {
    // The peer has not seen our close yet: say it again.
    if (!closePacket_.empty()) {
      [[maybe_unused]] Status st =
          host_->Endpoint().Send(local_, remote_, closePacket_, closePacket_.size(), 0);
    }
    return;
  }
  SockAddr peer = from;
  SockAddr here = to;
  ngtcp2_path path = pathOf(here, peer);
  ngtcp2_pkt_info pi{};
  pi.ecn = ecn;
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, packet.data(), packet.size(), now);
  if (rv != 0) {
    readFailed(rv, now);
    return;
  }
  afterRead(now);
}

void Session::afterRead(std::uint64_t now) {
  if (justCompleted_) {
    justCompleted_ = false;
    if (!alpnMismatch_.empty()) {
      closeTransport(NGTCP2_CRYPTO_ERROR | 120 /* no_application_protocol */, alpnMismatch_, now);
      return;
    }
    phase_ = Phase::Open;
    version_.store(ngtcp2_conn_get_negotiated_version(conn_.get()));
    if (keepAliveNs_ != 0) {
      // PING at the configured period, or at half the effective idle
      // timeout when the server asked for a shorter one.
      std::uint64_t idle = localIdleNs_;
      const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
      if (remote != nullptr && remote->max_idle_timeout != 0 &&
          (idle == 0 || remote->max_idle_timeout < idle)) {
        idle = remote->max_idle_timeout;
      }
      std::uint64_t period = keepAliveNs_;
      if (idle != 0 && idle / 2 < period) period = idle / 2;
      ngtcp2_conn_set_keep_alive_timeout(conn_.get(), period);
    }
    PeerSettings peer = readPeerSettings();
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      established_ = true;
      peer_ = std::move(peer);
    }
    stateCv_.notify_all();
    host_->HandshakeCompleted(*this);
  }
  if (pendingAppClose_ && handshakeConfirmed_) sendAppClose(now);
}

void Session::readFailed(int rv, std::uint64_t now) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enterDraining(now);
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: {
      std::vector<std::uint32_t> offered = OfferedVersions();
      fail(ConnectionEnd::Cause::VersionMismatch,
           NoCompatibleVersionText(kClientVersions, offered));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      fail(ConnectionEnd::Cause::Transport, "connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO:
      closeWithError(rv,
                     HandshakeFailureText(tls_.get(), ngtcp2_conn_get_tls_error(conn_.get()),
                                          ngtcp2_conn_get_tls_alert(conn_.get())),
                     now);
      return;
    default:
      closeWithError(rv, std::string("QUIC error: ") + ngtcp2_strerror(rv), now);
  }
}

void Session::fail(ConnectionEnd::Cause why, const std::string& text) {
  setEnd(ConnectionEnd{why, ConnectionEnd::Side::Local, 0, "", text});
  phase_ = Phase::Dead;
}

void Session::closeWithError(int liberr, const std::string& text, std::uint64_t now) {
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Transport, ConnectionEnd::Side::Local,
                       ngtcp2_err_infer_quic_transport_error_code(liberr), "", text});
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
  }
  sendClose(cc, now);
}

void Session::closeTransport(std::uint64_t code, const std::string& text, std::uint64_t now) {
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Transport, ConnectionEnd::Side::Local, code, "",
                       text});
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_transport_error(&cc, code, nullptr, 0);
  sendClose(cc, now);
}

void Session::sendAppClose(std::uint64_t now) {
  pendingAppClose_ = false;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(
      &cc, appCloseCode_, reinterpret_cast<const std::uint8_t*>(appCloseReason_.data()),
      appCloseReason_.size());
  sendClose(cc, now);
}

void Session::sendClose(const ngtcp2_ccerr& cc, std::uint64_t now) {
  sendq_.clear();
  closePacket_.resize(std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()),
                                            NGTCP2_MAX_UDP_PAYLOAD_SIZE));
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_.get(), &ps.path, &pi, closePacket_.data(),
                                                      closePacket_.size(), &cc, now);
  if (n <= 0) {
    closePacket_.clear();
    phase_ = Phase::Dead;
    return;
  }
  closePacket_.resize(static_cast<std::size_t>(n));
  // A failed send changes nothing: the peer then times out.
  [[maybe_unused]] Status st =
      host_->Endpoint().Send(local_, remote_, closePacket_, closePacket_.size(), 0);
  packetsSent_.fetch_add(1, std::memory_order_relaxed);
  phase_ = Phase::Closing;
  closeDeadline_ = now + 3 * ngtcp2_conn_get_pto(conn_.get());
}

void Session::enterDraining(std::uint64_t now) {
  const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_.get());
  ConnectionEnd e;
  e.By = ConnectionEnd::Side::Remote;
  e.Code = cc->error_code;
  if (cc->reason != nullptr) e.Reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
  if (cc->type == NGTCP2_CCERR_TYPE_APPLICATION) {
    e.Why = ConnectionEnd::Cause::Application;
    e.Text = ApplicationErrorText(e.Code, e.By, e.Reason);
  } else {
    e.Why = ConnectionEnd::Cause::Transport;
    e.Text = TransportErrorText(e.Code, e.By, e.Reason);
  }
  setEnd(std::move(e));
  sendq_.clear();
  phase_ = Phase::Draining;
  closeDeadline_ = now + 3 * ngtcp2_conn_get_pto(conn_.get());
}

void Session::setEnd(ConnectionEnd end) {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (end_.Ended()) return;
    end_ = end;
  }
  flushStaged();  // what arrived before the end is read before the error
  stateCv_.notify_all();
  for (auto& [id, s] : streams_) {
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      if (!s->recvFin_ && !s->recvError_) s->recvError_ = end.Text;
      if (!s->sendError_) s->sendError_ = end.Text;
    }
    queueNotify(s.get());
  }
}

void Session::appClose(std::uint64_t code, const std::string& reason, std::uint64_t now) {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  if (pendingAppClose_) return;
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Application, ConnectionEnd::Side::Local, code, reason,
                       ApplicationErrorText(code, ConnectionEnd::Side::Local, reason)});
  appCloseCode_ = code;
  appCloseReason_ = reason;
  if (role_ == Role::Client && !handshakeConfirmed_) {
    // Sent now, the close would travel in Handshake packets too, where the
    // code and reason cannot go; the peer would see a bare transport error.
    sendq_.clear();
    pendingAppClose_ = true;
    pendingCloseDeadline_ = now + std::max(3 * ngtcp2_conn_get_pto(conn_.get()), kMinCloseWait);
    return;
  }
  sendAppClose(now);
}

void Session::Shutdown(std::uint64_t now) {
  if (phase_ == Phase::Handshake || phase_ == Phase::Open) {
    if (!pendingAppClose_) {
      setEnd(ConnectionEnd{ConnectionEnd::Cause::Application, ConnectionEnd::Side::Local, 0, "",
                           ApplicationErrorText(0, ConnectionEnd::Side::Local, "")});
      appCloseCode_ = 0;
      appCloseReason_.clear();
    }
    sendAppClose(now);
  }
  phase_ = Phase::Dead;
}

void Session::Finish() {
  phase_ = Phase::Dead;
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Transport, ConnectionEnd::Side::Local, 0, "",
                       "connection closed"});
  std::vector<Command> left;
  std::vector<std::shared_ptr<Stream>> ready;
  std::vector<std::shared_ptr<Stream>> credit;
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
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
  sendq_.clear();
  blocked_.clear();
  acked_.clear();
  for (auto& [id, s] : streams_) {
    std::lock_guard<std::mutex> lock(s->mu_);
    s->send_.Clear();
  }
  // Streams hold the session; dropping them here breaks the cycle.
  std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams;
  streams.swap(streams_);
  std::deque<std::shared_ptr<Stream>> accepted;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    accepted.swap(accepted_);
  }
  streams.clear();
  accepted.clear();
  conn_.reset();
  tls_.reset();
  host_ = nullptr;
}

void Session::RunPending(std::uint64_t now) {
  {
    std::lock_guard<std::mutex> lock(pendingMu_);
    scheduled_ = false;
    readyTaken_.swap(ready_);
    creditTaken_.swap(credit_);
    commandsTaken_.swap(commands_);
  }
  bool live = (phase_ == Phase::Handshake || phase_ == Phase::Open) && !pendingAppClose_;
  for (auto& s : creditTaken_) {
    std::uint64_t n;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      n = s->uncredited_;
      s->uncredited_ = 0;
      s->creditQueued_ = false;
    }
    if (n == 0) continue;
    uncreditedTotal_.fetch_sub(n, std::memory_order_relaxed);
    if (!live) continue;
    if (!s->closedByLibrary_) ngtcp2_conn_extend_max_stream_offset(conn_.get(), s->id_, n);
    ngtcp2_conn_extend_max_offset(conn_.get(), n);
  }
  creditTaken_.clear();
  for (auto& s : readyTaken_) {
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      s->sendQueued_ = false;
    }
    if (live) queueSend(s.get());
  }
  readyTaken_.clear();
  for (Command& c : commandsTaken_) c(now);
  commandsTaken_.clear();
}

void Session::queueNotify(Stream* s) {
  if (s->notifyQueued_) return;
  s->notifyQueued_ = true;
  notify_.push_back(s->shared_from_this());
}

void Session::queueSend(Stream* s) {
  if (s->inSendQueue_ || s->closedByLibrary_) return;
  s->inSendQueue_ = true;
  sendq_.push_back(s->shared_from_this());
}

void Session::NotifyWaiters() {
  flushStaged();
  flushAcked();
  for (auto& s : notify_) {
    s->notifyQueued_ = false;
    s->readCv_.notify_all();
    s->writeCv_.notify_all();
  }
  notify_.clear();
}

bool Session::pickStream(bool connBlocked, Stream*& out, ngtcp2_vec* vecs, std::size_t& nvec,
                         bool& fin, std::size_t& offered) {
  for (auto it = sendq_.begin(); it != sendq_.end();) {
    Stream* s = it->get();
    if (s->closedByLibrary_ || s->dataBlocked_) {
      s->inSendQueue_ = false;
      it = sendq_.erase(it);
      continue;
    }
    if (s->sentOffset_ >= s->gatherEnd_) {
      // The pieces described last time are used up: look at the buffer
      // again (the only place the I/O thread takes the stream's lock to
      // send).
      std::lock_guard<std::mutex> lock(s->mu_);
      std::size_t n = s->send_.Gather(s->sentOffset_, s->gathered_, kGatherBytes);
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < n; ++i) total += s->gathered_[i].len;
      s->gatheredCount_ = n;
      s->gatherStart_ = s->sentOffset_;
      s->gatherEnd_ = s->sentOffset_ + total;
      s->gatherFin_ = s->finRequested_ && !s->finSent_ && s->gatherEnd_ == s->send_.End();
    }
    bool hasData = s->sentOffset_ < s->gatherEnd_;
    if (!hasData && !s->gatherFin_) {
      s->inSendQueue_ = false;
      s->burst_ = 0;
      it = sendq_.erase(it);
      continue;
    }
    if (hasData && connBlocked) {
      ++it;  // waits for connection credit; keeps its place
      continue;
    }
    // Describe [sentOffset_, gatherEnd_) from the remembered pieces.
    std::uint64_t skip = s->sentOffset_ - s->gatherStart_;
    std::size_t n = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < s->gatheredCount_; ++i) {
      const SendBuffer::Piece& p = s->gathered_[i];
      if (skip >= p.len) {
        skip -= p.len;
        continue;
      }
      vecs[n].base = const_cast<std::uint8_t*>(p.data) + skip;
      vecs[n].len = p.len - static_cast<std::size_t>(skip);
      total += vecs[n].len;
      ++n;
      skip = 0;
    }
    if (it != sendq_.begin()) std::iter_swap(it, sendq_.begin());
    out = s;
    nvec = n;
    fin = s->gatherFin_;
    offered = total;
    return true;
  }
  return false;
}

void Session::advance(Stream* s, std::size_t sent, bool finOffered, std::size_t offered) {
  s->sentOffset_ += sent;
  if (finOffered && sent == offered) {
    s->finSent_ = true;
    s->gatherFin_ = false;
  }
  // The stream stays queued even when all it offered went out: bytes
  // appended since the last look are found by the next pickStream, which
  // drops the stream only when there is truly nothing left. s is at the
  // front (pickStream put it there). Streams take turns in bursts: a
  // message of a few kilobytes leaves whole instead of being spread over
  // packets interleaved with every other stream's.
  s->burst_ += sent;
  if (s->burst_ >= kBurst && sendq_.size() > 1) {
    s->burst_ = 0;
    std::shared_ptr<Stream> front = std::move(sendq_.front());
    sendq_.pop_front();
    sendq_.push_back(std::move(front));
  }
}

bool Session::flushBatch(std::span<const std::uint8_t> data, std::size_t segment,
                         std::uint8_t ecn) {
  if (data.empty()) return true;
  Status st = host_->Endpoint().Send(local_, remote_, data, segment, ecn);
  packetsSent_.fetch_add((data.size() + segment - 1) / segment, std::memory_order_relaxed);
  if (!st.ok()) {
    fail(ConnectionEnd::Cause::Network, st.error().text);
    return false;
  }
  return true;
}

void Session::Write(std::uint64_t now) {
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  UdpEndpoint& ep = host_->Endpoint();
  if (ep.Blocked()) return;
  // A stream blocked by its window waits for the peer's MAX_STREAM_DATA;
  // the callback announces it, and the window itself is checked here too
  // so a stream is never forgotten.
  for (auto it = blocked_.begin(); it != blocked_.end();) {
    Stream* s = it->get();
    if (!s->closedByLibrary_ && s->dataBlocked_ &&
        ngtcp2_conn_get_max_stream_data_left(conn_.get(), s->id_) == 0) {
      ++it;
      continue;
    }
    s->dataBlocked_ = false;
    queueSend(s);
    it = blocked_.erase(it);
  }
  std::span<std::uint8_t> buf = host_->TxBuffer();
  const std::size_t pktMax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get());
  std::size_t maxPkts =
      std::min({ngtcp2_conn_get_send_quantum(conn_.get()) / pktMax, buf.size() / pktMax, kMaxGsoSegments});
  if (maxPkts == 0) maxPkts = 1;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t used = 0;     // bytes of the batch being built
  std::size_t batched = 0;  // packets in it
  std::size_t total = 0;    // packets written in this call
  std::size_t segment = 0;
  std::uint8_t batchEcn = 0;
  ngtcp2_vec vecs[Stream::kMaxPieces];

  for (;;) {
    Stream* s = nullptr;
    std::size_t nvec = 0;
    std::size_t offered = 0;
    bool fin = false;
    if (!pendingAppClose_) {
      bool connBlocked = ngtcp2_conn_get_max_data_left(conn_.get()) == 0;
      pickStream(connBlocked, s, vecs, nvec, fin, offered);
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite =
        ngtcp2_conn_writev_stream(conn_.get(), &ps.path, &pi, buf.data() + used, pktMax, &ndatalen, flags,
                                  s != nullptr ? s->id_ : -1, vecs, nvec, now);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        advance(s, static_cast<std::size_t>(ndatalen), fin, offered);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->dataBlocked_ = true;
          blocked_.push_back(sendq_.front());
        }
        s->inSendQueue_ = false;
        sendq_.pop_front();
        continue;
      }
      if (!flushBatch(buf.first(used), segment, batchEcn)) return;
      closeWithError(static_cast<int>(nwrite),
                     std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(nwrite)), now);
      return;
    }
    if (s != nullptr && ndatalen >= 0) advance(s, static_cast<std::size_t>(ndatalen), fin, offered);
    if (nwrite == 0) break;

    std::size_t len = static_cast<std::size_t>(nwrite);
    if (batched > 0 && (pi.ecn != batchEcn || len > segment)) {
      // Only equal-sized packets (the last may be shorter) with the same
      // ECN mark share a GSO batch.
      if (!flushBatch(buf.first(used), segment, batchEcn)) return;
      std::memmove(buf.data(), buf.data() + used, len);
      used = 0;
      batched = 0;
    }
    if (batched == 0) {
      segment = len;
      batchEcn = pi.ecn;
    }
    used += len;
    ++batched;
    ++total;
    if (len < segment || total >= maxPkts || used + pktMax > buf.size()) {
      if (!flushBatch(buf.first(used), segment, batchEcn)) return;
      used = 0;
      batched = 0;
      if (total >= maxPkts || ep.Blocked()) break;
    }
  }
  if (!flushBatch(buf.first(used), segment, batchEcn)) return;
  ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
}

std::uint64_t Session::Expiry() const {
  switch (phase_) {
    case Phase::Dead:
      return UINT64_MAX;
    case Phase::Closing:
    case Phase::Draining:
      return closeDeadline_;
    default:
      break;
  }
  std::uint64_t e = ngtcp2_conn_get_expiry(conn_.get());
  if (role_ == Role::Client && !handshakeCompleted_ && silenceNs_ != 0) {
    e = std::min(e, lastRxNs_ + silenceNs_);
  }
  if (pendingAppClose_) e = std::min(e, pendingCloseDeadline_);
  return e;
}

void Session::OnExpiry(std::uint64_t now) {
  if (phase_ == Phase::Dead) return;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now >= closeDeadline_) phase_ = Phase::Dead;
    return;
  }
  if (role_ == Role::Client && !handshakeCompleted_ && silenceNs_ != 0 &&
      now >= lastRxNs_ + silenceNs_) {
    fail(ConnectionEnd::Cause::IdleTimeout, kIdleTimeoutText);
    return;
  }
  if (pendingAppClose_ && now >= pendingCloseDeadline_) {
    sendAppClose(now);
    return;
  }
  if (now < ngtcp2_conn_get_expiry(conn_.get())) return;
  int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(ConnectionEnd::Cause::IdleTimeout, kIdleTimeoutText);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(ConnectionEnd::Cause::HandshakeTimeout, kHandshakeTimeoutText);
  } else {
    closeWithError(rv, std::string("QUIC error: ") + ngtcp2_strerror(rv), now);
  }
}

// ---------------------------------------------------------- library callbacks

Stream* Session::streamFor(std::int64_t id, void* streamData) {
  if (streamData != nullptr) return static_cast<Stream*>(streamData);
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second.get();
  if (ngtcp2_conn_is_local_stream(conn_.get(), id) || !ngtcp2_is_bidi_stream(id)) return nullptr;
  std::shared_ptr<Stream> s = newStream(id);
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    accepted_.push_back(s);
  }
  stateCv_.notify_all();
  return s.get();
}

std::shared_ptr<Stream> Session::newStream(std::int64_t id) {
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_.get(), id, s.get());
  return s;
}

int Session::onRecvStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                              std::size_t len, void* streamData) {
  Stream* s = ngtcp2_is_bidi_stream(id) ? streamFor(id, streamData) : nullptr;
  if (s == nullptr) {
    // A peer's unidirectional stream (never read) or a stream we dropped:
    // the bytes go back as credit at once.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, len);
    ngtcp2_conn_extend_max_offset(conn_.get(), len);
    return 0;
  }
  s->staged_.Push(std::span(data, len));
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->stagedFin_ = true;
  if (!s->stagedQueued_) {
    s->stagedQueued_ = true;
    staged_.push_back(s->shared_from_this());
  }
  return 0;
}

void Session::flushStream(Stream* s) {
  s->stagedQueued_ = false;
  if (s->staged_.Size() == 0 && !s->stagedFin_) return;
  bool wake;
  std::size_t discarded = 0;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    if (s->recvError_) {
      discarded = s->staged_.Clear();
      wake = false;
    } else {
      s->recv_.Splice(s->staged_);
      if (s->stagedFin_) s->recvFin_ = true;
      wake = s->readerWaiting_;
    }
    s->stagedFin_ = false;
  }
  // Bytes for a stream the application abandoned still used the window.
  if (discarded != 0 && conn_.get()) ngtcp2_conn_extend_max_offset(conn_.get(), discarded);
  if (wake) queueNotify(s);
}

void Session::flushStaged() {
  for (auto& s : staged_) {
    if (s->stagedQueued_) flushStream(s.get());
  }
  staged_.clear();
}

int Session::onAckedStreamData(std::int64_t, std::uint64_t offset, std::uint64_t len,
                               void* streamData) {
  Stream* s = static_cast<Stream*>(streamData);
  if (s == nullptr) return 0;
  // Acknowledgements come packet by packet; the stream's lock, which its
  // writer takes too, is taken once per loop turn (flushAcked).
  s->ackedTo_ = std::max(s->ackedTo_, offset + len);
  if (!s->ackQueued_) {
    s->ackQueued_ = true;
    acked_.push_back(s->shared_from_this());
  }
  return 0;
}

void Session::flushAcked() {
  for (auto& s : acked_) {
    s->ackQueued_ = false;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      s->send_.Ack(s->ackedTo_);
      wake = s->writerWaiting_ && s->writableLocked();
    }
    if (wake) queueNotify(s.get());
  }
  acked_.clear();
}

int Session::onStreamOpen(std::int64_t id) {
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_.get(), id)) streamFor(id, nullptr);
  return 0;
}

int Session::onStreamClose(std::uint32_t flags, std::int64_t id, std::uint64_t code,
                           void* streamData) {
  Stream* s = streamData != nullptr ? static_cast<Stream*>(streamData) : nullptr;
  if (s == nullptr) {
    auto it = streams_.find(id);
    if (it != streams_.end()) s = it->second.get();
  }
  if (s != nullptr) {
    flushStream(s);  // a staged FIN makes this a clean end
    {
      std::lock_guard<std::mutex> lock(s->mu_);
      if (!s->recvFin_ && !s->recvError_) {
        s->recvError_ = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                            ? "stream reset (error code " + HexCode(code) + ")"
                            : std::string("stream closed");
      }
      if (!s->sendError_) s->sendError_ = "stream closed";
      // The library touches none of the stream's bytes after this.
      s->send_.Clear();
    }
    s->closedByLibrary_ = true;
    queueNotify(s);  // holds the stream past the erase below
    streams_.erase(id);
  }
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_.get(), id)) {
    // The library never replenishes the peer's stream allowance itself.
    ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
  }
  return 0;
}

int Session::onStreamReset(std::int64_t, std::uint64_t code, void* streamData) {
  Stream* s = static_cast<Stream*>(streamData);
  if (s == nullptr) return 0;
  std::size_t dropped = s->staged_.Clear();
  s->stagedFin_ = false;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    dropped += s->recv_.Clear();
    if (!s->recvError_) s->recvError_ = "stream reset by peer (error code " + HexCode(code) + ")";
  }
  // Unread bytes the application will never see still used the window.
  if (dropped != 0) ngtcp2_conn_extend_max_offset(conn_.get(), dropped);
  queueNotify(s);
  return 0;
}

int Session::onStreamStopSending(std::int64_t, std::uint64_t code, void* streamData) {
  Stream* s = static_cast<Stream*>(streamData);
  if (s == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(s->mu_);
    if (!s->sendError_) s->sendError_ = "stream stopped by peer (error code " + HexCode(code) + ")";
  }
  queueNotify(s);
  return 0;
}

int Session::onExtendMaxStreamData(std::int64_t, void* streamData) {
  Stream* s = static_cast<Stream*>(streamData);
  if (s == nullptr) return 0;
  s->dataBlocked_ = false;
  queueSend(s);
  return 0;
}

int Session::onHandshakeCompleted() {
  handshakeCompleted_ = true;
  justCompleted_ = true;
  if (role_ == Role::Client) {
    // GnuTLS enforces a mandatory ALPN only on the server side.
    std::string chosen = SelectedAlpn(tls_.get());
    if (chosen != alpn_) {
      alpnMismatch_ = chosen.empty()
                          ? "TLS handshake failed: server chose no application protocol (offered " +
                                alpn_ + ")"
                          : "TLS handshake failed: server chose application protocol " + chosen +
                                " (offered " + alpn_ + ")";
    }
  }
  return 0;
}

int Session::onHandshakeConfirmed() {
  handshakeConfirmed_ = true;
  return 0;
}

int Session::onVersionNegotiation(const std::uint32_t* versions, std::size_t n) {
  std::lock_guard<std::mutex> lock(stateMu_);
  offeredVersions_.assign(versions, versions + n);
  return 0;
}

int Session::onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  randomBytes(cid->data, len);
  cid->datalen = len;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_.data(), resetSecret_.size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (host_ != nullptr) host_->ConnectionIdAdded(*cid, *this);
  return 0;
}

int Session::onRemoveConnectionId(const ngtcp2_cid* cid) {
  if (host_ != nullptr) host_->ConnectionIdRemoved(*cid);
  return 0;
}

// ---------------------------------------------------------------- any thread

bool Session::post(Command command) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  if (dead_) return false;
  commands_.push_back(std::move(command));
  schedule(true);
  return true;
}

void Session::schedule(bool wake) {
  if (!scheduled_) {
    scheduled_ = true;
    inbox_->Schedule(shared_from_this(), wake);
  } else if (wake) {
    inbox_->Wake();
  }
}

Status Session::WaitEstablished() {
  std::unique_lock<std::mutex> lock(stateMu_);
  stateCv_.wait(lock, [&] { return established_ || end_.Ended(); });
  if (established_) return Status::Ok();
  return Error{end_.Text};
}

Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  std::unique_lock<std::mutex> lock(stateMu_);
  stateCv_.wait(lock, [&] { return !accepted_.empty() || end_.Ended(); });
  if (end_.Ended()) return Error{end_.Text};
  std::shared_ptr<Stream> s = std::move(accepted_.front());
  accepted_.pop_front();
  return s;
}

Result<std::shared_ptr<Stream>> Session::OpenStream() {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (end_.Ended()) return Error{end_.Text};
  }
  std::promise<Result<std::shared_ptr<Stream>>> done;
  auto result = done.get_future();
  if (!post([this, &done](std::uint64_t) { done.set_value(openStreamNow()); })) {
    return Error{End().Text};
  }
  return result.get();
}

Result<std::shared_ptr<Stream>> Session::openStreamNow() {
  if (phase_ != Phase::Open || pendingAppClose_) {
    std::string text = End().Text;
    return Error{text.empty() ? "connection is not open" : text};
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    return Error{"stream limit reached: the peer allows no more streams"};
  }
  if (rv != 0) return Error{std::string("QUIC error: ") + ngtcp2_strerror(rv)};
  return newStream(id);
}

void Session::CloseAsync(std::uint64_t code, const std::string& reason) {
  post([this, code, reason](std::uint64_t now) { appClose(code, reason, now); });
}

void Session::Close(std::uint64_t code, const std::string& reason) {
  std::promise<void> done;
  auto finished = done.get_future();
  if (!post([this, code, reason, &done](std::uint64_t now) {
        appClose(code, reason, now);
        done.set_value();
      })) {
    return;
  }
  finished.wait();
}

ConnectionEnd Session::End() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return end_;
}

PeerSettings Session::Peer() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return peer_;
}

PeerSettings Session::readPeerSettings() const {
  PeerSettings p;
  if (const ngtcp2_transport_params* r = ngtcp2_conn_get_remote_transport_params(conn_.get())) {
    p.MaxIdleTimeoutNs = r->max_idle_timeout;
    p.MaxAckDelayNs = r->max_ack_delay;
    p.AckDelayExponent = r->ack_delay_exponent;
    p.InitialMaxStreamsBidi = r->initial_max_streams_bidi;
    p.InitialMaxStreamsUni = r->initial_max_streams_uni;
    p.InitialMaxStreamDataBidiLocal = r->initial_max_stream_data_bidi_local;
    p.InitialMaxStreamDataBidiRemote = r->initial_max_stream_data_bidi_remote;
    p.InitialMaxStreamDataUni = r->initial_max_stream_data_uni;
    p.InitialMaxData = r->initial_max_data;
    p.ActiveConnectionIdLimit = r->active_connection_id_limit;
    p.MaxDatagramFrameSize = r->max_datagram_frame_size;
    p.DisableActiveMigration = r->disable_active_migration != 0;
  }
  if (role_ == Role::Server) p.ServerName = RequestedServerName(tls_.get());
  return p;
}

ConnectionStats Session::Stats() const {
  ConnectionStats st;
  st.PacketsSent = packetsSent_.load(std::memory_order_relaxed);
  st.PacketsReceived = packetsReceived_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < 4; ++i) {
    st.ReceivedByEcn[i] = receivedByEcn_[i].load(std::memory_order_relaxed);
  }
  return st;
}

std::vector<std::uint32_t> Session::OfferedVersions() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return offeredVersions_;
}

void Session::StreamReady(std::shared_ptr<Stream> stream) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  if (dead_) return;
  ready_.push_back(std::move(stream));
  schedule(true);
}

void Session::StreamCredit(std::shared_ptr<Stream> stream, bool urgent) {
  std::lock_guard<std::mutex> lock(pendingMu_);
  if (dead_) return;
  if (stream) credit_.push_back(std::move(stream));
  schedule(urgent);
}

void Session::StreamReset(std::shared_ptr<Stream> stream, std::uint64_t code,
                          std::uint64_t discarded) {
  post([this, stream = std::move(stream), code, discarded](std::uint64_t) {
    if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
    if (!stream->closedByLibrary_) ngtcp2_conn_shutdown_stream(conn_.get(), 0, stream->id_, code);
    if (discarded != 0) ngtcp2_conn_extend_max_offset(conn_.get(), discarded);
  });
}

void Session::DiscardedCredit(std::uint64_t bytes) {
  post([this, bytes](std::uint64_t) {
    if (phase_ == Phase::Handshake || phase_ == Phase::Open) {
      ngtcp2_conn_extend_max_offset(conn_.get(), bytes);
    }
  });
}

}  // namespace raziviz::quic
