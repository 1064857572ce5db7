// The close state machine: how a connection ends (a failure, our close,
// the peer's), the closing and draining periods, and what the end does to
// the streams. I/O thread.

#include <algorithm>

#include "quic/CloseText.h"
#include "quic/Session.h"
#include "quic/Stream.h"
#include "quic/UdpEndpoint.h"
#include "quic/Versions.h"

namespace raziviz::quic {

namespace {

// A close asked for before the handshake is confirmed waits at most this
// long for the confirmation.
constexpr std::uint64_t kMinCloseWait = 1 * NGTCP2_SECONDS;

}  // namespace

// Turns an error from reading a packet into the way the connection ends. Only the TLS and default
// cases send a close packet; the others end silently or follow a close already under way.
void Session::readFailed(int rv, std::uint64_t now) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enterDraining(now);
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION: {
      // onVersionNegotiation stored the list during the read that returned this error. No close is
      // sent, as there is no common version to write it in.
      std::vector<std::uint32_t> offered = OfferedVersions();
      fail(ConnectionEnd::Cause::VersionMismatch, Error{NoCompatibleVersionText(kClientVersions, offered)});
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      fail(ConnectionEnd::Cause::Transport, Error{"connection dropped"});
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

// Ends without a packet or a closing period. The end is recorded through setEnd, so waiting
// threads and streams still learn the reason.
void Session::fail(ConnectionEnd::Cause why, const Error& error) {
  setEnd(ConnectionEnd{why, ConnectionEnd::Side::Local, 0, "", error.text, error.kind});
  phase_ = Phase::Dead;
}

// The text stays on this side: the frame is given the code but no reason.
void Session::closeWithError(int liberr, const std::string& text, std::uint64_t now) {
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Transport, ConnectionEnd::Side::Local,
                       ngtcp2_err_infer_quic_transport_error_code(liberr), "", text});
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  // A TLS failure is sent as 0x100 plus the alert number, so alert 40 (0x28) reaches the peer as
  // 0x128. Other library errors are mapped to a transport code.
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_.get()), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
  }
  sendClose(cc, now);
}

void Session::closeTransport(std::uint64_t code, const std::string& text, std::uint64_t now) {
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Transport, ConnectionEnd::Side::Local, code, "", text});
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_transport_error(&cc, code, nullptr, 0);
  sendClose(cc, now);
}

// The error struct only points at the reason, so the text must outlive sendClose; the member
// appCloseReason_ does.
void Session::sendAppClose(std::uint64_t now) {
  pendingAppClose_ = false;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, appCloseCode_, reinterpret_cast<const std::uint8_t*>(appCloseReason_.data()),
                                     appCloseReason_.size());
  sendClose(cc, now);
}

// Writes the one close packet and enters Closing. If the library has nothing to write or fails,
// there is no packet to keep, and the session is dead at once.
void Session::sendClose(const ngtcp2_ccerr& cc, std::uint64_t now) {
  scheduler_.Abandon();
  // The buffer starts at the path's packet size, but not below the library's minimum, and is cut
  // to the written length afterwards.
  closePacket_.resize(
      std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get()), NGTCP2_MAX_UDP_PAYLOAD_SIZE));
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
  [[maybe_unused]] Status st = host_->Endpoint().Send(local_, remote_, closePacket_, closePacket_.size(), 0);
  packetsSent_.fetch_add(1, std::memory_order_relaxed);
  phase_ = Phase::Closing;
  // Three probe timeouts, the period QUIC asks for: with a PTO of 100 ms the session stays in
  // Closing for 300 ms.
  closeDeadline_ = now + 3 * ngtcp2_conn_get_pto(conn_.get());
}

// The peer closed first, so nothing is sent back. The reason is copied because its bytes belong to
// the connection.
void Session::enterDraining(std::uint64_t now) {
  const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_.get());
  ConnectionEnd e;
  e.By = ConnectionEnd::Side::Remote;
  e.Code = cc->error_code;
  if (cc->reason != nullptr) e.Reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
  // Application and transport codes are separate number spaces, so the same code needs a different
  // text depending on the type.
  if (cc->type == NGTCP2_CCERR_TYPE_APPLICATION) {
    e.Why = ConnectionEnd::Cause::Application;
    e.Text = ApplicationErrorText(e.Code, e.By, e.Reason);
  } else {
    e.Why = ConnectionEnd::Cause::Transport;
    e.Text = TransportErrorText(e.Code, e.By, e.Reason);
  }
  e.Kind = ErrorKind::Reset;
  setEnd(std::move(e));
  scheduler_.Abandon();
  phase_ = Phase::Draining;
  closeDeadline_ = now + 3 * ngtcp2_conn_get_pto(conn_.get());
}

// The first end wins: a later cause returns early, so streams are told once and the reported
// reason does not change.
void Session::setEnd(ConnectionEnd end) {
  {
    platform::MutexLock lock(stateMu_);
    if (end_.Ended()) return;
    end_ = end;
  }
  flushStaged();  // what arrived before the end is read before the error
  stateCv_.NotifyAll();
  for (auto& [id, s] : streams_) {
    s->stream->ConnectionEnded(end.AsError());
    queueNotify(s.get());
  }
}

void Session::appClose(std::uint64_t code, const std::string& reason, std::uint64_t now) {
  assertIoThread();
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  // A second close while the first still waits must not replace its code and reason.
  if (pendingAppClose_) return;
  // Recorded even if the packet has to wait, so application threads see the end at once.
  setEnd(ConnectionEnd{ConnectionEnd::Cause::Application, ConnectionEnd::Side::Local, code, reason,
                       ApplicationErrorText(code, ConnectionEnd::Side::Local, reason), ErrorKind::Closed});
  appCloseCode_ = code;
  appCloseReason_ = reason;
  if (role_ == Role::Client && !handshakeConfirmed_) {
    // Sent now, the close would travel in Handshake packets too, where the
    // code and reason cannot go; the peer would see a bare transport error.
    scheduler_.Abandon();
    pendingAppClose_ = true;
    // The longer of three probe timeouts and one second: a PTO of 200 ms gives 1 s, a PTO of 500
    // ms gives 1.5 s.
    pendingCloseDeadline_ = now + std::max(3 * ngtcp2_conn_get_pto(conn_.get()), kMinCloseWait);
    return;
  }
  sendAppClose(now);
}

// Ends the session at once: one close packet if the connection was still in use, and no closing
// period after it.
void Session::Shutdown(std::uint64_t now) {
  assertIoThread();
  if (phase_ == Phase::Handshake || phase_ == Phase::Open) {
    // A waiting close keeps the application's code and reason and is sent now; otherwise code 0
    // with no reason is used.
    if (!pendingAppClose_) {
      setEnd(ConnectionEnd{ConnectionEnd::Cause::Application, ConnectionEnd::Side::Local, 0, "",
                           ApplicationErrorText(0, ConnectionEnd::Side::Local, "")});
      appCloseCode_ = 0;
      appCloseReason_.clear();
    }
    sendAppClose(now);
  }
  // Overrides the Closing phase that sendClose may just have set.
  phase_ = Phase::Dead;
}

}  // namespace raziviz::quic
