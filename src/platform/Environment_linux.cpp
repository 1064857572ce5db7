/*
 * Wraps POSIX setenv and unsetenv; the 1 passed to setenv lets it replace an existing value.
 */
#include "platform/Environment.h"

#include <cstdlib>

namespace raziviz::platform {

bool SetEnvironment(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

bool UnsetEnvironment(const char* name) { return unsetenv(name) == 0; }

}  // namespace raziviz::platform
