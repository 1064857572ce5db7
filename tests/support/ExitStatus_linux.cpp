#include "support/ExitStatus.h"

namespace raziviz::testing {

// A wait status keeps the low 8 bits of the process's exit status.
int MinusOneExitStatus() { return 255; }

}  // namespace raziviz::testing
