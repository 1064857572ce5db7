#pragma once

#include <string>

#include "cli/ServiceCommand.h"

namespace raziviz::cli {

// ServiceFailure is what a service command's caller decides on; the text
// beside it is for the user.
enum class ServiceFailure {
  None,
  NotAvailable,      // this system has no service manager of this kind
  NotAdministrator,  // the command needs an administrator's rights
  AlreadyInstalled,
  NotInstalled,
  AlreadyRunning,
  NotRunning,
  InvalidArgument,  // the service cannot be installed with these options
  TimedOut,         // the service did not reach the state asked for in time
  Other,
};

// ServiceReply is a service command's outcome: the one line it prints (what
// was done, or why not) and, on failure, its kind.
struct ServiceReply {
  ServiceFailure Failure = ServiceFailure::None;
  std::string Text;
  bool ok() const { return Failure == ServiceFailure::None; }
};

// ServiceManager installs and controls the client as a system service that
// starts with the system, with nobody logged on: the service runs
// `raziviz-cli service run` with the options given to Install, and writes
// the message log to the system's event log under an event source of its
// own. Each call is one command of `raziviz-cli service`.
class ServiceManager {
 public:
  // kServiceName names the service and its event source.
  static constexpr const char* kServiceName = "Raziviz";

  // Install registers the event source and the service: automatic start,
  // delayed after the system's start; restarted 10 s after a failure (the
  // process ending without reporting that it stopped). The control
  // server's settings of this environment (RAZIVIZ_CONTROL_HOST,
  // RAZIVIZ_CONTROL_PORT, SSL_CERT_FILE) go with it.
  static ServiceReply Install(const ServiceCommand& command);
  // Uninstall stops the service when it runs, removes it and its event
  // source; whatever part of an installation is there (after an install
  // that failed half-way, too).
  static ServiceReply Uninstall();
  // Start starts the service and waits until it runs.
  static ServiceReply Start();
  // Stop asks the service to stop and waits until it has.
  static ServiceReply Stop();
  // Status tells whether the service runs, and its exit code when not.
  static ServiceReply Status();
  // Run is the service's own process, started by the service manager: the
  // control client and its tunnels for the device ID until the service is
  // stopped or the system shuts down. Returns the process's exit status.
  static int Run(const ServiceCommand& command);
};

}  // namespace raziviz::cli
