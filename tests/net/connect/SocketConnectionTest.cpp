#include "net/SocketConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/SocketHeaders.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"

namespace raziviz::net {
namespace {

bool setSendBuffer(platform::NativeSocket s, int bytes) {
#ifdef _WIN32
  return setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                    sizeof bytes) == 0;
#else
  return setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
#endif
}

// A write that must not wait takes what the socket has room for (nothing on
// Windows, which has no such write); the next
// write, which carries the same buffers again from the first not out whole,
// goes on where it stopped. The peer reads nothing at first and the
// sending socket's buffer is small, so three 1 MiB buffers cannot go out at
// once: each byte must still arrive exactly once, in order.
TEST(SocketConnection, AWriteThatMustNotWaitLeavesTheRestToTheNextWrite) {
  auto listener = platform::TcpListener::Listen("127.0.0.1", "0");
  ASSERT_TRUE(listener);
  auto dialed = platform::TcpSocket::Dial("127.0.0.1", std::to_string(listener.value()->Port()));
  ASSERT_TRUE(dialed);
  auto accepted = listener.value()->Accept();
  ASSERT_TRUE(accepted);
  std::unique_ptr<platform::TcpSocket> peer = std::move(accepted.value());
  const int small = 16 * 1024;
  ASSERT_TRUE(setSendBuffer(dialed.value()->Handle(), small));
  auto conn = std::make_shared<SocketConnection>(std::move(dialed.value()));

  constexpr std::size_t kBuffer = 1024 * 1024;
  std::vector<std::vector<std::uint8_t>> data(3, std::vector<std::uint8_t>(kBuffer));
  for (std::size_t b = 0; b < data.size(); ++b) {
    for (std::size_t i = 0; i < kBuffer; ++i) data[b][i] = static_cast<std::uint8_t>((b * kBuffer + i) * 7 % 253);
  }
  std::vector<std::span<const std::uint8_t>> bufs(data.begin(), data.end());
  const std::size_t whole = conn->TryWriteEach(bufs);
  ASSERT_LT(whole, bufs.size()) << "the socket took 3 MiB at once";
  // Nothing more goes out without waiting until the rest of the buffer
  // begun has gone with a write that may wait.
  EXPECT_EQ(conn->TryWriteEach(std::span(bufs).subspan(whole)), 0u);

  auto reader = std::async(std::launch::async, [&peer] {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (got.size() < 3 * kBuffer) {
      platform::IoResult r = peer->Read(buf);
      if (!r.ok()) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    }
    return got;
  });
  std::size_t failed = 0;
  ASSERT_TRUE(conn->WriteEach(std::span(bufs).subspan(whole), failed));
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::vector<std::uint8_t> got = reader.get();
  ASSERT_EQ(got.size(), 3 * kBuffer);
  for (std::size_t b = 0; b < data.size(); ++b) {
    ASSERT_TRUE(std::equal(data[b].begin(), data[b].end(), got.begin() + static_cast<std::ptrdiff_t>(b * kBuffer)))
        << "buffer " << b << " differs";
  }
  conn->Close();
}

}  // namespace
}  // namespace raziviz::net
