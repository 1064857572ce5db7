#include "platform/ExitNow.h"

#include <cstdio>
#include <cstdlib>

namespace raziviz::platform {

// _Exit is one exit_group: every thread stops together, and nothing of the
// program runs after it.
void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace raziviz::platform
