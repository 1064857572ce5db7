#include "platform/CommandLine.h"

namespace raziviz::platform {

// POSIX passes the bytes as typed; the program's texts are UTF-8.
std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace raziviz::platform
