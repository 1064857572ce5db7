#include "platform/Environment.h"

#include <cstdlib>

namespace raziviz::platform {

// POSIX environments hold bytes; the program's are UTF-8.
std::optional<std::string> GetEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetEnvironment(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

bool UnsetEnvironment(const char* name) { return unsetenv(name) == 0; }

}  // namespace raziviz::platform
