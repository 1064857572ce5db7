// raziviz-cli after the events a laptop or a server room puts it through:
// the process stopped (SIGSTOP/SIGCONT, as sleep or a paused VM does it)
// longer than the idle timeout with transfers in flight, while the tunnel
// server forgets its connections silently. The servers' idle timeout is a
// few seconds (the client takes the smaller of its 20 s and the server's),
// so a short freeze takes the same path as a long one. Linux only: the
// freeze is a signal to the child's pid.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/EchoServices.h"
#include "net/handler/LocalServices.h"
#include "net/plix/TunnelWorld.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#include "server/TunnelServerProbe.h"
#include "support/ProgramUnderTest.h"
#include "ui/ChildProcess.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = 30s;
constexpr auto kServerIdle = 3000ms;
// The supervisor checks every 10 s; a handshake on loopback takes
// milliseconds, a loaded machine's scheduler a little more.
constexpr auto kSupervisorPeriod = 10s;
constexpr auto kHandshakeAllowance = 5s;

// BulkUser is a remote user that pushes data through a route and reads the
// echo, on two threads of its own, until the connection ends (or a bound of
// 1 GiB each way). The destructor closes the socket and joins both.
class BulkUser {
 public:
  explicit BulkUser(std::shared_ptr<platform::TcpSocket> s) : socket_(std::move(s)) {
    writer_ = std::thread([this] {
      std::vector<std::uint8_t> chunk(64 * 1024, 'b');
      for (int i = 0; i < 16384; ++i) {
        if (!socket_->Write(chunk).ok()) return;
      }
    });
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> buf(64 * 1024);
      for (;;) {
        auto r = socket_->Read(buf);
        if (!r.ok()) {
          ended_.store(true);
          return;
        }
        echoed_.fetch_add(r.n);
      }
    });
  }
  ~BulkUser() {
    socket_->Close();
    writer_.join();
    reader_.join();
  }
  std::uint64_t Echoed() const { return echoed_.load(); }
  bool Ended() const { return ended_.load(); }

 private:
  std::shared_ptr<platform::TcpSocket> socket_;
  std::atomic<std::uint64_t> echoed_{0};
  std::atomic<bool> ended_{false};
  std::thread writer_;
  std::thread reader_;
};

// unusualLines is every line of log that is not one of those a tunnel's
// loss and return bring: the idle text, the reconnection line, the
// registration line, a remote user's end, and the status table.
std::string unusualLines(const std::string& log) {
  static const char* const usual[] = {
      "timeout: no recent network activity", "正在重新连接", "注册成功：", "远端用户已断开：", "+", "|"};
  std::istringstream in(log);
  std::string line, unusual;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool known = line.empty();
    for (const char* u : usual) known = known || line.starts_with(u);
    if (!known) unusual += line + "\n";
  }
  return unusual;
}

class CliRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::UnderWine()) GTEST_SKIP() << "a freeze is a POSIX signal to the child";
    server::TunnelServerOptions options;
    options.IdleTimeout = kServerIdle;
    tunnel_ = tunneltest::StartTunnelServer(options, probe_);
    ASSERT_TRUE(tunnel_);
    control_ = tunneltest::StartControlServer();
    ASSERT_TRUE(control_);
  }

  // startCli gives device one TCP route per key, all to the echo service,
  // starts the program and waits until every key is registered.
  std::unique_ptr<testing::ChildProcess> startCli(const std::string& device, const std::vector<std::string>& keys) {
    std::vector<bean::LocalInnerWear> routes;
    for (const auto& key : keys) {
      tunnel_->SetRoute(key, server::PublicRoute{});
      routes.push_back(*tunneltest::Route(*tunnel_, key, echo_.Port()));
    }
    control_->SetRoutes(device, routes);
    auto cli = testing::ChildProcess::Start(
        {testing::ProgramUnderTest("RAZIVIZ_TEST_CLI", RAZIVIZ_CLI_PATH), "--device-id", device},
        {{"RAZIVIZ_CONTROL_HOST", "127.0.0.1"}, {"RAZIVIZ_CONTROL_PORT", std::to_string(control_->Port())}});
    if (!cli) {
      ADD_FAILURE() << "raziviz-cli did not start";
      return nullptr;
    }
    for (const auto& key : keys) {
      if (!tunnel_->WaitRegistered(key, kWait)) {
        ADD_FAILURE() << "route " << key << " never registered\n" << cli->Stdout() << cli->Stderr();
        return nullptr;
      }
    }
    return cli;
  }

  // startBulk starts a bulk transfer through each key and waits until each
  // has carried a few windows' worth both ways.
  std::vector<std::unique_ptr<BulkUser>> startBulk(const std::vector<std::string>& keys) {
    std::vector<std::unique_ptr<BulkUser>> users;
    for (const auto& key : keys) {
      auto user = tunneltest::RemoteUser(*tunnel_, key);
      if (!user) return {};
      users.push_back(std::make_unique<BulkUser>(user));
    }
    bool flowing = raziviz::testing::WaitFor(
        [&] {
          for (auto& u : users) {
            if (u->Echoed() < 4 * 1024 * 1024) return false;
          }
          return true;
        },
        kWait);
    if (!flowing) {
      ADD_FAILURE() << "the transfers never got going";
      return {};
    }
    return users;
  }

  // allEnd is true when every user's transfer has ended within the wait.
  static bool allEnd(const std::vector<std::unique_ptr<BulkUser>>& users) {
    return raziviz::testing::WaitFor(
        [&] {
          for (auto& u : users) {
            if (!u->Ended()) return false;
          }
          return true;
        },
        kWait);
  }

  // relays is true when a new remote user of key gets its bytes back.
  bool relays(const std::string& key) {
    auto user = tunneltest::RemoteUser(*tunnel_, key);
    if (!user) return false;
    const std::string text = "after the freeze " + key;
    if (!user->Write(tunneltest::Bytes(text)).ok()) return false;
    return tunneltest::ReadExactly(*user, text.size(), user.get(), 10s) == text;
  }

  tunneltest::TcpEcho echo_;
  std::shared_ptr<server::TunnelServerProbe> probe_ = std::make_shared<server::TunnelServerProbe>();
  std::unique_ptr<server::TunnelServer> tunnel_;
  std::unique_ptr<server::ControlServer> control_;
};

// Every tunnel carries a bulk transfer when the process stops; it stays
// stopped until the server has forgotten every tunnel (silently: no close,
// no reset reaches the client). After SIGCONT each tunnel's end is noticed
// at once (its idle timeout passed during the freeze, whatever packets
// were waiting in the socket), every tunnel is registered again within the
// supervisor's period, new users are relayed, and the cut transfers end.
TEST_F(CliRecoveryTest, FrozenProcessComesBackOnEveryTunnel) {
  const std::vector<std::string> keys = {"bulk-a", "bulk-b"};
  auto cli = startCli("frozen", keys);
  ASSERT_NE(cli, nullptr);
  auto users = startBulk(keys);
  ASSERT_FALSE(users.empty());

  cli->Signal(SIGSTOP);
  for (const auto& key : keys) {
    EXPECT_TRUE(tunnel_->WaitTunnelDown(key, kWait)) << key;
  }
  const std::size_t timeoutsBefore = tunneltest::Count(cli->Stdout(), "timeout: no recent network activity");
  const std::size_t logBefore = cli->Stdout().size();
  cli->Signal(SIGCONT);
  const Clock::time_point resumed = Clock::now();

  // Noticed at once: each tunnel reports the idle text within the idle
  // timeout of the resume (before, the stale packets waiting in the socket
  // restarted the timer and their round-trip samples, the length of the
  // freeze, stretched it to many times the timeout).
  ASSERT_TRUE(cli->WaitForStdout("timeout: no recent network activity", kWait));
  EXPECT_TRUE(raziviz::testing::WaitFor(
      [&] {
        return tunneltest::Count(cli->Stdout(), "timeout: no recent network activity") >= timeoutsBefore + keys.size();
      },
      kWait))
      << cli->Stdout();
  const auto noticed = Clock::now() - resumed;
  EXPECT_LE(noticed, kServerIdle) << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count() << " ms\n"
                                  << cli->Stdout() << cli->Stderr();

  for (const auto& key : keys) {
    ASSERT_TRUE(probe_->WaitRecord(
        key, [](const server::TunnelRecord& r) { return r.Registered >= 2; }, kWait))
        << key << "\n"
        << cli->Stdout();
  }
  const auto back = Clock::now() - resumed;
  EXPECT_LE(back, kServerIdle + kSupervisorPeriod + kHandshakeAllowance)
      << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
  for (const auto& key : keys) EXPECT_TRUE(relays(key)) << key;
  // The transfers cut by the freeze end on the remote side too.
  EXPECT_TRUE(allEnd(users));
  EXPECT_EQ(unusualLines(cli->Stdout().substr(logBefore)), "") << cli->Stdout();
  cli->Signal(SIGINT);
  EXPECT_EQ(cli->WaitExit(kWait), 0);
}

// A server that loses its connections' state (one tunnel's, or every
// one's as in a crash and restart) sends nothing: no close, no stateless
// reset, and the client's packets go unanswered while transfers run. Each
// forgotten tunnel reports the idle text within the idle timeout of the
// loss, is registered again within the supervisor's period after that and
// relays; a tunnel the server kept is left alone.
TEST_F(CliRecoveryTest, TunnelsTheServerForgotComeBack) {
  struct Case {
    const char* name;
    bool all;  // ForgetAll (a restart) rather than Forget of the first key
  } cases[] = {
      {"one tunnel forgotten", false},
      {"server restarted", true},
  };
  int device = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++device);
    const std::vector<std::string> keys = {"lost-" + n, "kept-" + n};
    auto cli = startCli("forgotten-" + n, keys);
    ASSERT_NE(cli, nullptr);
    auto users = startBulk(keys);
    ASSERT_FALSE(users.empty());
    const std::size_t logBefore = cli->Stdout().size();

    const Clock::time_point lost = Clock::now();
    if (c.all) {
      EXPECT_EQ(tunnel_->ForgetAll(), keys.size());
    } else {
      ASSERT_TRUE(tunnel_->Forget(keys[0]).ok());
    }
    const std::size_t forgotten = c.all ? keys.size() : 1;
    ASSERT_TRUE(raziviz::testing::WaitFor(
        [&] {
          return tunneltest::Count(cli->Stdout().substr(logBefore), "timeout: no recent network activity") >= forgotten;
        },
        kWait))
        << cli->Stdout();
    const auto noticed = Clock::now() - lost;
    // The idle timeout, and the round trip of the probes' allowance.
    EXPECT_LE(noticed, kServerIdle + 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(noticed).count()
                                         << " ms";
    for (std::size_t i = 0; i < forgotten; ++i) {
      ASSERT_TRUE(probe_->WaitRecord(
          keys[i], [](const server::TunnelRecord& r) { return r.Registered >= 2; }, kWait))
          << keys[i] << "\n"
          << cli->Stdout();
    }
    const auto back = Clock::now() - lost;
    EXPECT_LE(back, kServerIdle + kSupervisorPeriod + kHandshakeAllowance)
        << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
    for (const auto& key : keys) EXPECT_TRUE(relays(key)) << key;
    if (!c.all) {
      EXPECT_EQ(probe_->Record(keys[1]).Registered, 1) << "the kept tunnel was registered again";
      EXPECT_FALSE(users[1]->Ended()) << "the kept tunnel's transfer was cut";
      users.pop_back();
    }
    EXPECT_TRUE(allEnd(users));
    EXPECT_EQ(unusualLines(cli->Stdout().substr(logBefore)), "") << cli->Stdout();
    users.clear();
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->WaitExit(kWait), 0);
  }
}

}  // namespace
}  // namespace raziviz
