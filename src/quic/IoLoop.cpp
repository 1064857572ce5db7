#include "quic/IoLoop.h"

#include <algorithm>

#include "quic/ArrivalHold.h"
#include "quic/Clock.h"
#include "quic/Inbox.h"
#include "quic/Session.h"

namespace raziviz::quic {

namespace {

// kHeldRounds bounds the reads of a turn after a held wait: enough for
// what the hold gathers (ArrivalHold::kPackets, at 48 datagrams per read on
// Linux) and one more that finds the queue empty.
constexpr int kHeldRounds = 8;

}  // namespace

IoLoop::Reads IoLoop::receive(int rounds) {
  Reads r;
  for (int i = 0; i < rounds; ++i) {
    now_ = NowNs();
    const std::size_t n = endpoint_->Receive(*sink_);
    r.count += n;
    if (n != 0) r.quietNs = endpoint_->QuietNs();
    r.drained = n == 0 || endpoint_->Drained();
    if (r.drained) break;
  }
  return r;
}

std::size_t IoLoop::TakeLentArrivals() { return lent_ ? receive(UdpEndpoint::kReceiveRounds).count : 0; }

void IoLoop::Run(const char* threadName, UdpEndpoint& endpoint, Inbox& inbox, UdpEndpoint::DatagramSink& sink,
                 Owner& owner) {
  // The loop holds the turn but while it waits (see Inbox).
  Inbox::Turn turn = inbox.EnterLoop();
  UdpEndpoint::TuneIoThread(threadName);
  std::vector<std::shared_ptr<Session>>& sessions = owner.Sessions();
  std::vector<std::shared_ptr<Session>> ready;
  ArrivalHold arrivals;
  const bool holding = holdArrivals_ && UdpEndpoint::FineTimedWaits();
  // A hold learns from the arrivals' times whether the flow kept coming.
  if (holding) endpoint.StampArrivals();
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
    // A busy flow's arrivals gather while the next wait holds them (see
    // ArrivalHold); timers and the inbox still end the wait.
    const std::uint64_t holdNs = holding ? arrivals.NextNs() : 0;
    const bool hold = holdNs != 0;
    if (hold) deadline = std::min(deadline, NowNs() + holdNs);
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
    if (r.readable || hold || lent) {
      const std::uint64_t readAt = NowNs();
      // Batches read per turn before the loop sends again (ACKs, freed
      // window) and looks at its inbox; a batch that emptied the socket's
      // queue ends the turn's reading (a further read would only find it
      // empty). What a hold gathered may take a few.
      const int rounds = hold ? std::max(kHeldRounds, UdpEndpoint::kReceiveRounds) : UdpEndpoint::kReceiveRounds;
      const Reads got = receive(rounds);
      arrivals.Read(readAt, got.count, got.drained, holdNs, got.quietNs);
    } else {
      arrivals.Skipped();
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
