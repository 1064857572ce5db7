#pragma once

#include <optional>
#include <string>

namespace raziviz::ui {

// kFontVariable is the environment variable through which the chosen font
// file reaches the toolkit layer.
inline constexpr const char* kFontVariable = "RAZIVIZ_FONT";

// ChooseFont picks the system font for the window's texts (every listed path
// up to the chosen one goes to the diagnostic log) and puts it in
// RAZIVIZ_FONT. With no match the variable is left as it was and the toolkit
// uses its built-in font. Returns the chosen path.
std::optional<std::string> ChooseFont();

// ChooseLogFont picks the fixed-pitch face the message log draws its Latin
// text with, and logs the choice (or that there is none: the log then
// keeps the main font, still on its character grid). Returns the path.
std::optional<std::string> ChooseLogFont();

}  // namespace raziviz::ui
