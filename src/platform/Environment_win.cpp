#include "platform/Environment.h"

#include <windows.h>

#include <cstdlib>

#include "platform/WideText_win.h"

namespace raziviz::platform {

// Read from the process's environment block, which _wputenv_s (below) and
// SetEnvironmentVariableW both change; the C runtime's narrow copy would
// hold the value in the ANSI code page.
std::optional<std::string> GetEnvironment(const char* name) {
  const std::wstring wideName = Widen(name);
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Not set, or empty (which Windows does not keep apart).
    if (n == 0) return std::nullopt;
    // Too small: n is the size needed, terminator included.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return Narrow(value);
  }
}

// The C runtime's copies and the process's block both change, so getenv,
// _wgetenv and GetEnvironmentVariableW agree afterwards.
bool SetEnvironment(const char* name, const char* value) {
  return _wputenv_s(Widen(name).c_str(), Widen(value).c_str()) == 0;
}

// An empty value removes the variable.
bool UnsetEnvironment(const char* name) { return _wputenv_s(Widen(name).c_str(), L"") == 0; }

}  // namespace raziviz::platform
