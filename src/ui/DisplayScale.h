#pragma once

#include <string>

namespace raziviz::ui {

// kScaleVariable names the environment variable that forces the window's
// scale (e.g. "2" draws the 700 x 700 window with 1400 x 1400 pixels),
// in place of the monitor's content scale. It is meant for screens that do
// not report their density, and for trying the high-density path under a
// virtual X server.
inline constexpr const char* kScaleVariable = "RAZIVIZ_UI_SCALE";

// DisplayScale is the number of pixels per layout unit of the window.
struct DisplayScale {
  float Value = 1.0f;
  // Forced is true when the variable chose it: monitor changes are then
  // ignored.
  bool Forced = false;
  // Note, when not empty, is a line for the diagnostic log (an unusable
  // value of the variable).
  std::string Note;

  // kMin and kMax bound a usable scale.
  static constexpr float kMin = 0.5f;
  static constexpr float kMax = 4.0f;

  // Choose takes the variable's value (null when unset) and the monitor's
  // content scale: a set variable with a number in [kMin, kMax] wins;
  // otherwise the content scale, or 1 when that is not in [kMin, kMax]
  // either.
  static DisplayScale Choose(const char* forced, float contentScale);
};

}  // namespace raziviz::ui
