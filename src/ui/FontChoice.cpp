#include "ui/FontChoice.h"

#include "platform/Environment.h"
#include "platform/FontFinder.h"
#include "platform/Log.h"

namespace raziviz::ui {

std::optional<std::string> ChooseFont() {
  std::optional<std::string> chosen = platform::FontFinder::FindSystemFont();
  if (chosen) {
    platform::SetEnvironment(kFontVariable, chosen->c_str());
  }
  return chosen;
}

std::optional<std::string> ChooseLogFont() {
  std::optional<std::string> chosen = platform::FontFinder::FindMonospaceFont();
  platform::LogLine(chosen ? "log font: " + *chosen
                           : "log font: no fixed-pitch face found, the log uses the main font");
  return chosen;
}

}  // namespace raziviz::ui
