#pragma once

#include <optional>
#include <string>

namespace raziviz::platform {

// The process's environment, in UTF-8 whatever the system's code page: on
// Windows every variable is read and written in its UTF-16 form, so a value
// the ANSI code page cannot hold (a Chinese folder name on a Western system,
// say) arrives whole.

// GetEnvironment is the value of the variable name, or none when it is not
// set. Windows has no empty variables: there an empty value is none.
std::optional<std::string> GetEnvironment(const char* name);

// SetEnvironment sets the process's environment variable name to value,
// replacing what was there; GetEnvironment (and the C runtime's getenv)
// sees it afterwards. An empty value removes the variable on Windows.
// Returns false when the system refuses (a bad name, no memory).
bool SetEnvironment(const char* name, const char* value);
// UnsetEnvironment removes name from the process's environment. Returns
// false when the system refuses.
bool UnsetEnvironment(const char* name);

}  // namespace raziviz::platform
