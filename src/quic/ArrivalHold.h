#pragma once

#include <cstddef>
#include <cstdint>

namespace raziviz::quic {

// ArrivalHold decides how long the I/O loop's next wait lets a busy flow's
// datagrams gather before it reads them, from what the loop's turns read.
// A turn that read a run of datagrams and emptied the socket's queue is
// part of a flow: its next wait watches timers and the inbox for a while,
// not the socket, and then reads everything that came at once, instead of
// waking (and acknowledging, and writing to the local service) for each
// packet or two. A conversation's turns read a datagram or two and are
// never held.
//
// The hold lasts about as long as kPackets more take to come at the rate
// they have been coming (a turn's datagrams over the time since the turn
// before, averaged over turns), at most kMaxNs: at 100 MB/s of 1,252-byte
// packets some 160 gather, at 20 MB/s some 32. kMaxNs stays far below any
// round trip beyond this machine and below the peers' acknowledgement
// delay (25 ms by default, 26 ms ours). A flow whose datagrams come closer
// than kMinSpacingNs (some 250 MB/s and faster) is not held: its turns
// read large batches anyway, and its sender's window needs the
// acknowledgements as they come (a held bulk upload ran 20 % slower).
// A sender whose window, not its pace, bounds the flow sends its window's
// worth at the start of a hold and then waits for the acknowledgements the
// hold keeps back: held, it would stay as slow as the hold makes it. So
// where the system stamps arrivals, a hold after which the last datagram
// had come more than half the hold before forgets the flow's spacing, and
// kRemeasureTurns turns after it watch the socket and measure the spacing
// anew (each turn's spacing counts only the time until its last datagram
// came): such a flow shows its real rate, and a fast one is not held again.
// I/O thread only.
class ArrivalHold {
 public:
  static constexpr std::size_t kFrom = 3;
  static constexpr std::uint64_t kPackets = 160;
  static constexpr std::uint64_t kMaxNs = 2000 * 1000;
  static constexpr std::uint64_t kMinSpacingNs = 5000;
  // kRemeasureTurns is how many turns watch the socket after a hold the
  // flow did not fill, before the next hold.
  static constexpr int kRemeasureTurns = 8;

  // Read records a turn that read the socket: it began reading at atNs,
  // after a wait that held arrivals for heldNs (0: not held), read n
  // datagrams, the last of which had come quietNs before it read them (0:
  // unknown), and drained tells whether its last read found the queue
  // empty.
  void Read(std::uint64_t atNs, std::size_t n, bool drained, std::uint64_t heldNs = 0, std::uint64_t quietNs = 0);
  // Skipped records a turn that did not read the socket (a timer or the
  // inbox woke it): the next wait is not held.
  void Skipped() { flowing_ = false; }

  // NextNs is how long the next wait holds arrivals; 0: not at all.
  std::uint64_t NextNs() const;
  // SpacingNs is the averaged time between arriving datagrams (0 until two
  // turns have read, and after a hold the flow did not fill).
  std::uint64_t SpacingNs() const { return spacingNs_; }

 private:
  std::uint64_t lastAtNs_ = 0;
  std::uint64_t spacingNs_ = 0;
  bool flowing_ = false;
  int remeasure_ = 0;  // turns still to watch the socket (see kRemeasureTurns)
};

}  // namespace raziviz::quic
