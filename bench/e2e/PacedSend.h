#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>

#include "e2e/Fd.h"
#include "platform/Result.h"

namespace raziviz::bench {

// kPacedWrite is the size of each write of a paced sender: what an
// application that produces data at a steady rate hands its socket at once.
inline constexpr std::size_t kPacedWrite = 16 * 1024;

// PacedSend writes bytes (pattern over and over) to the blocking socket fd
// at bytesPerSecond, in writes of kPacedWrite: each write leaves when the
// bytes before it are due, so a late wake-up is made up by the next writes
// and the average rate holds. Fails on a socket error or once deadline
// passes.
inline Status PacedSend(int fd, std::span<const std::uint8_t> pattern, std::uint64_t bytes,
                        std::uint64_t bytesPerSecond, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const std::size_t chunk = std::min(kPacedWrite, pattern.size());
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto due =
        t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(sent) * 1e9 / bytesPerSecond));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    if (Clock::now() >= deadline) return Error{"deadline passed while sending"};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, bytes - sent));
    if (Status s = WriteAll(fd, pattern.first(n)); !s) return s;
    sent += n;
  }
  return Status::Ok();
}

}  // namespace raziviz::bench
