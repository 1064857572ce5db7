#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bean/LocalInnerWear.h"
#include "server/ControlTestClient.h"
#include "server/PlixTestClient.h"
#include "server/ServerApp.h"

namespace raziviz::server {
namespace {

using namespace std::chrono_literals;
using testing::ControlTestClient;
using testing::PlixTestClient;

constexpr auto kWait = 20s;

std::string configWith(const std::string& routes) { return R"({"devices":{"dev":{"routes":[)" + routes + "]}}}"; }

std::string route(const std::string& key) {
  return R"({"localIp":"127.0.0.1","localPort":9,"configKey":")" + key + R"(","connectType":"TCP"})";
}

// keysOf is the configKeys of a route list, in order.
std::string keysOf(const std::string& list) {
  auto routes = bean::NewLocalInnerWear(list);
  if (!routes) return "unreadable: " + routes.error().text;
  std::string keys;
  for (const auto& r : routes.value()) keys += (keys.empty() ? "" : ",") + r->ConfigKey;
  return keys;
}

// A running app with its configuration file in a fresh directory, a control
// client registered as "dev" and a tunnel registered for key "a".
class ServerAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("rzv-server-app-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write(configWith(route("a")));
  }
  void TearDown() override {
    tunnel.reset();
    control.reset();
    app.reset();
    std::filesystem::remove_all(dir);
  }

  // The text goes to a second file that is then renamed over the real one, so a watching app sees
  // the old file or the new one, not half of it. The temporary stream is closed at the end of its
  // statement, before the rename.
  void write(const std::string& text) {
    std::ofstream(dir / "config.json.new") << text;
    std::filesystem::rename(dir / "config.json.new", dir / "config.json");
  }

  void start(std::chrono::milliseconds watch) {
    ServerAppOptions o;
    o.ConfigPath = (dir / "config.json").string();
    o.StateFile = (dir / "state").string();
    o.FreePorts = true;
    o.WatchPeriod = watch;
    auto started = ServerApp::Start(o);
    ASSERT_TRUE(started) << started.error().text;
    app = std::move(started.value());

    control = ControlTestClient::Dial(app->Control().Port());
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->Connect("dev"));
    auto first = control->Next();
    ASSERT_TRUE(first) << control->Error();
    ASSERT_EQ(keysOf(first->data()), "a");
    auto routes = bean::NewLocalInnerWear(first->data());
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes.value()[0]->ServerIp, "127.0.0.1");
    EXPECT_EQ(routes.value()[0]->ServerPort, app->Tunnel().Port());

    tunnel = PlixTestClient::Dial(app->Tunnel().Port(), app->Tunnel().CertificatePem());
    ASSERT_TRUE(tunnel);
    ASSERT_TRUE(tunnel->Register("a"));
    auto result = tunnel->AcceptMessage(&resultStream);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->metadata().success());
    ASSERT_TRUE(app->Tunnel().WaitRegistered("a", kWait));
  }

  std::string stateFile() {
    std::ifstream in(dir / "state");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir;
  std::unique_ptr<ServerApp> app;
  std::unique_ptr<ControlTestClient> control;
  std::unique_ptr<PlixTestClient> tunnel;
  // Keeps the stream that carried the registration result alive after start() returns.
  std::unique_ptr<testing::PeerStream> resultStream;
};

TEST_F(ServerAppTest, ReloadSendsNewListAndClosesTheRemovedKeysTunnel) {
  start(0ms);
  std::uint16_t oldPublic = app->Tunnel().PublicPort("a");
  ASSERT_NE(oldPublic, 0);
  EXPECT_NE(stateFile().find("public a tcp 127.0.0.1:" + std::to_string(oldPublic)), std::string::npos) << stateFile();

  write(configWith(route("b")));
  ASSERT_TRUE(app->Reload().ok());
  auto list = control->Next();
  ASSERT_TRUE(list) << control->Error();
  EXPECT_EQ(list->type(), rzv::CmdMessage::LOCAL_INNER_WEAR);
  EXPECT_EQ(keysOf(list->data()), "b");

  EXPECT_FALSE(tunnel->Accept());
  EXPECT_EQ(tunnel->EndText(), "Application error 0x0 (remote): 映射已删除");
  EXPECT_EQ(app->Tunnel().PublicPort("a"), 0);
  EXPECT_EQ(app->Tunnel().Routes().count("a"), 0u);
  EXPECT_EQ(app->Tunnel().Routes().count("b"), 1u);
  EXPECT_EQ(stateFile().find("public a "), std::string::npos) << stateFile();
}

TEST_F(ServerAppTest, BrokenFileChangesNothing) {
  start(0ms);
  const std::string before = app->Control().RouteList("dev");
  // Valid JSON, but refused because configKey "a" appears twice.
  write(R"({"devices":{"dev":{"routes":[{"configKey":"a"},{"configKey":"a"}]}}})");
  EXPECT_FALSE(app->Reload().ok());
  EXPECT_EQ(app->Control().RouteList("dev"), before);
  EXPECT_TRUE(app->Tunnel().TunnelUp("a"));

  // A later good file is applied: the device sees only that change.
  write(configWith(route("a") + "," + route("c")));
  ASSERT_TRUE(app->Reload().ok());
  auto list = control->Next();
  ASSERT_TRUE(list) << control->Error();
  EXPECT_EQ(keysOf(list->data()), "a,c");
  // "a" is in both the old and the new list, so its tunnel has to survive the reload.
  EXPECT_TRUE(app->Tunnel().TunnelUp("a"));
}

TEST_F(ServerAppTest, ChangedFileIsNoticedWithoutBeingAsked) {
  // Nothing calls Reload() here: Next() blocks until the watch picks up the change, or until the
  // client's 60-second watchdog closes the socket and the list comes back empty.
  start(50ms);
  write(configWith(route("a") + "," + route("d")));
  auto list = control->Next();
  ASSERT_TRUE(list) << control->Error();
  EXPECT_EQ(keysOf(list->data()), "a,d");
}

}  // namespace
}  // namespace raziviz::server
