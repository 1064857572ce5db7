#pragma once

// What the service's commands and its process share on Windows: service
// handles, system error texts, and the service's registry values (its event
// source, its environment).

#include <windows.h>

#include <string>
#include <vector>

namespace raziviz::cli {

// ServiceHandle owns a handle of the service manager or of one service.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ServiceHandle(ServiceHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// SystemErrorText is the system's text for an error code, in UTF-8, with
// its number: "access denied (system error 5)".
std::string SystemErrorText(DWORD code);

// RegisterLogSource registers the service's event source in the
// Application log, its messages in messageFile (this program). Returns
// ERROR_SUCCESS or the system's error.
DWORD RegisterLogSource(const std::wstring& messageFile);
// RemoveLogSource removes the event source: ERROR_SUCCESS when it was
// there, ERROR_FILE_NOT_FOUND when it was not, or the system's error.
DWORD RemoveLogSource();

// SetServiceEnvironment sets the installed service's variables
// ("NAME=value" each), as the service manager gives them to its process.
DWORD SetServiceEnvironment(const std::vector<std::wstring>& entries);
// ServiceEnvironment reads them back (none when the value is missing).
std::vector<std::wstring> ServiceEnvironment();

// ConfigureService sets what creating a service does not: its start
// delayed after the system's, its description, and its recovery actions
// (restart 10 s after each failure). A setting this system does not know
// (Wine's service manager has no delayed start) is left out and named in
// notes. Returns ERROR_SUCCESS or the system's error.
DWORD ConfigureService(SC_HANDLE service, std::string& notes);

}  // namespace raziviz::cli
