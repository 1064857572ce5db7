/*
 * Checks which control host and port win when the environment and the build both give them. Each
 * table row installs its two variables through ScopedEnv, reads the settings while those guards
 * live, and then lets them put the environment back.
 */
#include "ui/ControlSettings.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/Environment.h"

namespace raziviz::ui {
namespace {

// ScopedEnv sets or clears one variable for a test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may not survive the change
    // below; an empty old value stays distinct from an unset one.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      platform::SetEnvironment(name, value->c_str());
    } else {
      platform::UnsetEnvironment(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      platform::SetEnvironment(name_, old_->c_str());
    } else {
      platform::UnsetEnvironment(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ControlSettingsTest, EnvironmentOverridesTheBuild) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> port;
    std::string wantHost;
    int wantPort;
  };
  // Unquoted, these names are macros with the build's values; the quoted ones below name
  // environment variables.
  const std::string buildHost = RAZIVIZ_CONTROL_HOST;
  const int buildPort = RAZIVIZ_CONTROL_PORT;
  const Case cases[] = {
      {"build values", std::nullopt, std::nullopt, buildHost, buildPort},
      {"both overridden", "localhost", "7001", "localhost", 7001},
      {"empty values are unset", "", "", buildHost, buildPort},
      {"port zero ignored", std::nullopt, "0", buildHost, buildPort},
      {"port too large ignored", std::nullopt, "65536", buildHost, buildPort},
      {"trailing junk ignored", std::nullopt, "80x", buildHost, buildPort},
      {"negative ignored", std::nullopt, "-5", buildHost, buildPort},
      {"highest port", std::nullopt, "65535", buildHost, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt clears the variable, so a value set outside the test cannot reach the row.
    ScopedEnv host("RAZIVIZ_CONTROL_HOST", c.host);
    ScopedEnv port("RAZIVIZ_CONTROL_PORT", c.port);
    ControlSettings s = ControlSettings::FromBuildAndEnvironment();
    EXPECT_EQ(s.Host, c.wantHost);
    EXPECT_EQ(s.Port, c.wantPort);
  }
}

}  // namespace
}  // namespace raziviz::ui
