#pragma once

#include <optional>
#include <string>
#include <vector>

namespace raziviz::cli {

// ServiceCommand is one `raziviz-cli service ...` command line:
//   service install --device-id ID [--diagnostic-log FILE]
//   service uninstall | start | stop | status
//   service run --device-id ID [--diagnostic-log FILE]   (the service manager's)
struct ServiceCommand {
  enum class Action { Install, Uninstall, Start, Stop, Status, Run };

  Action What = Action::Status;
  std::optional<std::string> DeviceId;
  // DiagnosticLog is the file that gets the dated diagnostic log; empty:
  // the service writes it nowhere.
  std::string DiagnosticLog;
  // Error is why the arguments were not taken; empty when they were.
  std::string Error;

  // Parse reads the arguments after "service".
  static ServiceCommand Parse(const std::vector<std::string>& arguments);

  // RunArguments is what the installed service is started with (after the
  // program's path): service run and this command's options.
  std::vector<std::string> RunArguments() const;
};

}  // namespace raziviz::cli
