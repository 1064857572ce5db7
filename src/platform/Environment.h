#pragma once

namespace raziviz::platform {

// SetEnvironment sets the process's environment variable name to value,
// replacing what was there; std::getenv sees it afterwards. An empty value
// removes the variable on Windows, which has no empty variables. Returns
// false when the system refuses (a bad name, no memory).
bool SetEnvironment(const char* name, const char* value);
// UnsetEnvironment removes name from the process's environment. Returns
// false when the system refuses.
bool UnsetEnvironment(const char* name);

}  // namespace raziviz::platform
