#pragma once

#include <cstdlib>
#include <string>

// The programs that tests start as child processes. A Linux build's tests
// run the programs built with them; the Windows build runs the same tests
// (built for Linux) with its Windows programs, through a launcher that
// starts them under Wine, named in an environment variable.
namespace raziviz::testing {

// ProgramUnderTest is the path named by variable when it is set and not
// empty, else built (the path the test was compiled with). The same for
// the paths of what a test leaves behind, such as a screenshot.
inline std::string ProgramUnderTest(const char* variable, const char* built) {
  const char* given = std::getenv(variable);
  return given != nullptr && *given != '\0' ? std::string(given) : std::string(built);
}

// UnderWine tells whether the program under test runs under Wine (the
// Windows build's launcher sets RAZIVIZ_TEST_UNDER_WINE=1). Tests use it
// only to leave out, with a printed reason, what Wine cannot do.
inline bool UnderWine() {
  const char* v = std::getenv("RAZIVIZ_TEST_UNDER_WINE");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace raziviz::testing
