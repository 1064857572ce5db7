#pragma once

#include <string>

namespace raziviz::ui {

// ControlSettings is where the control server is: fixed per build, with the
// environment variables RAZIVIZ_CONTROL_HOST and RAZIVIZ_CONTROL_PORT taking
// precedence so a test or a staging setup can point an unchanged binary at
// another server.
struct ControlSettings {
  std::string Host;
  int Port = 0;

  // FromBuildAndEnvironment reads the build's values and the two variables.
  // A port variable that is not a number in 1..65535 is logged and ignored.
  static ControlSettings FromBuildAndEnvironment();
};

}  // namespace raziviz::ui
