// The QUIC library's callbacks: thin C forwarders, and the session's
// handlers behind them. All run on the I/O thread, inside a library call.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "quic/Session.h"
#include "quic/Stream.h"

namespace raziviz::quic {

namespace {

// The cast holds only if the library was given a Session pointer as its user data; connOfRef
// relies on the same for the TLS side's reference.
Session* self(void* userData) { return static_cast<Session*>(userData); }

void randCb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

int recvStreamDataCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                     std::size_t len, void* user, void* streamData) {
  return self(user)->onRecvStreamData(flags, id, data, len, streamData);
}

int ackedStreamDataCb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                      void* streamData) {
  return self(user)->onAckedStreamData(id, offset, len, streamData);
}

int streamOpenCb(ngtcp2_conn*, std::int64_t id, void* user) { return self(user)->onStreamOpen(id); }

int streamCloseCb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                  void* streamData) {
  return self(user)->onStreamClose(flags, id, code, streamData);
}

int streamResetCb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user, void* streamData) {
  return self(user)->onStreamReset(id, code, streamData);
}

int streamStopSendingCb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void* streamData) {
  return self(user)->onStreamStopSending(id, code, streamData);
}

int extendMaxStreamDataCb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void* streamData) {
  return self(user)->onExtendMaxStreamData(id, streamData);
}

int handshakeCompletedCb(ngtcp2_conn*, void* user) { return self(user)->onHandshakeCompleted(); }

int handshakeConfirmedCb(ngtcp2_conn*, void* user) { return self(user)->onHandshakeConfirmed(); }

int recvVersionNegotiationCb(ngtcp2_conn*, const ngtcp2_pkt_hd*, const std::uint32_t* sv, std::size_t nsv, void* user) {
  return self(user)->onVersionNegotiation(sv, nsv);
}

int getNewConnectionIdCb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user) {
  return self(user)->onNewConnectionId(cid, token, len);
}

int removeConnectionIdCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  return self(user)->onRemoveConnectionId(cid);
}

StreamIo* ioData(void* streamData) { return static_cast<StreamIo*>(streamData); }

}  // namespace

ngtcp2_conn* Session::connOfRef(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->conn(); }

// The table starts zeroed, so a callback not named here stays null. Only the first steps depend on
// the role: a client starts the handshake and may get a Retry or Version Negotiation packet, while
// a server derives its first keys from the client's initial packet.
ngtcp2_callbacks Session::callbacks(Role role) {
  ngtcp2_callbacks cb{};
  if (role == Role::Client) {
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
  // Not to be confused with recv_version_negotiation, which reports a Version Negotiation packet:
  // this one installs Initial keys for a version agreed on within the handshake.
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

// Finds a stream's record by the library's stream pointer, then by id, and otherwise creates one
// for a bidirectional stream the peer has just opened. Null means there is no record and none may
// be made.
StreamIo* Session::streamFor(std::int64_t id, void* streamData) {
  if (streamData != nullptr) return ioData(streamData);
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second.get();
  // The lowest bit of a stream id names the side that opened it, the next bit the direction. On a
  // client, unknown id 1 is a new bidirectional stream of the server and gets a record; id 0 is
  // our own, already dropped, and id 3 is unidirectional, so both give null.
  if (ngtcp2_conn_is_local_stream(conn_.get(), id) || !ngtcp2_is_bidi_stream(id)) return nullptr;
  std::shared_ptr<StreamIo> s = newStream(id);
  {
    platform::MutexLock lock(stateMu_);
    // AcceptStream waits for this queue to fill. The lock is released before the notification, so
    // a woken thread need not wait for it again.
    accepted_.push_back(s->stream);
  }
  stateCv_.NotifyAll();
  return s.get();
}

int Session::onRecvStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len,
                              void* streamData) {
  assertIoThread();
  StreamIo* s = ngtcp2_is_bidi_stream(id) ? streamFor(id, streamData) : nullptr;
  if (s == nullptr) {
    // A peer's unidirectional stream (never read) or a stream we dropped:
    // the bytes go back as credit at once.
    ngtcp2_conn_extend_max_stream_offset(conn_.get(), id, len);
    // Received bytes count against the stream's window and the connection's, so both are extended.
    // Without this one, ignored data would slowly use up the window all streams share.
    ngtcp2_conn_extend_max_offset(conn_.get(), len);
    return 0;
  }
  // Data is only staged here; flushStream or flushStaged hands it on later. The FIN is kept as a
  // flag beside the bytes, so an empty frame with FIN still marks the end.
  s->staged.Push(std::span(data, len));
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->stagedFin = true;
  // A record is listed once however many frames arrive before the flush. The list holds a shared
  // pointer, so the record survives its removal from streams_.
  if (!s->stagedQueued) {
    s->stagedQueued = true;
    staged_.push_back(s->shared_from_this());
  }
  return 0;
}

// Only the highest acknowledged offset is kept: with ackedTo at 1000, a call with offset 1000 and
// len 500 moves it to 1500. One number is enough because the library reports acknowledged data in
// order, without gaps.
int Session::onAckedStreamData(std::int64_t, std::uint64_t offset, std::uint64_t len, void* streamData) {
  StreamIo* s = ioData(streamData);
  if (s == nullptr) return 0;
  // Acknowledgements come packet by packet; the stream's lock, which its
  // writer takes too, is taken once per loop turn (flushAcked).
  s->ackedTo = std::max(s->ackedTo, offset + len);
  if (!s->ackQueued) {
    s->ackQueued = true;
    acked_.push_back(s->shared_from_this());
  }
  return 0;
}

// Gives a peer's stream its record even before any data comes. If data handling has already made
// one, streamFor finds it in the map, so the stream is not queued for accepting twice.
int Session::onStreamOpen(std::int64_t id) {
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_.get(), id)) streamFor(id, nullptr);
  return 0;
}

// Passes on what is staged, tells the stream, and only then removes the record. A stream whose
// record is already gone skips all that but still counts towards the peer's allowance below.
int Session::onStreamClose(std::uint32_t flags, std::int64_t id, std::uint64_t code, void* streamData) {
  assertIoThread();
  StreamIo* s = ioData(streamData);
  if (s == nullptr) {
    auto it = streams_.find(id);
    if (it != streams_.end()) s = it->second.get();
  }
  if (s != nullptr) {
    flushStream(s);  // a staged FIN makes this a clean end
    s->stream->LibraryClosed((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0, code);
    s->closedByLibrary = true;
    queueNotify(s);  // holds the record past the erase below
    streams_.erase(id);
  }
  // The stream limit in QUIC is a running total, not a number of open streams: a peer allowed 100
  // in all may open a 101st only after this adds one. Our own streams are limited by the peer, so
  // they are left out.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_.get(), id)) {
    // The library never replenishes the peer's stream allowance itself.
    ngtcp2_conn_extend_max_streams_bidi(conn_.get(), 1);
  }
  return 0;
}

// Returns the unread bytes to the connection's window only, since a reset stream takes no more
// data. With 300 bytes staged and 200 given back by Settled, the window grows by 500.
int Session::onStreamReset(std::int64_t, std::uint64_t code, void* streamData) {
  StreamIo* s = ioData(streamData);
  if (s == nullptr) return 0;
  // Unread bytes the application will never see still used the window:
  // those still staged never reached the stream, the stream's own settle.
  std::uint64_t credit = s->staged.Clear();
  // Otherwise a later flush could report a clean end on a stream the peer has reset.
  s->stagedFin = false;
  credit += unread_.Settled(s->stream->PeerReset(code));
  if (credit != 0) ngtcp2_conn_extend_max_offset(conn_.get(), credit);
  queueNotify(s);
  return 0;
}

int Session::onStreamStopSending(std::int64_t, std::uint64_t code, void* streamData) {
  StreamIo* s = ioData(streamData);
  if (s == nullptr) return 0;
  s->stream->PeerStopSending(code);
  queueNotify(s);
  return 0;
}

// The peer has raised this stream's send limit, so the scheduler may consider it again.
int Session::onExtendMaxStreamData(std::int64_t, void* streamData) {
  StreamIo* s = ioData(streamData);
  if (s == nullptr) return 0;
  scheduler_.Unblocked(s->shared_from_this());
  return 0;
}

// An ALPN mismatch is only recorded in alpnMismatch_; the callback still returns 0, so the
// library's read goes on.
int Session::onHandshakeCompleted() {
  assertIoThread();
  handshakeCompleted_ = true;
  justCompleted_ = true;
  if (role_ == Role::Client) {
    // GnuTLS enforces a mandatory ALPN only on the server side.
    std::string chosen = SelectedAlpn(tls_.get());
    // An empty name means the server chose nothing, which gets its own message because there is no
    // name to print.
    if (chosen != alpn_) {
      alpnMismatch_ =
          chosen.empty()
              ? "TLS handshake failed: server chose no application protocol (offered " + alpn_ + ")"
              : "TLS handshake failed: server chose application protocol " + chosen + " (offered " + alpn_ + ")";
    }
  }
  return 0;
}

// On a client this comes later than completion, and it is the flag appClose looks at to decide
// whether a close can go out at once.
int Session::onHandshakeConfirmed() {
  handshakeConfirmed_ = true;
  return 0;
}

// The versions are copied because the array is only lent for the call. readFailed reads the copy
// to word its error; the lock is there because application threads can ask for it too.
int Session::onVersionNegotiation(const std::uint32_t* versions, std::size_t n) {
  platform::MutexLock lock(stateMu_);
  offeredVersions_.assign(versions, versions + n);
  return 0;
}

// The id is filled first because the reset token is computed from it and resetSecret_: the same id
// and secret give the same token again.
int Session::onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_NONCE, cid->data, len);
  cid->datalen = len;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_.data(), resetSecret_.size(), cid) != 0) {
    // Makes the library call that asked for the id fail. It comes before the host is told, so the
    // host does not learn of an id that was never issued.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (host_ != nullptr) host_->ConnectionIdAdded(*cid, *this);
  return 0;
}

// The counterpart of ConnectionIdAdded, for an id the library has given up.
int Session::onRemoveConnectionId(const ngtcp2_cid* cid) {
  if (host_ != nullptr) host_->ConnectionIdRemoved(*cid);
  return 0;
}

}  // namespace raziviz::quic
