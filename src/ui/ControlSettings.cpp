#include "ui/ControlSettings.h"

#include <charconv>
#include <string_view>

#include "platform/Environment.h"
#include "platform/Log.h"

#ifndef RAZIVIZ_CONTROL_HOST
#define RAZIVIZ_CONTROL_HOST "127.0.0.1"
#endif
#ifndef RAZIVIZ_CONTROL_PORT
#define RAZIVIZ_CONTROL_PORT 6666
#endif

namespace raziviz::ui {

ControlSettings ControlSettings::FromBuildAndEnvironment() {
  ControlSettings s{RAZIVIZ_CONTROL_HOST, RAZIVIZ_CONTROL_PORT};
  if (auto host = platform::GetEnvironment("RAZIVIZ_CONTROL_HOST"); host && !host->empty()) {
    s.Host = *host;
  }
  if (auto port = platform::GetEnvironment("RAZIVIZ_CONTROL_PORT"); port && !port->empty()) {
    std::string_view text(*port);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0 && value <= 65535) {
      s.Port = value;
    } else {
      platform::LogLine(std::string("RAZIVIZ_CONTROL_PORT is not a port number, using ") + std::to_string(s.Port) +
                        ": " + std::string(text));
    }
  }
  return s;
}

}  // namespace raziviz::ui
