#include "quic/IoLoop.h"

#include <algorithm>

#include "quic/Clock.h"
#include "quic/Inbox.h"
#include "quic/Session.h"

namespace raziviz::quic {

namespace {

// kHoldFrom is the datagrams a turn must read for the next wait to hold
// arrivals; the hold lasts while some kHoldPackets come (fewer than one
// Receive reads, so that the read after it tells whether more wait), at
// most kHoldNs: at 100 MB/s some forty packets gather, at 20 MB/s eight,
// while what the wait delays stays far below any round trip beyond this
// machine and below the peers' acknowledgement delay (25 ms by default,
// 26 ms ours). A flow whose hold would be shorter than kHoldMinNs (some
// 250 MB/s and faster) is not held.
constexpr std::size_t kHoldFrom = 3;
constexpr std::uint64_t kHoldNs = 500 * 1000;
constexpr std::uint64_t kHoldPackets = 40;
constexpr std::uint64_t kHoldMinNs = 200 * 1000;

}  // namespace

std::size_t IoLoop::TakeLentArrivals() {
  if (!lent_) return 0;
  std::size_t read = 0;
  for (int i = 0; i < UdpEndpoint::kReceiveRounds; ++i) {
    now_ = NowNs();
    const std::size_t n = endpoint_->Receive(*sink_);
    read += n;
    if (n == 0 || endpoint_->Drained()) break;
  }
  return read;
}

void IoLoop::Run(const char* threadName, UdpEndpoint& endpoint, Inbox& inbox, UdpEndpoint::DatagramSink& sink,
                 Owner& owner) {
  // The loop holds the turn but while it waits (see Inbox).
  Inbox::Turn turn = inbox.EnterLoop();
  UdpEndpoint::TuneIoThread(threadName);
  std::vector<std::shared_ptr<Session>>& sessions = owner.Sessions();
  std::vector<std::shared_ptr<Session>> ready;
  // read and drained: the last turn's datagrams, and whether its last
  // batch found the socket's queue empty.
  std::size_t read = 0;
  bool drained = true;
  // readAt and previousReadAt are when the last two turns began reading.
  std::uint64_t readAt = 0;
  std::uint64_t previousReadAt = 0;
  // spacingNs is the time between arriving datagrams, averaged over turns
  // (each weighs an eighth).
  std::uint64_t spacingNs = 0;
  const bool holding = holdArrivals_ && UdpEndpoint::FineTimedWaits();
  const bool lending = lendArrivals_ && UdpEndpoint::FineTimedWaits();
  endpoint_ = &endpoint;
  sink_ = &sink;
  for (;;) {
    std::uint64_t now = NowNs();
    inbox.Take(ready);
    for (auto& s : ready) s->RunPending(now);
    ready.clear();
    if (stop_.load()) {
      for (auto& s : sessions) s->Shutdown(now);
      break;
    }
    if (endpoint.Blocked()) {
      // A refused batch counts as lost; QUIC recovers.
      [[maybe_unused]] Status st = endpoint.FlushBlocked();
    }
    for (auto& s : sessions) {
      s->Write(now);
      s->NotifyWaiters();
    }
    if (owner.Reap()) break;

    std::uint64_t deadline = UINT64_MAX;
    for (auto& s : sessions) deadline = std::min(deadline, s->Expiry());
    // A turn that read a run of datagrams and emptied the queue is part of
    // a flow: the next wait lets arrivals gather for a while (timers and
    // the inbox still end it) and reads them all at once, instead of waking
    // for each packet or two as they come. A conversation's turns read a
    // datagram or two and keep waking at once.
    // The hold lasts about as long as kHoldPackets more take to come at the
    // rate they have been coming (a turn's datagrams over the time since the
    // turn before, averaged), at most kHoldNs. A flow too fast for a hold of
    // kHoldMinNs is not held at all: its turns read large batches anyway,
    // and its sender's window needs the acknowledgements as they come (a
    // held bulk upload ran 20 % slower).
    if (read > 0 && previousReadAt != 0) {
      const std::uint64_t spacing = (readAt - previousReadAt) / read;
      spacingNs = spacingNs == 0 ? spacing : (spacingNs * 7 + spacing) / 8;
    }
    bool hold = holding && drained && read >= kHoldFrom;
    if (hold) {
      const std::uint64_t holdNs = std::min(kHoldNs, spacingNs * kHoldPackets);
      hold = holdNs >= kHoldMinNs;
      if (hold) deadline = std::min(deadline, NowNs() + holdNs);
    }
    // Writers that send a flow themselves read its acknowledgements too
    // while they keep coming (see LendArrivals); the wait ends when the
    // flow would have stopped, at the latest, and reads what is left.
    std::uint64_t lentUntil = 0;
    if (lending && !hold) {
      const std::uint64_t at = NowNs();
      for (auto& s : sessions) {
        const std::uint64_t until = s->LendUntil(at);
        if (until == 0) {
          lentUntil = 0;
          break;
        }
        lentUntil = lentUntil == 0 ? until : std::min(lentUntil, until);
      }
    }
    lent_ = lentUntil != 0;
    if (lent_) deadline = std::min(deadline, lentUntil);
    inbox.Park(turn, deadline);
    UdpEndpoint::Readiness r = endpoint.Wait(inbox.wakeup(), deadline, !hold && !lent_);
    inbox.Unpark(turn);
    const bool lent = lent_;
    lent_ = false;
    if (r.woken) inbox.DrainWakeup();
    read = 0;
    drained = true;
    if (r.readable || hold || lent) {
      previousReadAt = readAt;
      readAt = NowNs();
      // Batches read per turn before the loop sends again (ACKs, freed
      // window) and looks at its inbox; a batch that emptied the socket's
      // queue ends the turn's reading (a further read would only find it
      // empty).
      for (int i = 0; i < UdpEndpoint::kReceiveRounds; ++i) {
        now_ = NowNs();
        const std::size_t n = endpoint.Receive(sink);
        read += n;
        drained = n == 0 || endpoint.Drained();
        if (drained) break;
      }
    }
    now = NowNs();
    for (auto& s : sessions) {
      if (now >= s->Expiry()) s->OnExpiry(now);
      s->NotifyWaiters();
    }
    if (owner.Reap()) break;
  }
  inbox.Close();
  for (auto& s : sessions) s->Finish();
  sessions.clear();
}

}  // namespace raziviz::quic
