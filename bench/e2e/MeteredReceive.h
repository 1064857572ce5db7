#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/Fd.h"
#include "e2e/RateMeter.h"
#include "platform/Result.h"

// The receiving side of the benchmark programs' rate measurements.
namespace raziviz::bench {

// ReceiveLine reads one line, without its '\n', of at most max bytes; the end
// of input or a failed receive ends it early (the caller checks the text).
inline std::string ReceiveLine(int fd, std::size_t max = 200) {
  std::string line;
  char c = 0;
  while (line.size() < max) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// MeterReceive feeds what arrives on fd into meter until the meter is done.
// It fails when the road ends first, a receive fails, or deadline passes.
inline Status MeterReceive(int fd, RateMeter& meter, RateMeter::Clock::time_point deadline, std::size_t bufferBytes) {
  std::vector<std::uint8_t> buf(bufferBytes);
  while (!meter.Done()) {
    if (RateMeter::Clock::now() >= deadline) return Error{"deadline passed while receiving"};
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return Error{"the road ended before the window closed"};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{ErrnoText("recv")};
    }
    meter.Feed(static_cast<std::uint64_t>(n), RateMeter::Clock::now());
  }
  return Status::Ok();
}

}  // namespace raziviz::bench
