#pragma once

namespace raziviz::ui {

// The application's identity as the desktop sees it. The identifier doubles
// as the X11 window class so the desktop can group and label our window.
inline constexpr const char* kAppId = "org.raziviz.client";
inline constexpr const char* kAppName = "Raziviz";
inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr int kAppBuild = 1;
// kAppRelease is off: this build keeps its diagnostic log on standard error.
inline constexpr bool kAppRelease = false;

inline constexpr const char* kWindowTitle = "RAZIVIZ映射工具";
inline constexpr int kWindowWidth = 700;
inline constexpr int kWindowHeight = 700;
inline constexpr const char* kEntryPlaceholder = "请输入设备ID...";
// The message log's context menu: copy the selected rows, copy every row.
inline constexpr const char* kCopyLabel = "复制";
inline constexpr const char* kCopyAllLabel = "全部复制";

}  // namespace raziviz::ui
