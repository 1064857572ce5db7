#include "quic/IoLoop.h"

#include <algorithm>

#include "quic/Clock.h"
#include "quic/Inbox.h"
#include "quic/Session.h"

namespace raziviz::quic {

namespace {

// Batches of datagrams read per turn before the loop sends again (ACKs,
// freed window) and looks at its inbox; a batch that emptied the socket's
// queue ends the turn's reading (a further read would only find it empty).
constexpr int kReceiveRounds = 4;

}  // namespace

void IoLoop::Run(const char* threadName, UdpEndpoint& endpoint, Inbox& inbox,
                 UdpEndpoint::DatagramSink& sink, Owner& owner) {
  // The loop holds the turn but while it waits (see Inbox).
  Inbox::Turn turn = inbox.EnterLoop();
  UdpEndpoint::TuneIoThread(threadName);
  std::vector<std::shared_ptr<Session>>& sessions = owner.Sessions();
  std::vector<std::shared_ptr<Session>> ready;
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
    inbox.Park(turn, deadline);
    UdpEndpoint::Readiness r = endpoint.Wait(inbox.wakeup(), deadline);
    inbox.Unpark(turn);
    if (r.woken) inbox.DrainWakeup();
    if (r.readable) {
      for (int i = 0; i < kReceiveRounds; ++i) {
        now_ = NowNs();
        if (endpoint.Receive(sink) == 0 || endpoint.Drained()) break;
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
