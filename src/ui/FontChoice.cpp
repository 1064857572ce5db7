#include "ui/FontChoice.h"

#include <cstdlib>

#include "platform/FontFinder.h"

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

}  // namespace raziviz::ui
