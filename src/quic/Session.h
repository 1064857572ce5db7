#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cassert>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Result.h"
#include "quic/ClientConfig.h"
#include "quic/ConnectionEnd.h"
#include "quic/ConnectionStats.h"
#include "quic/Pacer.h"
#include "quic/PeerSettings.h"
#include "quic/SendScheduler.h"
#include "quic/ServerConfig.h"
#include "platform/SocketAddress.h"
#include "quic/StreamIo.h"
#include "quic/Tls.h"
#include "quic/UnreadCredit.h"

namespace raziviz::quic {

class Inbox;
class Session;
class Stream;
class UdpEndpoint;

// SessionHost is the I/O thread that drives sessions: it owns the socket and
// routes datagrams. Every call happens on that thread.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual UdpEndpoint& Endpoint() = 0;
  // TxBuffer is scratch memory for one batch of outgoing packets.
  virtual std::span<std::uint8_t> TxBuffer() = 0;
  // QuickScratch is where a stream's QuickReader is handed the bytes of a
  // delivery: Stream::kQuickBytes, made on first use.
  virtual std::span<std::uint8_t> QuickScratch() = 0;
  // ConnectionIdAdded/Removed keep the host's routing table in step with
  // the connection IDs the session hands out.
  virtual void ConnectionIdAdded(const ngtcp2_cid& cid, Session& session) = 0;
  virtual void ConnectionIdRemoved(const ngtcp2_cid& cid) = 0;
  // HandshakeCompleted: the session is ready for the application.
  virtual void HandshakeCompleted(Session& session) = 0;
  // TakeLentArrivals reads, for a writer that borrowed the turn, the
  // datagrams the loop left waiting while it does not watch the socket for
  // that writer's flow (see IoLoop::LendArrivals): none when the loop
  // watches it. Returns how many were read. I/O thread.
  virtual std::size_t TakeLentArrivals() { return 0; }
  // OnIoThread tells whether the caller holds the I/O thread's turn: the
  // loop itself, or a writer that borrowed it while the loop waited (or
  // the loop has not started yet). Any thread; used by debug checks.
  virtual bool OnIoThread() const = 0;
};

// ClientSessionParams describes one connection attempt.
struct ClientSessionParams {
  platform::SocketAddress Local;
  platform::SocketAddress Remote;
  std::string ServerName;
  bool SendSni = true;
  ClientConfig Config;
  Credentials Creds;
  std::uint32_t Version = 0;          // the version this attempt speaks
  std::uint32_t OriginalVersion = 0;  // the first attempt's, after Version Negotiation
  std::uint64_t HandshakeTimeoutNs = 0;
};

// ServerSessionParams describes a connection a client's Initial started.
struct ServerSessionParams {
  platform::SocketAddress Local;
  platform::SocketAddress Remote;
  const ngtcp2_pkt_hd* Initial = nullptr;  // the client's first packet header
  const ServerConfig* Config = nullptr;
  std::vector<std::uint32_t> Versions;  // versions spoken, preferred first
  Credentials Creds;
  std::size_t CidLength = 0;
  std::uint64_t Now = 0;  // the arrival time of the Initial; timestamps never go back
};

// Session is one QUIC connection: the ngtcp2 connection, its TLS session and
// its streams. The ngtcp2 side runs only in the I/O thread's turn ("I/O
// thread" below, checked in debug builds): on the host's loop thread, or on
// a writer's thread that borrowed the turn while the loop waited for
// packets (see sendNow). Application threads reach it through the public
// calls marked "any thread", which post work to the I/O thread and wait on
// condition variables.
//
// The implementation is spread by job: Session.cpp (creation and the last
// turn), SessionIo.cpp (one turn of the I/O loop: packets in and out,
// timers, waking waiters), SessionClose.cpp (the close state machine),
// SessionCallbacks.cpp (the library's callbacks) and SessionApi.cpp (the
// calls of other threads); SendScheduler picks what each packet carries.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { Client, Server };

  static Result<std::shared_ptr<Session>> NewClient(ClientSessionParams params, std::shared_ptr<Inbox> inbox);
  static Result<std::shared_ptr<Session>> NewServer(ServerSessionParams params, std::shared_ptr<Inbox> inbox);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- I/O thread ----
  // Attach names the host; it stays valid until Finish.
  void Attach(SessionHost* host) { host_ = host; }
  // OnPacket reads one datagram that came from `from` to local address to.
  void OnPacket(const platform::SocketAddress& from, const platform::SocketAddress& to, std::uint8_t ecn,
                std::span<const std::uint8_t> packet, std::uint64_t now);
  void RunPending(std::uint64_t now);
  void Write(std::uint64_t now);
  // Expiry is when OnExpiry must run next (UINT64_MAX: never).
  std::uint64_t Expiry() const;
  void OnExpiry(std::uint64_t now);
  // NotifyWaiters wakes the application threads whose streams changed
  // during this turn of the loop.
  void NotifyWaiters();
  // LendUntil is how long the loop may leave this session's arrivals to
  // its writers (see IoLoop::LendArrivals): while writers send a flow of
  // writes themselves, each of which finds the last one's acknowledgement
  // waiting, and the loop's own turn sent no stream data. 0: the loop
  // watches the socket. now is the loop's time before its wait.
  std::uint64_t LendUntil(std::uint64_t now) const;
  bool Dead() const { return phase_ == Phase::Dead; }
  // Shutdown ends an open connection because its I/O thread stops.
  void Shutdown(std::uint64_t now);
  // Finish is the I/O thread's last call: pending work fails, streams are
  // released and the ngtcp2 and TLS objects freed.
  void Finish();
  // ServerCid is the connection ID the server chose first.
  const ngtcp2_cid& ServerCid() const { return scid_; }

  // ---- any thread ----
  // WaitEstablished blocks until the handshake completed or the session
  // ended; returns the end's text on failure.
  Status WaitEstablished();
  Result<std::shared_ptr<Stream>> AcceptStream();
  Result<std::shared_ptr<Stream>> OpenStream();
  // Close returns once the I/O thread has taken the close in hand;
  // CloseAsync does not wait (for destructors, which may run anywhere).
  void Close(std::uint64_t code, const std::string& reason);
  // Forget ends the connection at once without a word to the peer (see
  // Connection::Forget); returns once the I/O thread has done it.
  void Forget();
  void CloseAsync(std::uint64_t code, const std::string& reason);
  ConnectionEnd End() const;
  std::uint32_t Version() const { return version_.load(); }
  ConnectionStats Stats() const;
  PeerSettings Peer() const;
  // OfferedVersions is the server's list from a Version Negotiation packet.
  std::vector<std::uint32_t> OfferedVersions() const;

  // ---- called by Stream, any thread ----
  // StreamReady: the stream has new bytes (or a FIN) to send. On an idle
  // connection whose loop waits for packets they leave at once, sent by the
  // calling thread (see sendNow); otherwise the loop is woken to send them.
  void StreamReady(std::shared_ptr<Stream> stream);
  void StreamCredit(std::shared_ptr<Stream> stream, bool urgent);
  void StreamReset(std::shared_ptr<Stream> stream, std::uint64_t code, std::uint64_t discarded);
  // DiscardedCredit settles the connection credit of received bytes nobody
  // will read.
  void DiscardedCredit(std::uint64_t bytes);
  // uncreditedTotal_ counts bytes read on all streams but not yet returned
  // as connection-level credit.
  std::atomic<std::uint64_t> uncreditedTotal_{0};

  // ---- ngtcp2 callbacks, I/O thread ----
  ngtcp2_conn* conn() const { return conn_.get(); }
  int onRecvStreamData(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len,
                       void* streamData);
  int onAckedStreamData(std::int64_t id, std::uint64_t offset, std::uint64_t len, void* streamData);
  int onStreamOpen(std::int64_t id);
  int onStreamClose(std::uint32_t flags, std::int64_t id, std::uint64_t code, void* streamData);
  int onStreamReset(std::int64_t id, std::uint64_t code, void* streamData);
  int onStreamStopSending(std::int64_t id, std::uint64_t code, void* streamData);
  int onExtendMaxStreamData(std::int64_t id, void* streamData);
  int onHandshakeCompleted();
  int onHandshakeConfirmed();
  int onVersionNegotiation(const std::uint32_t* versions, std::size_t n);
  int onNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int onRemoveConnectionId(const ngtcp2_cid* cid);

 private:
  enum class Phase { Handshake, Open, Closing, Draining, Dead };
  using Command = std::function<void(std::uint64_t now)>;

  Session(Role role, std::shared_ptr<Inbox> inbox);

  // callbacks is the library's callback table for a role; connOfRef finds
  // the connection for the TLS layer (SessionCallbacks.cpp).
  static ngtcp2_callbacks callbacks(Role role);
  static ngtcp2_conn* connOfRef(ngtcp2_crypto_conn_ref* ref);

  // assertIoThread stops a debug build when an I/O-thread function runs
  // on another thread; host_ is set before the I/O thread starts.
  void assertIoThread() const { assert(host_ == nullptr || host_->OnIoThread()); }

  // I/O thread.
  void afterRead(std::uint64_t now);
  // readPeerSettings reads what the peer announced; I/O thread, once the
  // handshake has completed.
  PeerSettings readPeerSettings() const;
  void readFailed(int rv, std::uint64_t now);
  void closeWithError(int liberr, const std::string& text, std::uint64_t now);
  void closeTransport(std::uint64_t code, const std::string& text, std::uint64_t now);
  void sendAppClose(std::uint64_t now);
  void sendClose(const ngtcp2_ccerr& ccerr, std::uint64_t now);
  void enterDraining(std::uint64_t now);
  void fail(ConnectionEnd::Cause why, const Error& error);
  void setEnd(ConnectionEnd end);
  void appClose(std::uint64_t code, const std::string& reason, std::uint64_t now);
  Result<std::shared_ptr<Stream>> openStreamNow();
  // streamFor finds the record of a stream the library names, making one
  // (and queueing the stream for AcceptStream) for a new stream of the
  // peer; null for a stream we do not keep.
  StreamIo* streamFor(std::int64_t id, void* streamData);
  std::shared_ptr<StreamIo> newStream(std::int64_t id);
  // ioOf is the record of an application's stream; null once the library
  // has closed the stream.
  StreamIo* ioOf(const Stream& stream) const;
  // queueNotify has the turn's end wake whom on s (StreamWake::Both: the
  // stream's state changed for both sides, e.g. it closed).
  void queueNotify(StreamIo* s, StreamWake whom = StreamWake::Both);
  // flushStaged moves every staged byte to the readers' buffers.
  void flushStaged();
  void flushStream(StreamIo* s);
  // flushAcked frees the acknowledged bytes of every stream acknowledged
  // since the last call and wakes writers waiting for room.
  void flushAcked();
  bool flushBatch(std::span<const std::uint8_t> data, std::size_t segment, std::uint8_t ecn);

  // takePending moves the work other threads left into the I/O thread's
  // state; fromInbox: the loop took the session off the inbox's list.
  void takePending(std::uint64_t now, bool fromInbox);
  // idle: nothing the peer has to acknowledge is on its way.
  bool idle() const;
  // idleDeadline is when an open connection ends for silence: the
  // effective idle timeout (or three probe timeouts, where longer) after
  // the last packet received; UINT64_MAX without a timeout.
  std::uint64_t idleDeadline() const;

  // Any thread.
  bool post(Command command);
  // sendNow sends what the streams queued on the calling thread, in the I/O
  // thread's turn borrowed while the loop waits for packets, when the
  // connection is open and idle: a request or an answer then leaves without
  // waking the loop (a context switch each way, on the round trip's path).
  // A busy connection is left to the loop, which sends in larger batches
  // and paces them. Returns false when nothing was done.
  bool sendNow();
  void schedule(bool wake) REQUIRES(pendingMu_);

  const Role role_;
  const std::shared_ptr<Inbox> inbox_;

  // ---- I/O thread state ----
  SessionHost* host_ = nullptr;
  struct ConnDeleter {
    void operator()(ngtcp2_conn* c) const { ngtcp2_conn_del(c); }
  };
  // conn_ is freed in Finish, on the I/O thread, or with the session when
  // it never ran.
  std::unique_ptr<ngtcp2_conn, ConnDeleter> conn_;
  TlsSession tls_;
  Credentials creds_;
  ngtcp2_crypto_conn_ref connRef_{};
  platform::SocketAddress local_;
  platform::SocketAddress remote_;
  ngtcp2_cid scid_{};
  Phase phase_ = Phase::Handshake;
  bool handshakeCompleted_ = false;
  bool handshakeConfirmed_ = false;
  bool justCompleted_ = false;  // handshake_completed fired during this read
  std::string alpnMismatch_;    // non-empty: the server picked another protocol
  std::string alpn_;
  // serverName_ is what the certificate must name; the TLS session keeps a
  // pointer to it, so it lives as long as the session.
  std::string serverName_;
  std::vector<std::uint32_t> serverVersions_;  // the settings point here
  std::uint64_t keepAliveNs_ = 0;
  std::uint64_t localIdleNs_ = 0;
  std::uint64_t idleNs_ = 0;     // the effective idle timeout, once open; 0 = none
  std::uint64_t silenceNs_ = 0;  // client: handshake silence limit, 0 = none
  // lastRxNs_ is when the last packet of this connection was read (during
  // the handshake: any datagram for it).
  std::uint64_t lastRxNs_ = 0;
  std::uint64_t closeDeadline_ = 0;  // end of the closing or draining period
  std::vector<std::uint8_t> closePacket_;
  bool pendingAppClose_ = false;  // waiting for confirmation to send it
  std::uint64_t pendingCloseDeadline_ = 0;
  std::uint64_t appCloseCode_ = 0;
  std::string appCloseReason_;
  std::array<std::uint8_t, 32> resetSecret_{};
  // streams_ holds every stream the library still knows; the work lists
  // below hold a stream's record past its removal until they are done.
  std::unordered_map<std::int64_t, std::shared_ptr<StreamIo>> streams_;
  SendScheduler scheduler_;
  // unread_ says when connection credit goes back for received bytes: on
  // arrival within the budget, so a stream nobody reads holds only its own
  // window; beyond it, as they are read.
  UnreadCredit unread_;
  // pacer_ caps the send rate where the server's SendShape asks for it.
  Pacer pacer_;
  // paceWakeNs_ is when the pacer lets the queued streams go on; UINT64_MAX
  // when nothing waits for it.
  std::uint64_t paceWakeNs_ = UINT64_MAX;
  // unpacedBytes_ counts the bytes of acknowledgement-only rounds not yet
  // handed to the library's pacing (see Write).
  std::uint64_t unpacedBytes_ = 0;
  // wroteStream_ tells whether the last Write sent stream data.
  bool wroteStream_ = false;
  // writerFlowNs_ is when a writer last sent a write of a flow itself (see
  // sendNow), writerSpacingNs_ the time between such writes, averaged (0:
  // not known).
  std::uint64_t writerFlowNs_ = 0;
  std::uint64_t writerSpacingNs_ = 0;
  std::vector<std::shared_ptr<StreamIo>> notify_;
  std::vector<std::shared_ptr<StreamIo>> staged_;  // streams with staged bytes
  std::vector<std::shared_ptr<StreamIo>> acked_;   // streams with unapplied acks
  std::vector<std::shared_ptr<Stream>> readyTaken_, creditTaken_;
  std::vector<Command> commandsTaken_;

  // ---- shared with application threads ----
  mutable platform::Mutex stateMu_;
  platform::CondVar stateCv_;
  bool established_ GUARDED_BY(stateMu_) = false;
  PeerSettings peer_ GUARDED_BY(stateMu_);  // set once established
  ConnectionEnd end_ GUARDED_BY(stateMu_);
  std::deque<std::shared_ptr<Stream>> accepted_ GUARDED_BY(stateMu_);
  std::vector<std::uint32_t> offeredVersions_ GUARDED_BY(stateMu_);
  std::atomic<std::uint32_t> version_{0};
  std::atomic<std::uint64_t> packetsSent_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
  std::atomic<std::uint64_t> packetsSentByWriters_{0};
  std::atomic<std::uint64_t> packetsReceived_{0};
  std::atomic<std::uint64_t> packetsReceivedByWriters_{0};
  std::array<std::atomic<std::uint64_t>, 4> receivedByEcn_{};

  platform::Mutex pendingMu_;
  bool scheduled_ GUARDED_BY(pendingMu_) = false;  // on the inbox list
  bool dead_ GUARDED_BY(pendingMu_) = false;       // posts fail
  std::vector<Command> commands_ GUARDED_BY(pendingMu_);
  std::vector<std::shared_ptr<Stream>> ready_ GUARDED_BY(pendingMu_);   // streams with new data
  std::vector<std::shared_ptr<Stream>> credit_ GUARDED_BY(pendingMu_);  // streams with credit
};

}  // namespace raziviz::quic
