#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Result.h"
#include "ui/FontAtlas.h"
#include "ui/FrontEnd.h"

struct GLFWwindow;

namespace raziviz::ui {

// MainWindow is the one fixed-size window: the device-ID entry, the connect
// button and the message list, drawn with ImGui over GLFW and OpenGL 3 on the
// main thread. It waits for events and redraws only when woken: by input, or
// by RequestRedraw from any thread when the model changes.
class MainWindow {
 public:
  MainWindow() = default;
  // The destructor tears down in the mirror order of Create.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Create builds the hidden window with its icon, the GL context and ImGui,
  // with the font named by RAZIVIZ_FONT. Returns an error when there is no
  // display or no OpenGL 3.
  Status Create();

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
  void watchInput();
  void refreshFonts(const FrontEnd::View& view);

  GLFWwindow* window_ = nullptr;  // owned; destroyed by destroy()
  bool glfwReady_ = false;
  bool imguiReady_ = false;
  FontAtlas fonts_;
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

  std::atomic<bool> redrawPending_{false};
  // wakeMutex_ guards wakeable_: a wake must not reach GLFW after it ends.
  std::mutex wakeMutex_;
  bool wakeable_ = false;
};

}  // namespace raziviz::ui
