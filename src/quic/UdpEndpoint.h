#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/Result.h"
#include "platform/NativeSocket.h"
#include "platform/SocketAddress.h"

namespace raziviz::quic {

class Wakeup;

// UdpEndpoint is the one UDP socket of a QUIC connection (client) or
// listener (server), tuned for bulk traffic: batches of equal-sized packets
// leave in one system call (UDP GSO; USO on Windows), arrivals are read
// many at a time (recvmmsg, and UDP GRO where the kernel coalesces; URO on
// Windows), and each packet's ECN bits travel both ways. Where the system
// refuses an offload, one datagram per call. Used by its I/O thread only.
class UdpEndpoint {
 public:
  // DatagramSink receives each datagram Receive reads: from the peer,
  // to the local address it arrived at; data is valid only during the call.
  class DatagramSink {
   public:
    virtual ~DatagramSink() = default;
    virtual void OnDatagram(const platform::SocketAddress& from, const platform::SocketAddress& to, std::uint8_t ecn,
                            std::span<const std::uint8_t> data) = 0;
  };

  enum class Ecn { Marks, Off };
  // LocalAddresses::PerPacket (for a socket bound to a wildcard address)
  // reports each datagram's destination address and sends each reply from
  // the address given, so a multi-homed server answers from the address the
  // client dialled. With Bound every datagram is "to" the bound address.
  enum class LocalAddresses { Bound, PerPacket };

  struct Readiness {
    bool readable = false;
    bool writable = false;
    bool woken = false;
  };

  // Offload::Auto segments sent batches and takes coalesced arrivals where
  // the system accepts the socket options for them, and otherwise goes one
  // datagram per call. The other two are for tests of the path without:
  // Refused opens the socket as if the system had refused both options;
  // RefusedOnSend as if it had accepted them but then refused the first
  // segmented send (which the endpoint then sends one datagram per call).
  enum class Offload { Auto, Refused, RefusedOnSend };

  // Open makes a socket bound to local (port 0: an ephemeral port). With
  // Ecn::Off packets always leave with a TOS / traffic class of 0.
  static Result<std::unique_ptr<UdpEndpoint>> Open(const platform::SocketAddress& local, Ecn ecn,
                                                   LocalAddresses addresses, Offload offload = Offload::Auto);
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Local is the bound address (with the port the system chose).
  const platform::SocketAddress& Local() const { return local_; }

  // Receive reads the datagrams waiting now (one batch) and hands each to
  // sink; returns how many. Errors the socket reports for earlier sends
  // (ICMP) are ignored: QUIC's timers notice a dead path.
  std::size_t Receive(DatagramSink& sink);
  // kReceiveRounds is how many Receive calls the I/O loop makes per turn at
  // most: each reads up to 48 datagrams (or coalesced runs) on Linux, 16
  // on Windows, and more per turn would hold back the acknowledgements and
  // freed window of a bulk flow.
  static const int kReceiveRounds;
  // Drained tells that the last Receive found fewer datagrams waiting than
  // one batch holds, so another one now would most likely find none (only
  // where the system's batch read says so; otherwise false).
  bool Drained() const { return drained_; }
  // QuietNs is how long before the last Receive returned the last datagram
  // it handed over had arrived, by the system's receive timestamps (0 where
  // the platform gives none, or when that Receive read none). A wait that
  // held arrivals and ended long after the last one came was longer than
  // the flow kept coming.
  std::uint64_t QuietNs() const { return quietNs_; }

  // Send transmits packets laid end to end in data, each segment bytes long
  // but the last, which may be shorter, from local address from (used with
  // LocalAddresses::PerPacket) to to; ecn is the ECN codepoint of them all. When the socket buffer is full the packets
  // are kept and go out after Wait reports the socket writable (see Blocked). Fails with "sendmsg: <reason>" when the
  // system refuses the packets.
  Status Send(const platform::SocketAddress& from, const platform::SocketAddress& to,
              std::span<const std::uint8_t> data, std::size_t segment, std::uint8_t ecn);

  // Blocked tells that packets are waiting for room in the socket buffer;
  // no more should be made until FlushBlocked succeeds. Wait reads it while
  // a borrower of the I/O thread's turn may send (see Inbox), hence the
  // atomic copy.
  bool Blocked() const { return blocked_.load(std::memory_order_relaxed); }
  // FlushBlocked retries the waiting packets.
  Status FlushBlocked();

  // Wait blocks until a datagram is waiting (only with watchArrivals), the
  // socket is writable again (only while Blocked), wake is signalled, or
  // the monotonic clock reaches deadlineNs (UINT64_MAX: no deadline).
  Readiness Wait(const Wakeup& wake, std::uint64_t deadlineNs, bool watchArrivals = true);
  // FineTimedWaits tells whether Wait keeps a deadline to some microseconds
  // (false where the system's timer counts milliseconds).
  static bool FineTimedWaits();

  // SetSegmentOffload false sends one datagram per system call from now on
  // (true: batches in one call where the system can segment them).
  void SetSegmentOffload(bool on) { gso_ = on && gsoAvailable_; }
  // SegmentsSends tells that a batch now leaves in one system call;
  // CoalescesArrivals that one read may hand over several datagrams.
  bool SegmentsSends() const { return gso_; }
  bool CoalescesArrivals() const { return gro_; }
  // StampArrivals asks the system to stamp each datagram's arrival, for
  // QuietNs (where it can; set before the first Receive); StampsArrivals
  // tells whether it does.
  void StampArrivals();
  bool StampsArrivals() const { return stamps_; }

  // DatagramsSent and DatagramsReceived count the socket's packets (a
  // segmented batch counts each of its packets). Any thread.
  std::uint64_t DatagramsSent() const { return datagramsSent_.load(std::memory_order_relaxed); }
  std::uint64_t DatagramsReceived() const { return datagramsReceived_.load(std::memory_order_relaxed); }
  // BytesSent is the UDP payload bytes of DatagramsSent.
  std::uint64_t BytesSent() const { return bytesSent_.load(std::memory_order_relaxed); }

  // TuneIoThread prepares the calling thread for short timed waits (the
  // pacing gaps between packet batches are microseconds long) and names it
  // (at most 15 characters) for debuggers and profilers.
  static void TuneIoThread(const char* name);

  // SentTos is the TOS / traffic class byte the socket now sends with.
  int SentTos() const;

 private:
  UdpEndpoint() = default;
  Status sendNow(const platform::SocketAddress& from, const platform::SocketAddress& to,
                 std::span<const std::uint8_t> data, std::size_t segment, std::uint8_t ecn, std::size_t& sent);
  int sendOne(const platform::SocketAddress& from, const platform::SocketAddress& to,
              std::span<const std::uint8_t> data, std::size_t segment);
  void keepPending(const platform::SocketAddress& from, const platform::SocketAddress& to,
                   std::span<const std::uint8_t> rest, std::size_t segment, std::uint8_t ecn);
  void setTos(std::uint8_t ecn);
  // countSent adds the packets of bytes sent in segments to DatagramsSent.
  void countSent(std::size_t bytes, std::size_t segment);
  // waitNs is how long Wait may sleep before deadlineNs: UINT64_MAX for no
  // deadline, never less than a short slack while Blocked.
  std::uint64_t waitNs(std::uint64_t deadlineNs) const;

  platform::NativeSocket fd_ = platform::kNoSocket;
  platform::SocketAddress local_;
  Ecn ecnMode_ = Ecn::Marks;
  int tos_ = 0;               // TOS currently set on the socket
  bool gso_ = true;           // cleared when the kernel refuses segmentation
  bool gsoAvailable_ = true;  // the platform may segment at all
  bool gro_ = false;          // the kernel hands over coalesced datagrams
  // refuseSegmented_ makes the next segmented send fail as refused
  // (Offload::RefusedOnSend).
  bool refuseSegmented_ = false;
  // sendSize_ is the segment size set on the socket where segmentation is
  // a socket option rather than a per-call one (Windows); 0: none.
  std::size_t sendSize_ = 0;
  bool perPacket_ = false;     // LocalAddresses::PerPacket
  bool drained_ = false;       // see Drained
  bool stamps_ = false;        // the kernel stamps each datagram's arrival
  std::uint64_t quietNs_ = 0;  // see QuietNs

  // Receive buffers: kBatch messages of up to 64 KiB each.
  std::vector<std::uint8_t> rxBuf_;

  // pending_ holds packets the kernel had no room for (see Blocked);
  // blocked_ is whether it holds any.
  std::vector<std::uint8_t> pending_;
  std::atomic<bool> blocked_{false};
  platform::SocketAddress pendingFrom_;
  platform::SocketAddress pendingTo_;
  std::size_t pendingSegment_ = 0;
  std::uint8_t pendingEcn_ = 0;

  std::atomic<std::uint64_t> datagramsSent_{0};
  std::atomic<std::uint64_t> datagramsReceived_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
};

}  // namespace raziviz::quic
