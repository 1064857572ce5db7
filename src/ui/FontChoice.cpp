#include "ui/FontChoice.h"

#include <cstdlib>

#include "platform/FontFinder.h"
#include "platform/Log.h"

namespace raziviz::ui {

std::optional<std::string> ChooseFont() {
  std::optional<std::string> chosen = platform::FontFinder::FindSystemFont();
  if (chosen) {
#ifdef _WIN32
    _putenv_s(kFontVariable, chosen->c_str());
#else
    setenv(kFontVariable, chosen->c_str(), 1);
#endif
  }
  return chosen;
}

std::optional<std::string> ChooseLogFont() {
  std::optional<std::string> chosen = platform::FontFinder::FindMonospaceFont();
  platform::LogLine(chosen ? "log font: " + *chosen : "log font: no fixed-pitch face found, the log uses the main font");
  return chosen;
}

}  // namespace raziviz::ui
