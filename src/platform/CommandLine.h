#pragma once

#include <string>
#include <vector>

namespace raziviz::platform {

// CommandLineArguments is the program's command line as UTF-8 texts, the
// program's own name first, as main's argc and argv give it on POSIX. On
// Windows the C runtime's argv holds the arguments in the ANSI code page,
// where a device ID in Chinese arrives as GBK bytes on a Chinese system and
// as question marks on a Western one; there the arguments come from the
// process's UTF-16 command line instead, split by the system's rules, and
// argc and argv are not used.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace raziviz::platform
