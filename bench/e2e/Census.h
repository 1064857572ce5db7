#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Fd.h"
#include "e2e/ProcStats.h"
#include "e2e/Request.h"
#include "platform/Result.h"

// Counting channels and what they cost: the service says how many local
// connections are open (each relaying channel has one), /proc says what the
// client process holds.
namespace raziviz::bench {

// ParseCounts reads "1000,10000".
inline std::vector<std::size_t> ParseCounts(const std::string& text) {
  std::vector<std::size_t> counts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    counts.push_back(static_cast<std::size_t>(std::strtoull(text.substr(at, comma - at).c_str(), nullptr, 10)));
    at = comma + 1;
  }
  return counts;
}

// ServiceOpen asks the service on port how many connections it has open,
// this question's own connection left out.
inline Result<std::uint64_t> ServiceOpen(std::uint16_t port) {
  auto fd = DialLoopback(port, std::chrono::seconds(10));
  if (!fd) return fd.error();
  Request q{Mode::Census, 0, 0};
  auto bytes = q.Encode();
  if (Status s = WriteAll(fd->get(), bytes); !s) return s.error();
  std::uint8_t answer[9];
  if (Status s = ReadFull(fd->get(), answer); !s) return s.error();
  if (answer[0] != kReady) return Error{"census: bad answer"};
  return Request::DecodeU64(std::span<const std::uint8_t, 8>(answer + 1, 8));
}

// kCensusStall is how long WaitServiceOpen waits for a count that does not
// move: channels that have not come by then are not coming.
constexpr std::chrono::seconds kCensusStall{30};

// WaitServiceOpen polls until at least want connections are open; returns
// the last count seen, which is less than want when the deadline passed or
// the count stood still for stall.
inline std::uint64_t WaitServiceOpen(std::uint16_t port, std::uint64_t want,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::steady_clock::duration stall = kCensusStall) {
  std::uint64_t seen = 0;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    if (auto n = ServiceOpen(port); n && *n != seen) {
      seen = *n;
      moved = std::chrono::steady_clock::now();
    }
    const auto now = std::chrono::steady_clock::now();
    if (seen >= want || now >= deadline || now - moved >= stall) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// SettledMemory reads pid's memory until the resident size stops moving
// (three readings 250 ms apart within 0.2 % or 64 KiB), at most for limit;
// threads still starting or exiting would otherwise blur the figure.
inline Memory SettledMemory(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Memory last = ReadMemory(pid);
  int steady = 0;
  while (steady < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Memory now = ReadMemory(pid);
    std::int64_t slack = std::max<std::int64_t>(64, last.RssKiB / 500);
    steady = (std::llabs(now.RssKiB - last.RssKiB) <= slack && now.Threads == last.Threads) ? steady + 1 : 0;
    last = now;
  }
  return last;
}

}  // namespace raziviz::bench
