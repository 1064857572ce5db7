// The service's own process: `raziviz-cli service run`, started by the
// service manager.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/ClientSession.h"
#include "cli/ServiceManager.h"
#include "cli/ServiceRegistry_win.h"
#include "platform/Mutex.h"
#include "platform/StandardStreams.h"
#include "platform/WideText_win.h"
#include "ui/ProcessEnd.h"

namespace raziviz::cli {

namespace {

// The message of every event: its one string as it is (windows/EventMessages.mc).
constexpr DWORD kLogLineEvent = 1;
// How long stopping may take, as told to the service manager.
constexpr DWORD kStopHint = 5000;
constexpr DWORD kStartHint = 10000;

// EventLogWriter writes message-log lines to the Application event log
// under the service's event source.
class EventLogWriter {
 public:
  EventLogWriter() : handle_(RegisterEventSourceW(nullptr, platform::Widen(ServiceManager::kServiceName).c_str())) {}
  ~EventLogWriter() {
    if (handle_ != nullptr) DeregisterEventSource(handle_);
  }
  EventLogWriter(const EventLogWriter&) = delete;
  EventLogWriter& operator=(const EventLogWriter&) = delete;

  void Write(const std::string& line) const {
    if (handle_ == nullptr) return;
    const std::wstring text = platform::Widen(line);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(handle_, EVENTLOG_INFORMATION_TYPE, 0, kLogLineEvent, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE handle_;
};

// Event owns a manual-reset event.
class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() { CloseHandle(handle_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Set() const { SetEvent(handle_); }
  void Wait() const { WaitForSingleObject(handle_, INFINITE); }

 private:
  HANDLE handle_;
};

// applyServiceEnvironment sets the variables kept at install in this
// process. The service manager of Windows has done so already; Wine's does
// not.
void applyServiceEnvironment() {
  for (const std::wstring& entry : ServiceEnvironment()) {
    const std::size_t eq = entry.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    const std::wstring name = entry.substr(0, eq), value = entry.substr(eq + 1);
    SetEnvironmentVariableW(name.c_str(), value.c_str());
    _wputenv_s(name.c_str(), value.c_str());
  }
}

// redirectDiagnosticLog makes standard error, where the diagnostic log
// goes, the file given at install (appended to) or nothing. Returns the
// reason when the file cannot be opened (the log then goes nowhere). The
// handle stays open as standard error for the process's life.
std::string redirectDiagnosticLog(const std::string& file) {
  const std::wstring path = file.empty() ? L"NUL" : platform::Widen(file);
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string problem;
  if (h == INVALID_HANDLE_VALUE) {
    problem = "cannot open the diagnostic log " + file + ": " + SystemErrorText(GetLastError());
    h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return problem;
  }
  SetStdHandle(STD_ERROR_HANDLE, h);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd >= 0 && fd != 2) {
    _dup2(fd, 2);
    // fd 2 holds a handle of its own now; h stays the standard handle.
  }
  return problem;
}

// configureItself gives a service installed by the installer package
// (which cannot set them) the delayed start and the recovery actions that
// `service install` sets. Returns what went wrong, or the settings this
// system cannot apply, for the event log; empty when all is set.
std::string configureItself() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return "cannot open the service manager: " + SystemErrorText(GetLastError());
  ServiceHandle service(
      OpenServiceW(manager.get(), platform::Widen(ServiceManager::kServiceName).c_str(), SERVICE_CHANGE_CONFIG));
  if (!service) return "cannot open the service's settings: " + SystemErrorText(GetLastError());
  std::string notes;
  if (const DWORD code = ConfigureService(service.get(), notes); code != ERROR_SUCCESS) {
    return "cannot set the service's start and recovery: " + SystemErrorText(code);
  }
  if (!notes.empty()) return "the service's start and recovery are set, but " + notes;
  return {};
}

// ServiceProcess is what the service manager's calls reach: the status
// reported, the stop request, the exit status.
class ServiceProcess {
 public:
  explicit ServiceProcess(const ServiceCommand& command) : command_(command) {}

  // Main is the service's main function, on the dispatcher's thread.
  void Main() {
    handle_ = RegisterServiceCtrlHandlerExW(platform::Widen(ServiceManager::kServiceName).c_str(), onControl, this);
    if (handle_ == nullptr) {
      // No status can be reported without the handle: the event log is the
      // only place to say why the service never started.
      const DWORD code = GetLastError();
      EventLogWriter().Write("cannot take the service manager's controls: " + SystemErrorText(code));
      return;
    }
    report(SERVICE_START_PENDING, kStartHint);
    applyServiceEnvironment();
    const std::string logProblem = redirectDiagnosticLog(command_.DiagnosticLog);
    {
      // Shared: a lower layer may keep the sink a little longer.
      auto log = std::make_shared<EventLogWriter>();
      if (!logProblem.empty()) log->Write(logProblem);
      if (const std::string problem = configureItself(); !problem.empty()) log->Write(problem);
      // The server's order to stop and an undecodable route list stop the
      // service with -1 and 1: reported as stopped, so not restarted.
      ClientSession session(
          command_.DeviceId.value_or(""), [log](const std::string& line) { log->Write(line); },
          [this](net::cmd::ControlStop why) { Finish(ui::ExitStatusOf(why)); });
      report(SERVICE_RUNNING);
      stop_.Wait();
      report(SERVICE_STOP_PENDING, kStopHint);
      // The session ends here: the control connection, then the tunnels.
    }
    std::fflush(nullptr);
    report(SERVICE_STOPPED);
  }

  // Finish ends the service with status (a stop request: 0).
  void Finish(int status) {
    {
      platform::MutexLock lock(mutex_);
      if (!finishing_) exitStatus_ = status;
      finishing_ = true;
    }
    stop_.Set();
  }

  int ExitStatus() const {
    platform::MutexLock lock(mutex_);
    return exitStatus_;
  }

 private:
  static DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
    auto* self = static_cast<ServiceProcess*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self->report(SERVICE_STOP_PENDING, kStopHint);
        self->Finish(0);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void report(DWORD state, DWORD waitHint = 0) {
    platform::MutexLock lock(mutex_);
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWaitHint = waitHint;
    // A stop is reported pending once, whether a control or the service
    // itself asked for it first.
    if (state == SERVICE_STOP_PENDING) {
      if (stopPending_) return;
      stopPending_ = true;
    }
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++checkPoint_ : 0;
    if (state == SERVICE_STOPPED && exitStatus_ != 0) {
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus_);
    }
    SetServiceStatus(handle_, &status);
  }

  const ServiceCommand& command_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  Event stop_;
  mutable platform::Mutex mutex_;
  DWORD checkPoint_ GUARDED_BY(mutex_) = 0;
  int exitStatus_ GUARDED_BY(mutex_) = 0;
  bool finishing_ GUARDED_BY(mutex_) = false;
  // stopPending_ is true once SERVICE_STOP_PENDING has been reported.
  bool stopPending_ GUARDED_BY(mutex_) = false;
};

// The process being run as the service, for the service manager's call of
// serviceMain (which takes no context).
ServiceProcess* running = nullptr;

void WINAPI serviceMain(DWORD, LPWSTR*) { running->Main(); }

}  // namespace

int ServiceManager::Run(const ServiceCommand& command) {
  ServiceProcess process(command);
  running = &process;
  std::wstring name = platform::Widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped.
  const bool dispatched = StartServiceCtrlDispatcherW(table);
  const DWORD code = GetLastError();
  running = nullptr;
  if (!dispatched) {
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      platform::WriteStandardStream(
          platform::StandardStream::Error,
          "raziviz-cli: service run is for the service manager (use: raziviz-cli service start)\n");
    } else {
      // The system's text is in its language: as UTF-16 to a console.
      platform::WriteStandardStream(platform::StandardStream::Error,
                                    "raziviz-cli: service run: " + SystemErrorText(code) + "\n");
    }
    return 1;
  }
  return process.ExitStatus();
}

}  // namespace raziviz::cli
