#include "platform/ConsoleCodePage.h"

#include <windows.h>

namespace raziviz::platform {

// A windowed process without a console gets 0 here, which is what we want:
// no console, no CJK code page.
unsigned ConsoleOutputCodePage() { return GetConsoleOutputCP(); }

}  // namespace raziviz::platform
