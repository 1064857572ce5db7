#include "platform/ConsoleCodePage.h"

namespace raziviz::platform {

// Linux consoles have no code page; their width rules follow the locale,
// which the display-width override covers.
unsigned ConsoleOutputCodePage() { return 0; }

}  // namespace raziviz::platform
