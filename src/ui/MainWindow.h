#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "platform/DisplayWidth.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "ui/DisplayScale.h"
#include "ui/FontAtlas.h"
#include "ui/FrontEnd.h"
#include "ui/LogPainter.h"
#include "ui/LogSelection.h"

struct GLFWwindow;

namespace raziviz::ui {

// MainWindow is the one fixed-size window: the device-ID entry, the connect
// button and the message list, drawn with ImGui over GLFW and OpenGL 3 on the
// main thread. It waits for events and redraws only when woken: by input, or
// by RequestRedraw from any thread when the model changes.
//
// The layout is in units: 700 x 700 of them, rows 24 high. On a screen with
// a content scale above 1 (or with RAZIVIZ_UI_SCALE set) a unit is several
// pixels: the window gets that many more pixels and the fonts are
// rasterised at that density, so nothing is stretched.
class MainWindow {
 public:
  MainWindow() = default;
  // The destructor tears down in the mirror order of Create.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Create builds the hidden window with its icon, the GL context and ImGui,
  // with the font named by RAZIVIZ_FONT for the entry and the button, and
  // the fixed-pitch face logPath (may be empty) for the log's Latin text.
  // Returns an error when there is no display or no OpenGL 3.
  Status Create(const std::string& logFontPath);

  // RequestRedraw wakes the render loop; callable from any thread, at any
  // rate (wakes are coalesced until the loop has taken the last one).
  void RequestRedraw();

  // Run shows the window and draws model until the user closes the window.
  void Run(FrontEnd& model);

  // Destroy tears down ImGui, the window and GLFW in the mirror order of
  // Create; later RequestRedraw calls do nothing. Safe to call twice.
  void Destroy();

 private:
  void drawFrame(const FrontEnd::View& view, FrontEnd& model);
  void drawLog(const FrontEnd::View& view);
  void logInput(const FrontEnd::View& view, const std::vector<float>& rowTops, float bottom, ImVec2 menuSpacing);
  void copyToClipboard(const std::string& text);
  void watchInput();
  void refreshFonts(const FrontEnd::View& view);
  void rebuildFonts();
  void applyScale(float scale);
  void toLayoutUnits();
  void holdQuickKeys();

  GLFWwindow* window_ = nullptr;  // owned; destroyed by destroy()
  bool glfwReady_ = false;
  bool imguiReady_ = false;
  FontAtlas fonts_;
  LogPainter painter_;
  LogSelection selection_;
  const platform::AmbiguousWidth widthMode_ = platform::ProcessAmbiguousWidth();
  DisplayScale scale_;
  // pendingScale_ is a content scale GLFW reported for a monitor change,
  // applied between frames (0: none).
  float pendingScale_ = 0;
  // framesDrawn_ is set once the renderer has made its objects, the font
  // texture among them.
  bool framesDrawn_ = false;
  // entry_ is ImGui's edit buffer for the device ID; the model has the copy
  // that taps and the watchdog read.
  std::string entry_;
  std::uint64_t shownRevision_ = 0;
  // scrollFrames_ counts the frames that still pin the list to its bottom.
  int scrollFrames_ = 0;
  std::chrono::steady_clock::time_point lastFrame_{};

  // inputSeen_ is set by GLFW's input callbacks during a poll: the loop then
  // draws two more frames, so a press and release that arrive in one batch
  // still reach ImGui as a click.
  bool inputSeen_ = false;
  // pressedInPoll_ are the keys pressed during the last poll, with the
  // modifiers GLFW reported with each; heldKeys_ the ones holdQuickKeys kept
  // down for a frame because they were released in the same poll (ImGui only
  // sees keys down at a frame's start), and heldMods_ their modifiers.
  std::vector<std::pair<int, int>> pressedInPoll_;
  std::vector<int> heldKeys_;

  std::atomic<bool> redrawPending_{false};
  // wakeable_ is true while a wake may reach GLFW: not after it ends.
  platform::Mutex wakeMutex_;
  bool wakeable_ GUARDED_BY(wakeMutex_) = false;
};

}  // namespace raziviz::ui
