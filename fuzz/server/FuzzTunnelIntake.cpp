// What a hostile or broken client sends on its tunnel streams, fed straight
// into a Tunnel of a running reference server: decoding, REGISTER handling
// (known and unknown keys), the channel messages and the end of a stream.
// The tunnel's connection is a link without streams, so nothing reaches the
// network; the server's own listener is bound to loopback and sees no
// traffic. Besides the sanitizers: nothing of a connection outlives it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Protol/FuzzStream.h"
#include "server/PublicRoute.h"
#include "server/Tunnel.h"
#include "server/TunnelLink.h"
#include "server/TunnelServer.h"

using raziviz::fuzz::Check;

namespace {

using raziviz::Error;
using raziviz::Result;
namespace server = raziviz::server;

// FuzzLink is a connection that allows no streams: every answer the tunnel
// tries to send fails at once, as on a connection the client has ended.
class FuzzLink final : public server::TunnelLink {
 public:
  Result<std::shared_ptr<raziviz::quic::Stream>> AcceptStream() override { return Error{"no streams in a fuzz run"}; }
  Result<std::shared_ptr<raziviz::quic::Stream>> OpenStream() override { return Error{"no streams in a fuzz run"}; }
  void Close(std::uint64_t /*code*/, const std::string& /*reason*/) override { ended_ = true; }
  bool Ended() const override { return ended_; }

 private:
  bool ended_ = false;
};

server::TunnelServer& Server() {
  static std::unique_ptr<server::TunnelServer> s = [] {
    server::TunnelServerOptions options;
    options.Host = "127.0.0.1";
    auto started = server::TunnelServer::Start(options);
    if (!started) __builtin_trap();
    auto made = std::move(started.value());
    // Key "k" has a route; REGISTER for it opens its public listener (on
    // loopback, once), for any other key it is refused.
    server::PublicRoute route;
    route.Host = "127.0.0.1";
    route.Port = 0;
    route.Transport = server::PublicTransport::Tcp;
    made->SetRoute("k", route);
    return made;
  }();
  return *s;
}

}  // namespace

// The first byte says how the stream arrives: its low 7 bits are the most one
// read returns (0: everything at once), its top bit whether the client or the
// server opened the stream. The rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  server::TunnelServer& s = Server();
  auto tunnel = std::make_shared<server::Tunnel>(s, std::make_unique<FuzzLink>(), "#fuzz");
  raziviz::testing::MemorySource source = raziviz::fuzz::PiecedSource(data, size);
  auto opener = (data[0] & 0x80) != 0 ? server::Tunnel::Opener::Server : server::Tunnel::Opener::Client;
  tunnel->ReadFrames(source, opener, "fuzz stream");
  tunnel->EndChannels();

  // Whatever the client sent, nothing of the connection is left behind.
  Check(tunnel->ChannelIds().empty());
  Check(!s.TunnelUp("k") || s.CurrentTunnel("k") != tunnel);
  return 0;
}
