// What a hostile or broken client sends on a control connection, fed
// straight into a ControlSession of a running reference control server:
// decoding, the CONNECT rule, TIPS answers and the end of the connection.
// The session's socket is never connected, so nothing reaches the network;
// the server's own listener is bound to loopback and sees no traffic.
// Besides the sanitizers: the server's books stay bounded.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Protol/FuzzStream.h"
#include "platform/TcpSocket.h"
#include "server/ControlServer.h"
#include "server/ControlSession.h"

using raziviz::fuzz::Check;

namespace {

namespace server = raziviz::server;

server::ControlServer& Server() {
  static std::unique_ptr<server::ControlServer> s = [] {
    server::ControlServerOptions options;
    options.Host = "127.0.0.1";
    options.Port = 0;
    auto started = server::ControlServer::Start(options);
    if (!started) __builtin_trap();
    auto made = std::move(started.value());
    // Device "d" has routes, so its CONNECT queues a route list.
    made->SetRoutes("d", "[]");
    return made;
  }();
  return *s;
}

}  // namespace

// The first byte's low 7 bits are the most one read returns (0: everything
// at once); the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  server::ControlServer& s = Server();
  // A socket that was never connected: the session's writes fail, its close
  // is harmless.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) __builtin_trap();
  auto session = s.Adopt(raziviz::platform::TcpSocket::Adopt(fd), "#fuzz");
  if (!session) __builtin_trap();
  raziviz::testing::MemorySource source = raziviz::fuzz::PiecedSource(data, size);
  session->Read(source);

  std::optional<std::string> device = session->Device();
  if (device) {
    server::DeviceRecord d = s.Device(*device);
    Check(d.Connections == 0);
    Check(d.Reports.size() <= d.Reports.Capacity());
    Check(d.TipsAnswers.size() <= d.TipsAnswers.Capacity());
  }
  Check(s.Devices().size() <= s.Options().MaxDeviceRecords);
  return 0;
}
