#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/ServiceManager.h"
#include "cli/ServiceRegistry_win.h"
#include "cli/WindowsCommandLine.h"
#include "platform/Result.h"
#include "platform/WideText_win.h"

namespace raziviz::cli {

namespace {

using namespace std::chrono_literals;

// How long start and stop wait for the service to get there.
constexpr auto kStartWait = 30s;
constexpr auto kStopWait = 20s;
constexpr auto kPollPeriod = 100ms;

std::string name() { return ServiceManager::kServiceName; }

ServiceReply failure(ServiceFailure kind, std::string text) { return {kind, std::move(text)}; }

// systemFailure turns the last error of a call into a reply.
ServiceReply systemFailure(const std::string& what, DWORD code) {
  if (code == ERROR_ACCESS_DENIED) {
    return failure(ServiceFailure::NotAdministrator,
                   what + ": administrator rights are needed (run it from an elevated prompt)");
  }
  if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
    return failure(ServiceFailure::NotInstalled, "service " + name() + " is not installed");
  }
  return failure(ServiceFailure::Other, what + ": " + SystemErrorText(code));
}

// openService opens the service; a null handle and the reply when that fails.
ServiceHandle openService(DWORD managerAccess, DWORD access, ServiceReply& reply) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, managerAccess));
  if (!manager) {
    reply = systemFailure("cannot open the service manager", GetLastError());
    return ServiceHandle();
  }
  ServiceHandle service(OpenServiceW(manager.get(), platform::Widen(name()).c_str(), access));
  if (!service) reply = systemFailure("cannot open service " + name(), GetLastError());
  return service;
}

Result<SERVICE_STATUS_PROCESS> query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return Error{"cannot query service " + name() + ": " + SystemErrorText(GetLastError())};
  }
  return status;
}

// exitCode is the code the service stopped with: its own, or the system's.
long long exitCode(const SERVICE_STATUS_PROCESS& status) {
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    return static_cast<int>(status.dwServiceSpecificExitCode);
  }
  return status.dwWin32ExitCode;
}

// waitFor polls the service until it is in state, has left every pending
// state for another one, or the wait is over. Returns the last status read.
Result<SERVICE_STATUS_PROCESS> waitFor(SC_HANDLE service, DWORD state, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto status = query(service);
    if (!status) return status;
    const DWORD now = status->dwCurrentState;
    const bool pending = now == SERVICE_START_PENDING || now == SERVICE_STOP_PENDING ||
                         now == SERVICE_CONTINUE_PENDING || now == SERVICE_PAUSE_PENDING;
    if (now == state || !pending || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(kPollPeriod);
  }
}

// The variables of the control server's settings that the service keeps.
constexpr const wchar_t* kKeptVariables[] = {L"RAZIVIZ_CONTROL_HOST", L"RAZIVIZ_CONTROL_PORT", L"SSL_CERT_FILE"};

std::vector<std::wstring> keptEnvironment() {
  std::vector<std::wstring> entries;
  for (const wchar_t* variable : kKeptVariables) {
    const DWORD size = GetEnvironmentVariableW(variable, nullptr, 0);
    if (size == 0) continue;
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(variable, value.data(), size);
    value.resize(n);
    entries.push_back(std::wstring(variable) + L"=" + value);
  }
  return entries;
}

std::wstring programPath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

ServiceReply ServiceManager::Install(const ServiceCommand& command) {
  const std::string& deviceId = command.DeviceId.value_or("");
  // The service manager expands %NAME% in a service's command line, and
  // has no way to escape it.
  if (deviceId.find('%') != std::string::npos || command.DiagnosticLog.find('%') != std::string::npos) {
    return failure(ServiceFailure::InvalidArgument, "a service cannot be given a device ID or a file name with %");
  }
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) return systemFailure("cannot open the service manager", GetLastError());
  const std::wstring serviceName = platform::Widen(name());
  if (ServiceHandle existing(OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_QUERY_STATUS)); existing) {
    return failure(ServiceFailure::AlreadyInstalled, "service " + name() + " is already installed");
  }
  std::string logFile = command.DiagnosticLog;
  if (!logFile.empty()) {
    // The service runs in the system's folder: the file's full path.
    std::wstring full(MAX_PATH * 4, L'\0');
    const DWORD n =
        GetFullPathNameW(platform::Widen(logFile).c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n > 0 && n < full.size()) {
      full.resize(n);
      logFile = platform::Narrow(full);
    }
  }
  ServiceCommand run = command;
  run.DiagnosticLog = logFile;
  const std::wstring commandLine = platform::Widen(QuoteWindowsArgument(platform::Narrow(programPath())) + " " +
                                                   JoinWindowsCommandLine(run.RunArguments()));

  if (const DWORD code = RegisterLogSource(programPath()); code != ERROR_SUCCESS) {
    return systemFailure("cannot register the event source " + name(), code);
  }
  ServiceHandle service(CreateServiceW(manager.get(), serviceName.c_str(), serviceName.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD code = GetLastError();
    // A service installed meanwhile keeps the event source it uses.
    if (code == ERROR_SERVICE_EXISTS) {
      return failure(ServiceFailure::AlreadyInstalled, "service " + name() + " is already installed");
    }
    (void)RemoveLogSource();
    return systemFailure("cannot install service " + name(), code);
  }
  std::string notes;
  ServiceReply configured;
  if (const DWORD code = ConfigureService(service.get(), notes); code != ERROR_SUCCESS) {
    configured = systemFailure("cannot configure service " + name(), code);
  }
  if (configured.ok()) {
    if (const DWORD code = SetServiceEnvironment(keptEnvironment()); code != ERROR_SUCCESS) {
      configured = systemFailure("cannot set the environment of service " + name(), code);
    }
  }
  if (!configured.ok()) {
    // Nothing half-installed is left behind.
    DeleteService(service.get());
    (void)RemoveLogSource();
    return configured;
  }
  return {ServiceFailure::None, "service " + name() +
                                    " installed: starts with Windows (delayed), restarts 10 s after a failure" +
                                    (notes.empty() ? "" : " (but " + notes + ")")};
}

ServiceReply ServiceManager::Uninstall() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return systemFailure("cannot open the service manager", GetLastError());
  bool removedService = false;
  ServiceHandle service(
      OpenServiceW(manager.get(), platform::Widen(name()).c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) {
    const DWORD code = GetLastError();
    if (code != ERROR_SERVICE_DOES_NOT_EXIST) return systemFailure("cannot open service " + name(), code);
  } else {
    SERVICE_STATUS status{};
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
      (void)waitFor(service.get(), SERVICE_STOPPED, kStopWait);
    }
    if (!DeleteService(service.get())) {
      const DWORD code = GetLastError();
      if (code != ERROR_SERVICE_MARKED_FOR_DELETE) return systemFailure("cannot remove service " + name(), code);
    }
    removedService = true;
  }
  const DWORD source = RemoveLogSource();
  if (source != ERROR_SUCCESS && source != ERROR_FILE_NOT_FOUND) {
    return systemFailure("cannot remove the event source " + name(), source);
  }
  if (!removedService && source == ERROR_FILE_NOT_FOUND) {
    return failure(ServiceFailure::NotInstalled, "service " + name() + " is not installed");
  }
  if (!removedService) {
    return {ServiceFailure::None, "service " + name() + " was not installed; its event source was removed"};
  }
  return {ServiceFailure::None, "service " + name() + " uninstalled"};
}

ServiceReply ServiceManager::Start() {
  ServiceReply reply;
  ServiceHandle service = openService(SC_MANAGER_CONNECT, SERVICE_START | SERVICE_QUERY_STATUS, reply);
  if (!service) return reply;
  if (!StartServiceW(service.get(), 0, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_ALREADY_RUNNING) {
      return failure(ServiceFailure::AlreadyRunning, "service " + name() + " is already running");
    }
    return systemFailure("cannot start service " + name(), code);
  }
  auto status = waitFor(service.get(), SERVICE_RUNNING, kStartWait);
  if (!status) return failure(ServiceFailure::Other, status.error().text);
  if (status->dwCurrentState == SERVICE_RUNNING) return {ServiceFailure::None, "service " + name() + " started"};
  if (status->dwCurrentState == SERVICE_STOPPED) {
    return failure(ServiceFailure::Other, "service " + name() + " stopped right after it started (exit code " +
                                              std::to_string(exitCode(*status)) + ")");
  }
  return failure(ServiceFailure::TimedOut,
                 "service " + name() + " did not start within " + std::to_string(kStartWait.count()) + " s");
}

ServiceReply ServiceManager::Stop() {
  ServiceReply reply;
  ServiceHandle service = openService(SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS, reply);
  if (!service) return reply;
  SERVICE_STATUS sent{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &sent)) {
    const DWORD code = GetLastError();
    if (code == ERROR_SERVICE_NOT_ACTIVE) {
      return failure(ServiceFailure::NotRunning, "service " + name() + " is not running");
    }
    return systemFailure("cannot stop service " + name(), code);
  }
  auto status = waitFor(service.get(), SERVICE_STOPPED, kStopWait);
  if (!status) return failure(ServiceFailure::Other, status.error().text);
  if (status->dwCurrentState != SERVICE_STOPPED) {
    return failure(ServiceFailure::TimedOut,
                   "service " + name() + " did not stop within " + std::to_string(kStopWait.count()) + " s");
  }
  return {ServiceFailure::None, "service " + name() + " stopped"};
}

ServiceReply ServiceManager::Status() {
  ServiceReply reply;
  ServiceHandle service = openService(SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, reply);
  if (!service) return reply;
  auto status = query(service.get());
  if (!status) return failure(ServiceFailure::Other, status.error().text);
  std::string state;
  switch (status->dwCurrentState) {
    case SERVICE_RUNNING:
      state = "running (process " + std::to_string(status->dwProcessId) + ")";
      break;
    case SERVICE_STOPPED:
      state = "stopped (exit code " + std::to_string(exitCode(*status)) + ")";
      break;
    case SERVICE_START_PENDING:
      state = "starting";
      break;
    case SERVICE_STOP_PENDING:
      state = "stopping";
      break;
    default:
      state = "state " + std::to_string(status->dwCurrentState);
  }
  return {ServiceFailure::None, "service " + name() + ": " + state};
}

}  // namespace raziviz::cli
