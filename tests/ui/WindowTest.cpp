// The real window under X: the raziviz program is started against the
// scripted control server and driven with xdotool like a user would.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/plix/TunnelWorld.h"
#include "server/ControlServer.h"
#include "server/TunnelServer.h"
#include "support/ProgramUnderTest.h"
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

// windowShot is where the screenshots go.
std::string windowShot() { return testing::ProgramUnderTest("RAZIVIZ_TEST_WINDOW_SHOT", RAZIVIZ_WINDOW_SHOT); }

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
      // Large enough for the window at scale 2.
      server_ = ChildProcess::Start({xvfb, name, "-screen", "0", "1600x1600x24", "-nolisten", "tcp", "-noreset"}, {});
      if (server_ && WaitFor([&] { return std::filesystem::exists(socket); }, kDeadline)) return name;
      server_.reset();
    }
    *skip = "could not start Xvfb";
    return "";
  }

 private:
  std::unique_ptr<ChildProcess> server_;  // killed by PID when the test ends
};

// GrayImage is a screenshot in 8-bit gray, read from a binary PGM file.
struct GrayImage {
  int Width = 0;
  int Height = 0;
  std::vector<unsigned char> Pixels;

  bool Dark(int x, int y) const { return Pixels[static_cast<std::size_t>(y) * Width + x] < 128; }

  static std::optional<GrayImage> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    GrayImage image;
    in >> magic >> image.Width >> image.Height >> maxValue;
    in.get();
    if (!in || magic != "P5" || maxValue != 255 || image.Width <= 0 || image.Height <= 0) return std::nullopt;
    image.Pixels.resize(static_cast<std::size_t>(image.Width) * image.Height);
    in.read(reinterpret_cast<char*>(image.Pixels.data()), static_cast<std::streamsize>(image.Pixels.size()));
    if (!in) return std::nullopt;
    return image;
  }
};

// TableStrokes are the x positions of a drawn text table's vertical
// strokes, one list per text line of the table, top to bottom.
struct TableStrokes {
  std::vector<std::vector<int>> Lines;
  std::vector<bool> Border;  // per line: a border line ("+---+") or not
};

// findTable looks at the text lines (line pixels high, from top) of image
// for a table: in its border lines the strokes are the x of the "+"
// crossings (columns with a vertical run of dark pixels, which the dashes
// lack); in the lines between, the "|" (thin tall marks with blank columns
// on both sides: the table puts a space each side of every "|").
TableStrokes findTable(const GrayImage& image, int top, int bottom, int line, int left, int right) {
  const auto columnRun = [&](int x, int y0, int y1) {
    int best = 0, run = 0;
    for (int y = y0; y < y1; ++y) {
      run = image.Dark(x, y) ? run + 1 : 0;
      best = std::max(best, run);
    }
    return best;
  };
  const auto blank = [&](int x, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      if (image.Dark(x, y)) return false;
    }
    return true;
  };
  TableStrokes table;
  int borders = 0;
  for (int y0 = top; y0 + line <= bottom && borders < 3; y0 += line) {
    const int y1 = y0 + line;
    // A border line ("+-----+") has ink in a thin horizontal strip: in
    // most inked columns one run at most a few pixels tall. Text has taller
    // or broken columns nearly everywhere.
    int inked = 0, thin = 0;
    for (int x = left; x < right; ++x) {
      int first = -1, last = -1, count = 0;
      for (int y = y0; y < y1; ++y) {
        if (!image.Dark(x, y)) continue;
        if (first < 0) first = y;
        last = y;
        ++count;
      }
      if (count == 0) continue;
      ++inked;
      if (last - first + 1 == count && count <= std::max(2, line / 12)) ++thin;
    }
    const bool border = inked >= line && thin * 10 >= inked * 6;
    if (!border && borders == 0) continue;
    borders += border ? 1 : 0;
    std::vector<int> strokes;
    for (int x = left; x < right; ++x) {
      if (border) {
        // A "+": a vertical run where the dashes have none.
        if (columnRun(x, y0, y1) < line / 6) continue;
        int end = x;
        while (end + 1 < right && columnRun(end + 1, y0, y1) >= line / 6) ++end;
        strokes.push_back((x + end) / 2);
        x = end;
      } else {
        // A "|": a thin mark as tall as half the line, blank around it.
        if (blank(x, y0, y1)) continue;
        int end = x;
        while (end + 1 < right && !blank(end + 1, y0, y1)) ++end;
        const int gap = std::max(2, line / 8);
        bool isolated = end - x <= line / 8 && columnRun((x + end) / 2, y0, y1) >= line / 2;
        for (int g = 1; isolated && g <= gap; ++g) {
          isolated = x - g >= left && end + g < right && blank(x - g, y0, y1) && blank(end + g, y0, y1);
        }
        if (isolated) strokes.push_back((x + end) / 2);
        x = end;
      }
    }
    table.Lines.push_back(std::move(strokes));
    table.Border.push_back(border);
  }
  return table;
}

// describe shows the strokes found, for a failure message.
std::string describe(const TableStrokes& table) {
  std::ostringstream out;
  for (std::size_t i = 0; i < table.Lines.size(); ++i) {
    out << (table.Border[i] ? "+ " : "| ");
    for (int x : table.Lines[i]) out << x << ' ';
    out << '\n';
  }
  return out.str();
}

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

  // px is a layout position in the window's pixels at scale_.
  int px(double units) const { return static_cast<int>(units * scale_ + 0.5); }

  // clickAt clicks at a layout position with a button, holding modifiers
  // ("shift", "ctrl") if given.
  bool clickAt(int x, int y, int button = 1, const std::string& modifier = "") {
    if (!xdo({"mousemove", "--window", std::to_string(window_), std::to_string(px(x)), std::to_string(px(y))})) {
      return false;
    }
    if (!modifier.empty() && !xdo({"keydown", modifier})) return false;
    bool ok = xdo({"click", std::to_string(button)});
    if (!modifier.empty()) ok = xdo({"keyup", modifier}) && ok;
    return ok;
  }

  // clipboard is the clipboard's text as another program reads it.
  std::optional<std::string> clipboard() {
    std::string xclip = findProgram("xclip");
    if (xclip.empty()) return std::nullopt;
    return run({xclip, "-o", "-selection", "clipboard"}, display_);
  }

  // screenSize is the X screen's size in pixels.
  std::pair<int, int> screenSize() {
    auto out = run({xdotool_, "getdisplaygeometry"}, display_);
    int w = 0, h = 0;
    if (out) std::istringstream(*out) >> w >> h;
    return {w, h};
  }

  // shot saves the window as name.png beside the other test artefacts and
  // reads it back in gray.
  std::optional<GrayImage> shot(const std::string& name) {
    const std::filesystem::path dir = std::filesystem::path(RAZIVIZ_WINDOW_SHOT).parent_path();
    const std::string png = (dir / (name + ".png")).string();
    const std::string pgm = (dir / (name + ".pgm")).string();
    if (!run({findProgram("import"), "-window", std::to_string(window_), png}, display_)) return std::nullopt;
    if (!run({findProgram("convert"), png, "-colorspace", "Gray", "-depth", "8", pgm}, display_)) return std::nullopt;
    return GrayImage::Read(pgm);
  }

  // checkTableLinesUp runs the program at scale against a control server
  // that gives the device routes to a real tunnel server, connects with
  // Enter in the entry, and checks the status table the log then shows: the
  // "|" of every text line and the "+" of every border line at the same x,
  // within a pixel. The screenshot is kept as name.png.
  void checkTableLinesUp(const std::string& name, double scale, const std::vector<std::string>& localHosts) {
    scale_ = scale;
    auto tunnel = tunneltest::StartTunnelServer();
    ASSERT_TRUE(tunnel);
    auto control = tunneltest::StartControlServer();
    ASSERT_TRUE(control);
    std::vector<bean::LocalInnerWear> routes;
    for (std::size_t i = 0; i < localHosts.size(); ++i) {
      const std::string key = "route-" + std::to_string(i);
      tunnel->SetRoute(key, server::PublicRoute{});
      auto route = tunneltest::Route(*tunnel, key, 8080 + static_cast<int>(i));
      route->LocalIp = localHosts[i];
      routes.push_back(*route);
    }
    const std::string device = "grid-" + name;
    control->SetRoutes(device, routes);

    std::ostringstream scaleText;
    scaleText << scale;
    auto app = ChildProcess::Start({RAZIVIZ_PROGRAM_PATH}, {{"DISPLAY", display_},
                                                            {"RAZIVIZ_CONTROL_HOST", "127.0.0.1"},
                                                            {"RAZIVIZ_CONTROL_PORT", std::to_string(control->Port())},
                                                            {"RAZIVIZ_UI_SCALE", scaleText.str()}});
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(findWindow(app->Pid())) << app->Stderr();
    ASSERT_TRUE(WaitFor([&] { return drawn(); }, kDeadline)) << app->Stderr();
    // The log's face is chosen and logged.
    EXPECT_NE(app->Stderr().find("log font: "), std::string::npos) << app->Stderr();

    // Enter in the entry connects, like the button.
    ASSERT_TRUE(clickAt(kEntryX, kEntryY));
    ASSERT_TRUE(xdo({"type", "--delay", "30", device}));
    ASSERT_TRUE(xdo({"key", "Return"}));
    ASSERT_TRUE(tunnel->WaitRegistered("route-0", kDeadline)) << app->Stderr();
    ASSERT_TRUE(app->WaitForStderr("| true ", kDeadline)) << app->Stderr();

    TableStrokes table;
    std::optional<GrayImage> image;
    ASSERT_TRUE(WaitFor(
        [&] {
          image = shot(name);
          if (!image) return false;
          table = findTable(*image, px(kListTop), std::min(image->Height, px(kListTop + 500)), px(24), 0, image->Width);
          return std::count(table.Border.begin(), table.Border.end(), true) == 3;
        },
        kDeadline))
        << "no table found; see " << name << ".png\n"
        << describe(table) << app->Stderr();
    // The window keeps its 700 x 700 layout at the scale's density.
    EXPECT_EQ(image->Width, px(700));
    EXPECT_EQ(image->Height, px(700));

    const std::vector<int>& top = table.Lines.front();
    ASSERT_EQ(top.size(), 5u) << describe(table);  // four columns
    ASSERT_GE(table.Lines.size(), 5u) << describe(table);
    for (std::size_t i = 0; i < table.Lines.size(); ++i) {
      SCOPED_TRACE("table line " + std::to_string(i));
      ASSERT_EQ(table.Lines[i].size(), top.size()) << describe(table);
      for (std::size_t k = 0; k < top.size(); ++k) EXPECT_NEAR(table.Lines[i][k], top[k], 1) << describe(table);
    }

    ASSERT_TRUE(testing::SendWindowClose(display_, window_));
    EXPECT_EQ(app->WaitExit(kDeadline), 0) << app->Stderr();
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
    std::string path = windowShot() + ".first.png";
    if (!run({findProgram("import"), "-window", std::to_string(window_), path}, display_)) return false;
    const std::string crop = std::to_string(px(600)) + "x" + std::to_string(px(16)) + "+" + std::to_string(px(50)) +
                             "+" + std::to_string(px(43));
    auto mean =
        run({findProgram("convert"), path, "-crop", crop, "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"},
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
    auto minimum = run({findProgram("convert"), path, "-crop", "680x20+10+" + std::to_string(y), "-colorspace", "Gray",
                        "-format", "%[fx:minima]", "info:"},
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
  // scale_ is the pixels per layout unit the program was started with.
  double scale_ = 1.0;
};

TEST_F(WindowTest, ConnectDisconnectAndCloseLikeAUser) {
  ScriptedControlServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  auto app = ChildProcess::Start({testing::ProgramUnderTest("RAZIVIZ_TEST_WINDOW", RAZIVIZ_PROGRAM_PATH)},
                                 {{"DISPLAY", display_},
                                  {"RAZIVIZ_CONTROL_HOST", "127.0.0.1"},
                                  {"RAZIVIZ_CONTROL_PORT", std::to_string(server.Port())},
                                  {"RAZIVIZ_UI_SCALE", "1"}});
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
  EXPECT_TRUE(WaitFor([&] { return screenshotWithTextAt(windowShot(), kListTop + 24 + 96 + 2); }, kDeadline))
      << "third log row not drawn where expected; see " << windowShot();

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

// The status table lines up in the window: every character takes the
// cells its display width gives it, so the "|" meet the "+" in every line,
// with Chinese cells too.
TEST_F(WindowTest, StatusTableLinesUp) {
  struct Case {
    const char* name;
    std::vector<std::string> localHosts;
  };
  const Case cases[] = {
      {"table-ascii", {"127.0.0.1"}},
      {"table-chinese", {"本地网站", "127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkTableLinesUp(c.name, 1.0, c.localHosts);
  }
}

// At a scale of 2 the window has twice the pixels each way, its fonts are
// rasterised at that density, and the table still lines up.
TEST_F(WindowTest, StatusTableLinesUpAtScaleTwo) {
  auto [w, h] = screenSize();
  if (w < 1400 || h < 1400) GTEST_SKIP() << "the X screen (" << w << "x" << h << ") is smaller than 1400x1400";
  checkTableLinesUp("table-scale2", 2.0, {"本地网站", "127.0.0.1"});
}

// Rows are selected with clicks and Shift-clicks, or all with Ctrl+A, and
// copied as text with Ctrl+C or the context menu.
TEST_F(WindowTest, CopiesSelectedRows) {
  if (findProgram("xclip").empty()) GTEST_SKIP() << "xclip is not installed";
  ScriptedControlServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  auto app = ChildProcess::Start({RAZIVIZ_PROGRAM_PATH}, {{"DISPLAY", display_},
                                                          {"RAZIVIZ_CONTROL_HOST", "127.0.0.1"},
                                                          {"RAZIVIZ_CONTROL_PORT", std::to_string(server.Port())},
                                                          {"RAZIVIZ_UI_SCALE", "1"}});
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(findWindow(app->Pid())) << app->Stderr();
  ASSERT_TRUE(WaitFor([&] { return drawn(); }, kDeadline));
  ASSERT_TRUE(clickAt(kButtonX, kButtonY));
  ASSERT_TRUE(server.WaitForMessages(1, kDeadline)) << app->Stderr();
  // Rows 24, 48, 24 and 24 high.
  const char* lines[] = {"第一行 one", "second\nline", "third \x1b[1mbold\x1b[0m", "第四 fourth"};
  for (const char* line : lines) ASSERT_TRUE(server.Send(ScriptedControlServer::Message(rzv::CmdMessage::TIPS, line)));
  ASSERT_TRUE(server.WaitForMessages(5, kDeadline));
  ASSERT_TRUE(app->WaitForStderr("第四 fourth", kDeadline));
  const int rowY[] = {kListTop + 12, kListTop + 24 + 12, kListTop + 72 + 12, kListTop + 96 + 12};
  const std::string all = "第一行 one\nsecond\nline\nthird bold\n第四 fourth";
  const auto clipboardIs = [&](const std::string& expected) {
    return WaitFor([&] { return clipboard() == expected; }, kDeadline);
  };

  ASSERT_TRUE(clickAt(100, rowY[0]));
  ASSERT_TRUE(clickAt(100, rowY[1], 1, "shift"));
  ASSERT_TRUE(xdo({"key", "ctrl+c"}));
  EXPECT_TRUE(clipboardIs("第一行 one\nsecond\nline")) << clipboard().value_or("(none)");
  shot("copy-selection");

  // The menu of a row outside the selection selects it; "全部复制" copies
  // every row.
  ASSERT_TRUE(clickAt(100, rowY[2], 3));
  shot("copy-menu");
  ASSERT_TRUE(clickAt(130, rowY[2] + 41));
  EXPECT_TRUE(clipboardIs(all)) << clipboard().value_or("(none)");

  ASSERT_TRUE(clickAt(100, rowY[3]));
  ASSERT_TRUE(xdo({"key", "ctrl+c"}));
  EXPECT_TRUE(clipboardIs("第四 fourth")) << clipboard().value_or("(none)");

  ASSERT_TRUE(xdo({"key", "ctrl+a"}));
  ASSERT_TRUE(xdo({"key", "ctrl+c"}));
  EXPECT_TRUE(clipboardIs(all)) << clipboard().value_or("(none)");

  ASSERT_TRUE(testing::SendWindowClose(display_, window_));
  EXPECT_EQ(app->WaitExit(kDeadline), 0) << app->Stderr();
}

}  // namespace
}  // namespace raziviz
