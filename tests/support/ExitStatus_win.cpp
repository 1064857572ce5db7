#include "support/ExitStatus.h"

namespace raziviz::testing {

// GetExitCodeProcess gives the whole 32-bit exit code.
int MinusOneExitStatus() { return -1; }

}  // namespace raziviz::testing
