#include "cli/ServiceCommand.h"

#include <string_view>

namespace raziviz::cli {

namespace {

struct ActionName {
  std::string_view name;
  ServiceCommand::Action action;
  // takesOptions: install and run carry the device ID and the log file.
  bool takesOptions;
};

constexpr ActionName kActions[] = {
    {"install", ServiceCommand::Action::Install, true}, {"uninstall", ServiceCommand::Action::Uninstall, false},
    {"start", ServiceCommand::Action::Start, false},    {"stop", ServiceCommand::Action::Stop, false},
    {"status", ServiceCommand::Action::Status, false},  {"run", ServiceCommand::Action::Run, true},
};

}  // namespace

ServiceCommand ServiceCommand::Parse(const std::vector<std::string>& arguments) {
  ServiceCommand command;
  if (arguments.empty()) {
    command.Error = "service needs a command: install, uninstall, start, stop or status";
    return command;
  }
  const ActionName* action = nullptr;
  for (const auto& a : kActions) {
    if (arguments[0] == a.name) action = &a;
  }
  if (action == nullptr) {
    command.Error = "unknown service command: " + arguments[0];
    return command;
  }
  command.What = action->action;
  // Each option as "--name VALUE" or "--name=VALUE".
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (!action->takesOptions) {
      command.Error = "service " + arguments[0] + " takes no arguments: " + a;
      return command;
    }
    const std::string name = a.substr(0, a.find('='));
    std::string* target = name == "--device-id"        ? &command.DeviceId.emplace()
                          : name == "--diagnostic-log" ? &command.DiagnosticLog
                                                       : nullptr;
    if (target == nullptr) {
      command.Error = "unknown argument: " + a;
      return command;
    }
    if (name.size() < a.size()) {
      *target = a.substr(name.size() + 1);
    } else if (i + 1 < arguments.size()) {
      *target = arguments[++i];
    } else {
      command.Error = name + " needs a value";
      return command;
    }
  }
  if (action->takesOptions && !command.DeviceId) command.Error = "--device-id is required";
  return command;
}

std::vector<std::string> ServiceCommand::RunArguments() const {
  std::vector<std::string> args{"service", "run", "--device-id", DeviceId.value_or("")};
  if (!DiagnosticLog.empty()) {
    args.push_back("--diagnostic-log");
    args.push_back(DiagnosticLog);
  }
  return args;
}

}  // namespace raziviz::cli
