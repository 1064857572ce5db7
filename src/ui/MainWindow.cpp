#include "ui/MainWindow.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "platform/Environment.h"
#include "platform/Log.h"
#include "ui/AppIcon.h"
#include "ui/AppIdentity.h"
#include "ui/FontChoice.h"

namespace raziviz::ui {

namespace {

constexpr float kFontPixels = 18.0f;
// kLogFontPixels: the fixed-pitch face looks larger than the Chinese face at
// one pixel size; a little smaller it matches it and leaves room for a
// table of four addresses across the list.
constexpr float kLogFontPixels = 16.0f;
constexpr float kListWidth = 700.0f;
constexpr float kListHeight = 500.0f;
// kNaturalRowHeight is a row without an override: one line of label text.
constexpr float kNaturalRowHeight = 24.0f;
constexpr float kRowTextInset = 6.0f;
// kMinFrameInterval caps drawing at 60 frames a second, so a flood of log
// lines costs a bounded share of one core.
constexpr std::chrono::microseconds kMinFrameInterval{16'667};
// kFramesPerWake: ImGui shows the effect of an input one frame after it sees
// the input, so every wake draws two frames.
constexpr int kFramesPerWake = 2;
// kSelectionColor is a light tint behind selected rows; the text on it is
// unchanged.
constexpr ImU32 kSelectionColor = IM_COL32(66, 150, 250, 56);
constexpr const char* kLogMenu = "##log-menu";

int pixels(int units, float scale) { return static_cast<int>(std::lround(static_cast<float>(units) * scale)); }

void glfwError(int code, const char* text) {
  platform::LogLine("GLFW error " + std::to_string(code) + ": " + (text ? text : ""));
}

}  // namespace

MainWindow::~MainWindow() { Destroy(); }

Status MainWindow::Create(const std::string& logFontPath) {
  glfwSetErrorCallback(glfwError);
  if (!glfwInit()) return Error{"cannot start the window system (no display?)"};
  glfwReady_ = true;

  float monitorScale = 1.0f;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    float y = 1.0f;
    glfwGetMonitorContentScale(monitor, &monitorScale, &y);
  }
  const std::optional<std::string> forcedScale = platform::GetEnvironment(kScaleVariable);
  scale_ = DisplayScale::Choose(forcedScale ? forcedScale->c_str() : nullptr, monitorScale);
  if (!scale_.Note.empty()) platform::LogLine(scale_.Note);

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // Shown by Run, once the watchdog is running.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kAppId);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "raziviz");
  window_ = glfwCreateWindow(pixels(kWindowWidth, scale_.Value), pixels(kWindowHeight, scale_.Value), kWindowTitle,
                             nullptr, nullptr);
  if (window_ == nullptr) return Error{"cannot create the window (no OpenGL 3?)"};
  // The window may open on a monitor other than the primary one: its own
  // content scale decides.
  if (!scale_.Forced) {
    float x = 1.0f, y = 1.0f;
    glfwGetWindowContentScale(window_, &x, &y);
    scale_.Value = DisplayScale::Choose(nullptr, x).Value;
    glfwSetWindowSize(window_, pixels(kWindowWidth, scale_.Value), pixels(kWindowHeight, scale_.Value));
  }
  glfwSetWindowSizeLimits(window_, pixels(kWindowWidth, scale_.Value), pixels(kWindowHeight, scale_.Value),
                          pixels(kWindowWidth, scale_.Value), pixels(kWindowHeight, scale_.Value));

  if (auto icon = AppIcon::Decode(AppIcon::EmbeddedPng()); icon.ok()) {
    GLFWimage image{icon->Width, icon->Height, icon->Pixels.data()};
    glfwSetWindowIcon(window_, 1, &image);
  } else {
    platform::LogLine(icon.error().text);
  }

  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);
  {
    platform::MutexLock lock(wakeMutex_);
    wakeable_ = true;
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  imguiReady_ = true;
  ImGuiIO& io = ImGui::GetIO();
  // The program keeps no files of its own, ImGui's layout file included.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  style.FrameRounding = 4.0f;
  style.FramePadding = ImVec2(8.0f, 6.0f);
  style.ItemSpacing = ImVec2(8.0f, 6.0f);
  style.FrameBorderSize = 1.0f;
  style.Colors[ImGuiCol_ChildBg] = ImVec4(1.0f, 1.0f, 1.0f, 1.0f);
  // Ours first: ImGui's backend chains to the callbacks it finds.
  watchInput();
  ImGui_ImplGlfw_InitForOpenGL(window_, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  fonts_.Load(platform::GetEnvironment(kFontVariable).value_or(""), kFontPixels);
  fonts_.LoadMonospace(logFontPath, kLogFontPixels);
  fonts_.SetScale(scale_.Value);
  rebuildFonts();
  platform::LogLine("window scale " + std::to_string(scale_.Value) + (scale_.Forced ? " (forced)" : ""));
  return Status::Ok();
}

void MainWindow::rebuildFonts() {
  fonts_.Build();
  // Rasterised at scale pixels per unit, drawn at one unit per pixel of
  // the atlas's size divided by scale.
  ImGui::GetIO().FontGlobalScale = 1.0f / fonts_.Scale();
  painter_.Prepare(fonts_.MainFont(), fonts_.LogFont(), fonts_.LogPixelSize(), fonts_.Scale(), widthMode_);
}

void MainWindow::applyScale(float scale) {
  DisplayScale chosen = DisplayScale::Choose(nullptr, scale);
  if (chosen.Value == scale_.Value) return;
  scale_.Value = chosen.Value;
  platform::LogLine("window scale " + std::to_string(scale_.Value));
  const int w = pixels(kWindowWidth, scale_.Value), h = pixels(kWindowHeight, scale_.Value);
  glfwSetWindowSizeLimits(window_, w, h, w, h);
  glfwSetWindowSize(window_, w, h);
  fonts_.SetScale(scale_.Value);
  // Between frames: the old texture is no longer referenced by a draw list.
  // Before the first frame the renderer makes its texture itself.
  rebuildFonts();
  if (framesDrawn_) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
}

void MainWindow::holdQuickKeys() {
  // A key pressed and released within one poll (a quick tap, or input from
  // a tool) would never be seen down by ImGui: hold it for one frame. Keys
  // pressed in the poll count with the modifiers that were down when they
  // were pressed, which may have been released in the same poll.
  ImGuiIO& io = ImGui::GetIO();
  constexpr int kKeyCount = IM_ARRAYSIZE(io.KeysDown);
  const auto valid = [](int key) { return key >= 0 && key < kKeyCount; };
  for (int key : heldKeys_) {
    if (valid(key)) io.KeysDown[key] = glfwGetKey(window_, key) == GLFW_PRESS;
  }
  heldKeys_.clear();
  int mods = 0;
  for (auto [key, keyMods] : pressedInPoll_) {
    mods |= keyMods;
    if (valid(key) && !io.KeysDown[key]) {
      io.KeysDown[key] = true;
      heldKeys_.push_back(key);
    }
  }
  pressedInPoll_.clear();
  io.KeyCtrl = (mods & GLFW_MOD_CONTROL) || io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
  io.KeyShift = (mods & GLFW_MOD_SHIFT) || io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
  io.KeyAlt = (mods & GLFW_MOD_ALT) || io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
  io.KeySuper = (mods & GLFW_MOD_SUPER) || io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

void MainWindow::toLayoutUnits() {
  // GLFW gives window sizes and the cursor in pixels here (X11, Windows);
  // ImGui works in units and renders at scale pixels per unit.
  ImGuiIO& io = ImGui::GetIO();
  const float s = scale_.Value;
  int w = 0, h = 0, fw = 0, fh = 0;
  glfwGetWindowSize(window_, &w, &h);
  glfwGetFramebufferSize(window_, &fw, &fh);
  if (w <= 0 || h <= 0) return;
  io.DisplaySize = ImVec2(static_cast<float>(w) / s, static_cast<float>(h) / s);
  io.DisplayFramebufferScale =
      ImVec2(static_cast<float>(fw) * s / static_cast<float>(w), static_cast<float>(fh) * s / static_cast<float>(h));
  if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX) {
    io.MousePos = ImVec2(io.MousePos.x / s, io.MousePos.y / s);
  }
}

void MainWindow::watchInput() {
  glfwSetWindowUserPointer(window_, this);
  static constexpr auto seen = [](GLFWwindow* w) {
    static_cast<MainWindow*>(glfwGetWindowUserPointer(w))->inputSeen_ = true;
  };
  glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int, int, int) { seen(w); });
  glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) { seen(w); });
  glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int) { seen(w); });
  glfwSetScrollCallback(window_, [](GLFWwindow* w, double, double) { seen(w); });
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int, int action, int mods) {
    seen(w);
    if (action == GLFW_PRESS) {
      static_cast<MainWindow*>(glfwGetWindowUserPointer(w))->pressedInPoll_.emplace_back(key, mods);
    }
  });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int) { seen(w); });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int) { seen(w); });
  glfwSetWindowContentScaleCallback(window_, [](GLFWwindow* w, float x, float) {
    auto* self = static_cast<MainWindow*>(glfwGetWindowUserPointer(w));
    if (!self->scale_.Forced) self->pendingScale_ = x;
    self->inputSeen_ = true;
  });
}

void MainWindow::Destroy() {
  {
    platform::MutexLock lock(wakeMutex_);
    wakeable_ = false;
  }
  if (imguiReady_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    imguiReady_ = false;
  }
  if (window_ != nullptr) {
    glfwDestroyWindow(window_);
    window_ = nullptr;
  }
  if (glfwReady_) {
    glfwTerminate();
    glfwReady_ = false;
  }
}

void MainWindow::RequestRedraw() {
  if (redrawPending_.exchange(true)) return;
  platform::MutexLock lock(wakeMutex_);
  if (wakeable_) glfwPostEmptyEvent();
}

void MainWindow::Run(FrontEnd& model) {
  glfwShowWindow(window_);
  int framesLeft = kFramesPerWake;
  while (!glfwWindowShouldClose(window_)) {
    if (framesLeft <= 0) {
      // A focused entry wakes twice a second so its cursor blinks.
      if (ImGui::GetIO().WantTextInput) {
        glfwWaitEventsTimeout(0.5);
      } else {
        glfwWaitEvents();
      }
      framesLeft = kFramesPerWake;
    } else {
      glfwPollEvents();
    }
    if (inputSeen_) {
      inputSeen_ = false;
      framesLeft = kFramesPerWake;
    }
    // Cleared before the snapshot: a line logged after it wakes us again.
    redrawPending_.store(false);
    FrontEnd::View view = model.Snapshot();
    if (pendingScale_ > 0) {
      applyScale(pendingScale_);
      pendingScale_ = 0;
    }
    refreshFonts(view);

    auto earliest = lastFrame_ + kMinFrameInterval;
    if (std::chrono::steady_clock::now() < earliest) std::this_thread::sleep_until(earliest);
    lastFrame_ = std::chrono::steady_clock::now();
    drawFrame(view, model);
    --framesLeft;
  }
}

void MainWindow::refreshFonts(const FrontEnd::View& view) {
  if (view.LogRevision == shownRevision_) return;
  bool rebuild = false;
  for (const auto& row : view.Rows) rebuild = fonts_.Want(row.Text) || rebuild;
  if (!rebuild) return;
  // Between frames: the old texture is no longer referenced by a draw list.
  rebuildFonts();
  if (framesDrawn_) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
}

void MainWindow::drawFrame(const FrontEnd::View& view, FrontEnd& model) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  toLayoutUnits();
  holdQuickKeys();
  ImGui::NewFrame();

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(3);

  // Device-ID entry: one line that scrolls. Enter taps the button when the
  // tap would connect.
  if (!view.EntryEnabled) entry_ = view.EntryText;
  ImGui::BeginDisabled(!view.EntryEnabled);
  ImGui::SetNextItemWidth(-FLT_MIN);
  const bool enter =
      ImGui::InputTextWithHint("##device-id", kEntryPlaceholder, &entry_, ImGuiInputTextFlags_EnterReturnsTrue);
  if (view.EntryEnabled && entry_ != view.EntryText) {
    model.SetEntryText(entry_);
    if (fonts_.Want(entry_)) RequestRedraw();
  }
  if (enter) model.RequestConnectTap();
  ImGui::EndDisabled();

  // The button keeps one ID whichever label it shows. A press while a tap
  // runs waits its turn in the model.
  std::string label = view.ButtonLabel + "###connect";
  if (ImGui::Button(label.c_str(), ImVec2(-FLT_MIN, 0))) model.RequestTap();

  if (view.LogRevision != shownRevision_) {
    shownRevision_ = view.LogRevision;
    scrollFrames_ = kFramesPerWake;
  }
  drawLog(view);
  ImGui::End();

  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(0.94f, 0.94f, 0.94f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
  framesDrawn_ = true;
}

void MainWindow::drawLog(const FrontEnd::View& view) {
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("##log", ImVec2(kListWidth, kListHeight), false, ImGuiWindowFlags_HorizontalScrollbar);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 textColor = ImGui::GetColorU32(ImGuiCol_Text);
  // The inner clip rectangle: the list without its scroll bars.
  const ImVec2 clipMin = draw->GetClipRectMin();
  const ImVec2 clipMax = draw->GetClipRectMax();
  const float lineHeight = fonts_.LogPixelSize();
  std::vector<float> rowTops;
  rowTops.reserve(view.Rows.size());
  float bottom = 0;
  for (const auto& row : view.Rows) {
    float height = row.Height > 0 ? static_cast<float>(row.Height) : kNaturalRowHeight;
    ImVec2 at = ImGui::GetCursorScreenPos();
    rowTops.push_back(at.y);
    bottom = at.y + height;
    float width = 0;
    for (std::string_view rest = row.Text;;) {
      std::size_t feed = rest.find('\n');
      width = std::max(width, painter_.Width(rest.substr(0, feed)));
      if (feed == std::string_view::npos) break;
      rest.remove_prefix(feed + 1);
    }
    ImGui::Dummy(ImVec2(width + 2 * kRowTextInset, height));
    if (!ImGui::IsItemVisible()) continue;
    if (selection_.Contains(row.Number)) {
      // Across the whole list, behind the text; the row itself is as it was.
      draw->AddRectFilled(ImVec2(clipMin.x, at.y), ImVec2(clipMax.x, at.y + height), kSelectionColor);
    }
    // One text line per 24 units, matching the row heights. Only what the
    // list shows is drawn: a line of megabytes from the server would
    // otherwise make the renderer reserve vertices for every byte.
    float y = at.y + (kNaturalRowHeight - lineHeight) / 2;
    for (std::string_view rest = row.Text;;) {
      std::size_t feed = rest.find('\n');
      if (y > clipMax.y) break;
      if (y + lineHeight >= clipMin.y) {
        painter_.Draw(draw, rest.substr(0, feed), ImVec2(at.x + kRowTextInset, y), clipMin.x, clipMax.x, textColor);
      }
      if (feed == std::string_view::npos) break;
      rest.remove_prefix(feed + 1);
      y += static_cast<float>(MessageLog::kRowUnitHeight);
    }
  }
  logInput(view, rowTops, bottom, spacing);
  if (scrollFrames_ > 0) {
    ImGui::SetScrollHereY(1.0f);
    --scrollFrames_;
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
}

void MainWindow::logInput(const FrontEnd::View& view, const std::vector<float>& rowTops, float bottom,
                          ImVec2 menuSpacing) {
  const ImGuiIO& io = ImGui::GetIO();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // Clicks on the scroll bars are theirs, not the rows'.
  const bool overRows =
      ImGui::IsWindowHovered() && ImGui::IsMouseHoveringRect(draw->GetClipRectMin(), draw->GetClipRectMax(), false);
  // The row under the pointer; -1 below the last row.
  int hit = -1;
  if (overRows && io.MousePos.y < bottom) {
    for (std::size_t i = rowTops.size(); i-- > 0;) {
      if (io.MousePos.y >= rowTops[i]) {
        hit = static_cast<int>(i);
        break;
      }
    }
  }
  const auto number = [&](int i) { return view.Rows[static_cast<std::size_t>(i)].Number; };
  if (overRows && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (hit < 0) {
      selection_.Clear();
    } else if (io.KeyShift) {
      selection_.ShiftClick(number(hit));
    } else {
      selection_.Click(number(hit));
    }
  }
  if (overRows && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
    if (hit >= 0 && !selection_.Contains(number(hit))) selection_.Click(number(hit));
    ImGui::OpenPopup(kLogMenu);
  }
  // The keys belong to the entry while it is being edited.
  if (!io.WantTextInput && io.KeyCtrl && !io.KeyShift && !io.KeyAlt) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A), false)) selection_.SelectAll(view.Rows);
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C), false) && !selection_.Empty()) {
      copyToClipboard(selection_.CopyText(view.Rows, widthMode_));
    }
  }
  // The list's rows are packed; the menu keeps the window's own spacing.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, menuSpacing);
  if (ImGui::BeginPopup(kLogMenu)) {
    if (ImGui::MenuItem(kCopyLabel, "Ctrl+C", false, !selection_.Empty())) {
      copyToClipboard(selection_.CopyText(view.Rows, widthMode_));
    }
    if (ImGui::MenuItem(kCopyAllLabel, nullptr, false, !view.Rows.empty())) {
      copyToClipboard(LogSelection::AllText(view.Rows, widthMode_));
    }
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar();
}

void MainWindow::copyToClipboard(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

}  // namespace raziviz::ui
