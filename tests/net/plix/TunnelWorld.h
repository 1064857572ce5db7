#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bean/LocalInnerWear.h"
#include "net/handler/ChannelTable.h"
#include "net/handler/TunnelPeer.h"
#include "net/plix/RouterTable.h"
#include "net/plix/TunnelSupervisor.h"
#include "platform/TcpSocket.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#include "server/TunnelServerProbe.h"
#include "support/WaitFor.h"

// A reference tunnel server on loopback serving the test certificate, and
// what a test needs around it: route records pointing at it, remote users,
// and the checks that nothing of the client's tunnels is left at the end.
namespace raziviz::tunneltest {

// StartTunnelServer starts one with options (idle timeout, port, ...) and
// the test certificate; with a probe, one that tells the probe what it sees.
inline std::unique_ptr<server::TunnelServer> StartTunnelServer(
    server::TunnelServerOptions options = {}, const std::shared_ptr<server::TunnelServerProbe>& probe = nullptr) {
  options.CertPem = TrustTestCertificate().CertPem;
  options.KeyPem = TrustTestCertificate().KeyPem;
  // "c1", "c2", ... on every tunnel: ids collide across tunnels.
  options.ChannelIds = server::SequenceChannelIds();
  auto started = probe ? server::TunnelServerProbe::Start(probe, std::move(options))
                       : server::TunnelServer::Start(std::move(options));
  if (!started) {
    ADD_FAILURE() << "tunnel server: " << started.error().text;
    return nullptr;
  }
  return std::move(started.value());
}

// StartControlServer starts a reference control server on a loopback port of
// its own.
inline std::unique_ptr<server::ControlServer> StartControlServer() {
  server::ControlServerOptions options;
  options.Port = 0;
  auto started = server::ControlServer::Start(options);
  if (!started) {
    ADD_FAILURE() << "control server: " << started.error().text;
    return nullptr;
  }
  return std::move(started.value());
}

// LoopbackServersTest is the base of the cases that each run a reference
// tunnel server and control server of their own on loopback.
class LoopbackServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel_ = StartTunnelServer({}, probe_);
    ASSERT_TRUE(tunnel_);
    control_ = StartControlServer();
    ASSERT_TRUE(control_);
  }

  // probe_ watches and drives tunnel_.
  std::shared_ptr<server::TunnelServerProbe> probe_ = std::make_shared<server::TunnelServerProbe>();
  std::unique_ptr<server::TunnelServer> tunnel_;
  std::unique_ptr<server::ControlServer> control_;
};

// Route is a route record served by server, relaying to a local service.
inline std::shared_ptr<bean::LocalInnerWear> Route(const server::TunnelServer& server, const std::string& key,
                                                   std::int64_t localPort, const std::string& connectType = "TCP") {
  auto r = std::make_shared<bean::LocalInnerWear>();
  r->ServerIp = "127.0.0.1";
  r->ServerPort = server.Port();
  r->LocalIp = "127.0.0.1";
  r->LocalPort = localPort;
  r->ConfigKey = key;
  r->ConnectType = connectType;
  return r;
}

// RemoteUser connects to the public TCP port of key.
inline std::shared_ptr<platform::TcpSocket> RemoteUser(const server::TunnelServer& server, const std::string& key) {
  auto s = platform::TcpSocket::Dial("127.0.0.1", std::to_string(server.PublicPort(key)));
  if (!s) {
    ADD_FAILURE() << s.error().text;
    return nullptr;
  }
  return std::shared_ptr<platform::TcpSocket>(std::move(s.value()));
}

// Tables is every status table passed to the sink so far.
inline std::vector<std::string> Tables(const LastingSink& sink) {
  std::vector<std::string> tables;
  for (const auto& line : sink.Lines()) {
    if (line.starts_with("\r\n+")) tables.push_back(line);
  }
  return tables;
}

// Count is how often part occurs in text.
inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

inline bool HasLine(const LastingSink& sink, const std::string& line) {
  return testing::WaitFor([&] {
    for (const auto& l : sink.Lines()) {
      if (l == line) return true;
    }
    return false;
  });
}

// ExpectAllStopped stops every tunnel and checks that nothing of them is
// left once CloseTunnel has returned: maps, supervisors, channels. No
// waiting: a thread still running then could still call the test's sink.
inline void ExpectAllStopped() {
  net::plix::CloseTunnel();
  EXPECT_EQ(net::plix::RunningSupervisors(), 0) << "supervisor still running";
  EXPECT_EQ(net::handler::ChannelTable().Size(), 0u) << "channels left";
  EXPECT_EQ(net::plix::TunnelClients().Size(), 0u);
  EXPECT_EQ(net::plix::ActiveRoutes().Size(), 0u);
  EXPECT_EQ(net::plix::RouteTable().Size(), 0u);
  net::plix::SetSupervisorPeriod(std::chrono::seconds(10));
}

}  // namespace raziviz::tunneltest
