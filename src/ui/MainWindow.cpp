#include "ui/MainWindow.h"

#include <cfloat>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "platform/Log.h"
#include "ui/AppIcon.h"
#include "ui/AppIdentity.h"
#include "ui/FontChoice.h"
#include "ui/VisibleText.h"

namespace raziviz::ui {

namespace {

constexpr float kFontPixels = 18.0f;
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

void glfwError(int code, const char* text) {
  platform::LogLine("GLFW error " + std::to_string(code) + ": " + (text ? text : ""));
}

}  // namespace

MainWindow::~MainWindow() { Destroy(); }

Status MainWindow::Create() {
  glfwSetErrorCallback(glfwError);
  if (!glfwInit()) return Error{"cannot start the window system (no display?)"};
  glfwReady_ = true;

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  // Shown by Run, once the watchdog is running.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kAppId);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "raziviz");
  window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, kWindowTitle, nullptr, nullptr);
  if (window_ == nullptr) return Error{"cannot create the window (no OpenGL 3?)"};
  glfwSetWindowSizeLimits(window_, kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight);

  if (auto icon = AppIcon::Decode(AppIcon::EmbeddedPng()); icon.ok()) {
    GLFWimage image{icon->Width, icon->Height, icon->Pixels.data()};
    glfwSetWindowIcon(window_, 1, &image);
  } else {
    platform::LogLine(icon.error().text);
  }

  glfwMakeContextCurrent(window_);
  glfwSwapInterval(1);
  {
    std::lock_guard lock(wakeMutex_);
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

  const char* font = std::getenv(kFontVariable);
  fonts_.Load(font != nullptr ? font : "", kFontPixels);
  fonts_.Build();
  return Status::Ok();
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
  glfwSetKeyCallback(window_, [](GLFWwindow* w, int, int, int, int) { seen(w); });
  glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int) { seen(w); });
  glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int) { seen(w); });
}

void MainWindow::Destroy() {
  {
    std::lock_guard lock(wakeMutex_);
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
  std::lock_guard lock(wakeMutex_);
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
  fonts_.Build();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

void MainWindow::drawFrame(const FrontEnd::View& view, FrontEnd& model) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##main", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  ImGui::PopStyleVar(3);

  // Device-ID entry: one line that scrolls; Enter does nothing.
  if (!view.EntryEnabled) entry_ = view.EntryText;
  ImGui::BeginDisabled(!view.EntryEnabled);
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::InputTextWithHint("##device-id", kEntryPlaceholder, &entry_)) {
    model.SetEntryText(entry_);
    if (fonts_.Want(entry_)) RequestRedraw();
  }
  ImGui::EndDisabled();

  // The button keeps one ID whichever label it shows. A press while a tap
  // runs waits its turn in the model.
  std::string label = view.ButtonLabel + "###connect";
  if (ImGui::Button(label.c_str(), ImVec2(-FLT_MIN, 0))) model.RequestTap();

  if (view.LogRevision != shownRevision_) {
    shownRevision_ = view.LogRevision;
    scrollFrames_ = kFramesPerWake;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginChild("##log", ImVec2(kListWidth, kListHeight), false,
                    ImGuiWindowFlags_HorizontalScrollbar);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 textColor = ImGui::GetColorU32(ImGuiCol_Text);
  ImFont* font = ImGui::GetFont();
  const float fontSize = ImGui::GetFontSize();
  const Measure measure = [font, fontSize](std::string_view text, float maxWidth, std::size_t& fitted) {
    const char* stop = text.data();
    float width = font->CalcTextSizeA(fontSize, maxWidth, 0.0f, text.data(), text.data() + text.size(), &stop).x;
    fitted = static_cast<std::size_t>(stop - text.data());
    return width;
  };
  for (const auto& row : view.Rows) {
    float height = row.Height > 0 ? static_cast<float>(row.Height) : kNaturalRowHeight;
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImVec2 size = ImGui::CalcTextSize(row.Text.data(), row.Text.data() + row.Text.size());
    ImGui::Dummy(ImVec2(size.x + 2 * kRowTextInset, height));
    if (ImGui::IsItemVisible()) {
      // One text line per 24 units, matching the row heights. Only what the
      // list shows is drawn: a line of megabytes from the server would
      // otherwise make the renderer reserve vertices for every byte.
      const ImVec2 clipMin = draw->GetClipRectMin();
      const ImVec2 clipMax = draw->GetClipRectMax();
      float y = at.y + (kNaturalRowHeight - fontSize) / 2;
      std::string_view rest = row.Text;
      for (;;) {
        std::size_t feed = rest.find('\n');
        std::string_view part = rest.substr(0, feed);
        if (y > clipMax.y) break;
        if (y + fontSize >= clipMin.y) {
          VisibleText v = FindVisibleText(part, at.x + kRowTextInset, clipMin.x, clipMax.x, 2 * fontSize, measure);
          draw->AddText(ImVec2(v.X, y), textColor, part.data() + v.Begin, part.data() + v.End);
        }
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
        y += static_cast<float>(MessageLog::kRowUnitHeight);
      }
    }
  }
  if (scrollFrames_ > 0) {
    ImGui::SetScrollHereY(1.0f);
    --scrollFrames_;
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::End();

  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  glViewport(0, 0, w, h);
  glClearColor(0.94f, 0.94f, 0.94f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

}  // namespace raziviz::ui
