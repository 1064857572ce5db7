// The real window under X: the raziviz program is started against the
// scripted control server and driven with xdotool like a user would.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScriptedControlServer.h"
#include "support/WaitFor.h"
#include "ui/ChildProcess.h"
#include "ui/XWindowClose.h"

namespace raziviz {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::ScriptedControlServer;
using testing::WaitFor;

constexpr auto kDeadline = 30s;
// Points inside the entry and the button, relative to the window.
constexpr int kEntryX = 350, kEntryY = 17;
constexpr int kButtonX = 350, kButtonY = 51;
constexpr int kListTop = 72;

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

// run runs a helper program to its end; its standard output, or nothing
// when it failed.
std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& display) {
  auto p = ChildProcess::Start(argv, {{"DISPLAY", display}});
  if (!p) return std::nullopt;
  auto status = p->WaitExit(kDeadline);
  if (status != 0) return std::nullopt;
  return p->Stdout();
}

// XDisplay is the X display for the test: the one given in DISPLAY, or an
// Xvfb of our own.
class XDisplay {
 public:
  ~XDisplay() {
    // SIGTERM lets Xvfb remove its socket and lock file, so the display
    // number is free for the next run.
    if (server_) {
      server_->Signal(SIGTERM);
      server_->WaitExit(kDeadline);
    }
  }

  // Open returns the display name, empty when there is none (why in skip).
  std::string Open(std::string* skip) {
    if (const char* d = std::getenv("DISPLAY"); d != nullptr && *d != '\0') return d;
    std::string xvfb = findProgram("Xvfb");
    if (xvfb.empty()) {
      *skip = "no DISPLAY and no Xvfb installed";
      return "";
    }
    for (int n = 90; n < 100; ++n) {
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
      std::string name = ":" + std::to_string(n);
      server_ = ChildProcess::Start({xvfb, name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {});
      if (server_ && WaitFor([&] { return std::filesystem::exists(socket); }, kDeadline)) return name;
      server_.reset();
    }
    *skip = "could not start Xvfb";
    return "";
  }

 private:
  std::unique_ptr<ChildProcess> server_;  // killed by PID when the test ends
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    xdotool_ = findProgram("xdotool");
    if (xdotool_.empty() || findProgram("import").empty() || findProgram("convert").empty()) {
      skip = "xdotool or imagemagick is not installed";
    } else {
      display_ = displayOwner_.Open(&skip);
    }
    if (display_.empty()) {
      if (const char* required = std::getenv("RAZIVIZ_REQUIRE_DISPLAY"); required && *required == '1') {
        FAIL() << "a display is required here (RAZIVIZ_REQUIRE_DISPLAY=1): " << skip;
      }
      GTEST_SKIP() << "window test skipped: " << skip;
    }
  }

  bool xdo(const std::vector<std::string>& args) {
    std::vector<std::string> argv{xdotool_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, display_).has_value();
  }

  bool clickAt(int x, int y) {
    return xdo({"mousemove", "--window", std::to_string(window_), std::to_string(x), std::to_string(y)}) &&
           xdo({"click", "1"});
  }

  // findWindow waits until the program has mapped its window.
  bool findWindow(pid_t pid) {
    return WaitFor(
        [&] {
          auto out = run({xdotool_, "search", "--onlyvisible", "--pid", std::to_string(pid)}, display_);
          if (!out || out->empty()) return false;
          window_ = std::stoul(*out);
          return true;
        },
        kDeadline);
  }

  // drawn tells whether the window shows its widgets yet: the button strip
  // is light once a frame is drawn, black before. Input sent earlier would
  // reach ImGui merged into its first frame.
  bool drawn() {
    std::string path = std::string(RAZIVIZ_WINDOW_SHOT) + ".first.png";
    if (!run({findProgram("import"), "-window", std::to_string(window_), path}, display_)) return false;
    auto mean = run({findProgram("convert"), path, "-crop", "600x16+50+43", "-colorspace", "Gray",
                     "-format", "%[fx:mean]", "info:"},
                    display_);
    if (!mean) return false;
    char* end = nullptr;
    double value = std::strtod(mean->c_str(), &end);
    return end != mean->c_str() && value > 0.4;
  }

  // screenshotWithTextAt saves the window and tells whether the strip of
  // the list at y..y+20 holds dark pixels, i.e. drawn text.
  bool screenshotWithTextAt(const std::string& path, int y) {
    if (!run({findProgram("import"), "-window", std::to_string(window_), path}, display_)) return false;
    auto minimum = run({findProgram("convert"), path, "-crop", "680x20+10+" + std::to_string(y),
                        "-colorspace", "Gray", "-format", "%[fx:minima]", "info:"},
                       display_);
    if (!minimum) return false;
    char* end = nullptr;
    double value = std::strtod(minimum->c_str(), &end);
    return end != minimum->c_str() && value < 0.3;
  }

  XDisplay displayOwner_;
  std::string display_;
  std::string xdotool_;
  unsigned long window_ = 0;
};

TEST_F(WindowTest, ConnectDisconnectAndCloseLikeAUser) {
  ScriptedControlServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  auto app = ChildProcess::Start({RAZIVIZ_PROGRAM_PATH}, {{"DISPLAY", display_},
                                                          {"RAZIVIZ_CONTROL_HOST", "127.0.0.1"},
                                                          {"RAZIVIZ_CONTROL_PORT", std::to_string(server.Port())}});
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(findWindow(app->Pid())) << app->Stderr();
  ASSERT_TRUE(WaitFor([&] { return drawn(); }, kDeadline));
  // The font was chosen before the window was built; its path is logged.
  EXPECT_NE(app->Stderr().find(".tt"), std::string::npos) << app->Stderr();

  // Type the device ID into the entry, press the button.
  ASSERT_TRUE(clickAt(kEntryX, kEntryY));
  ASSERT_TRUE(xdo({"type", "--delay", "30", "dev-ui-42"}));
  ASSERT_TRUE(clickAt(kButtonX, kButtonY));
  ASSERT_TRUE(server.WaitForMessages(1, kDeadline)) << app->Stderr();
  auto connect = server.Messages()[0].message;
  EXPECT_EQ(connect.type(), rzv::CmdMessage::CONNECT);
  EXPECT_EQ(connect.key(), "dev-ui-42");

  // A few log lines, one of them several lines high, then a look at them.
  ASSERT_TRUE(server.Send(ScriptedControlServer::Message(rzv::CmdMessage::TIPS, "欢迎使用映射服务")));
  ASSERT_TRUE(server.Send(ScriptedControlServer::Message(
      rzv::CmdMessage::TIPS, "隧道状态\n┌──────┬──────┐\n│ web  │ 在线 │\n└──────┴──────┘")));
  ASSERT_TRUE(server.Send(ScriptedControlServer::Message(rzv::CmdMessage::TIPS, "检查本地映射配置 ok")));
  ASSERT_TRUE(server.WaitForMessages(4, kDeadline));
  ASSERT_TRUE(app->WaitForStderr("检查本地映射配置 ok", kDeadline));
  // The list starts at y 72 (entry and button, 30 high, 6 apart); the third
  // row comes after a one-line row (24) and a four-line row (96).
  EXPECT_TRUE(WaitFor([&] { return screenshotWithTextAt(RAZIVIZ_WINDOW_SHOT, kListTop + 24 + 96 + 2); },
                      kDeadline))
      << "third log row not drawn where expected; see " << RAZIVIZ_WINDOW_SHOT;

  // The button now disconnects: the control connection closes.
  ASSERT_TRUE(clickAt(kButtonX, kButtonY));
  ASSERT_TRUE(server.WaitForEnded(0, kDeadline)) << app->Stderr();

  // Connect again with the same text, then close the window while connected:
  // exit status 0, and nothing is sent to the server first.
  ASSERT_TRUE(clickAt(kButtonX, kButtonY));
  ASSERT_TRUE(server.WaitForConnections(2, kDeadline));
  ASSERT_TRUE(server.WaitForMessages(5, kDeadline));
  EXPECT_EQ(server.MessagesOn(1).at(0).key(), "dev-ui-42");
  ASSERT_TRUE(testing::SendWindowClose(display_, window_));
  EXPECT_EQ(app->WaitExit(kDeadline), 0) << app->Stderr();
  // In sanitizer builds the program is instrumented too: no reports.
  EXPECT_EQ(app->Stderr().find("Sanitizer"), std::string::npos) << app->Stderr();
  EXPECT_EQ(app->Stderr().find("runtime error"), std::string::npos) << app->Stderr();
  EXPECT_TRUE(server.WaitForEnded(1, kDeadline));
  EXPECT_EQ(server.Messages().size(), 5u);
}

}  // namespace
}  // namespace raziviz
