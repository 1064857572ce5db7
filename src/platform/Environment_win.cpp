#include "platform/Environment.h"

#include <cstdlib>

namespace raziviz::platform {

// The C runtime's copy of the environment is what std::getenv reads.
bool SetEnvironment(const char* name, const char* value) { return _putenv_s(name, value) == 0; }

// An empty value removes the variable.
bool UnsetEnvironment(const char* name) { return _putenv_s(name, "") == 0; }

}  // namespace raziviz::platform
