#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "quic/UdpEndpoint.h"

namespace raziviz::quic {

class Inbox;
class Session;

// IoLoop is the loop of an I/O thread that drives sessions over one UDP
// socket; the client's and the server's drivers both run it. One turn:
// work other threads left in the inbox, packets out, waiters woken, a wait
// for datagrams, the inbox or the next timer, datagrams in, timers. It
// holds the inbox's turn but while it waits, when an application thread
// may borrow it (see Inbox).
class IoLoop {
 public:
  // Owner is the driver that runs the loop on its thread.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Sessions is the list of sessions the loop drives. I/O thread.
    virtual std::vector<std::shared_ptr<Session>>& Sessions() = 0;
    // Reap finishes and drops the sessions that have ended; returns true
    // when the loop is to end. I/O thread.
    virtual bool Reap() = 0;
  };

  // Run is the thread's body: it returns after a Stop, or once Reap says
  // so; open sessions are then closed, and every session left is finished.
  // endpoint, inbox, sink and owner outlive the call.
  void Run(const char* threadName, UdpEndpoint& endpoint, Inbox& inbox, UdpEndpoint::DatagramSink& sink, Owner& owner);

  // HoldArrivals (on by default; the server's drivers follow their send
  // shape) lets a busy flow's datagrams gather between turns where the
  // platform's timed waits are fine-grained: after a turn
  // that read a run of them, the next wait watches timers and the inbox for
  // a short while, not the socket. Set before Run.
  void HoldArrivals(bool on) { holdArrivals_ = on; }

  // LendArrivals (off by default; the client's driver sets it) lets the
  // writers that send a flow themselves (see Session::sendNow) read the
  // acknowledgements of their writes too, where the platform's timed waits
  // are fine-grained: while a session asks for it (Session::LendUntil), the
  // loop's wait watches timers and the inbox but not the socket, and a
  // writer that borrows the turn reads what waits there
  // (TakeLentArrivals) before it sends. A write then costs the loop no
  // wake-up for its acknowledgement. Set before Run.
  void LendArrivals(bool on) { lendArrivals_ = on; }

  // TakeLentArrivals reads what waits on the socket while the loop lends
  // its arrivals; 0 when it does not. The holder of the turn.
  std::size_t TakeLentArrivals();

  // Stop asks the loop to end at its next turn; the caller wakes it
  // through the inbox. Any thread.
  void Stop() { stop_.store(true); }

  // ReceiveTime is the time of the datagrams being handed to the sink.
  // I/O thread.
  std::uint64_t ReceiveTime() const { return now_; }

 private:
  // Reads is what receive read: datagrams, whether its last batch found the
  // queue empty, and how long before that read its last datagram came.
  struct Reads {
    std::size_t count = 0;
    bool drained = true;
    std::uint64_t quietNs = 0;
  };
  // receive reads up to rounds batches for the sink, ending at one that
  // emptied the socket's queue. The turn's holder.
  Reads receive(int rounds);

  std::atomic<bool> stop_{false};
  bool holdArrivals_ = true;
  bool lendArrivals_ = false;
  // lent_: the loop's wait leaves the socket to borrowers; endpoint_ and
  // sink_ are Run's, for them. The turn's holder.
  bool lent_ = false;
  UdpEndpoint* endpoint_ = nullptr;
  UdpEndpoint::DatagramSink* sink_ = nullptr;
  std::uint64_t now_ = 0;
};

}  // namespace raziviz::quic
