#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>

namespace raziviz::quic {

// UnreadCredit decides when a connection's flow-control credit goes back to
// the peer for the bytes its streams receive. Bytes received and not yet
// read get their credit on arrival as long as they fit the budget; beyond
// it, credit goes back as bytes are read (or dropped unread). So a stream
// whose reader has stopped holds its own window's worth and no more of the
// connection's, while the connection never holds more than the budget plus
// its window unread. Each stream's own credit still goes back only as it
// is read, so its window bounds what it holds.
//
// The credit given back is always the bytes settled (read or dropped) plus
// the unsettled ones within the budget; each call returns the growth of
// that sum. Totals only, no per-stream state: every byte is credited
// exactly once, whichever stream it belongs to. I/O thread.
class UnreadCredit {
 public:
  explicit UnreadCredit(std::uint64_t budget = 0) : budget_(budget) {}

  // Arrived: n bytes went into a stream's buffer for its reader. Returns
  // the connection credit to give back now.
  std::uint64_t Arrived(std::uint64_t n) {
    unsettled_ += n;
    return rebalance(0);
  }

  // Settled: n bytes that arrived were read or dropped unread. Returns the
  // connection credit to give back now. Settling more than is unsettled is
  // an accounting mistake of the caller: a debug build stops on it, a
  // release build settles what there is (and so never credits a byte
  // twice).
  std::uint64_t Settled(std::uint64_t n) {
    assert(n <= unsettled_ && "settled more bytes than arrived unsettled");
    n = std::min(n, unsettled_);
    unsettled_ -= n;
    return rebalance(n);
  }

  // Unsettled is the bytes that arrived and are neither read nor dropped.
  std::uint64_t Unsettled() const { return unsettled_; }
  // Ahead is the part of Unsettled whose credit has gone back already.
  std::uint64_t Ahead() const { return ahead_; }

 private:
  std::uint64_t rebalance(std::uint64_t settled) {
    const std::uint64_t ahead = std::min(budget_, unsettled_);
    // Never negative: ahead_ - ahead is at most the bytes settled.
    const std::uint64_t credit = settled + ahead - ahead_;
    ahead_ = ahead;
    return credit;
  }

  std::uint64_t budget_;
  std::uint64_t unsettled_ = 0;
  std::uint64_t ahead_ = 0;
};

}  // namespace raziviz::quic
