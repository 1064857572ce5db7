#include "cli/ServiceRegistry_win.h"

#include "platform/SocketAddress.h"

namespace raziviz::cli {

namespace {

const std::wstring kSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Raziviz";
const std::wstring kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\Raziviz";

// RegistryKey owns an open key.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

DWORD setValue(HKEY key, const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
  return static_cast<DWORD>(
      RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes)));
}

}  // namespace

std::string SystemErrorText(DWORD code) {
  return platform::SystemErrorText(static_cast<int>(code)) + " (system error " + std::to_string(code) + ")";
}

DWORD RegisterLogSource(const std::wstring& messageFile) {
  RegistryKey key;
  DWORD code = static_cast<DWORD>(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                                  nullptr, key.out(), nullptr));
  if (code != ERROR_SUCCESS) return code;
  code = setValue(key.get(), L"EventMessageFile", REG_EXPAND_SZ, messageFile.c_str(),
                  (messageFile.size() + 1) * sizeof(wchar_t));
  if (code != ERROR_SUCCESS) return code;
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  return setValue(key.get(), L"TypesSupported", REG_DWORD, &types, sizeof types);
}

DWORD RemoveLogSource() {
  // The key with everything in it; ERROR_FILE_NOT_FOUND when there is none.
  return static_cast<DWORD>(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSourceKey.c_str()));
}

DWORD SetServiceEnvironment(const std::vector<std::wstring>& entries) {
  RegistryKey key;
  DWORD code = static_cast<DWORD>(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey.c_str(), 0, KEY_SET_VALUE, key.out()));
  if (code != ERROR_SUCCESS) return code;
  if (entries.empty()) {
    code = static_cast<DWORD>(RegDeleteValueW(key.get(), L"Environment"));
    return code == ERROR_FILE_NOT_FOUND ? static_cast<DWORD>(ERROR_SUCCESS) : code;
  }
  // A multi-string: each entry ended by a null, the list by one more.
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return setValue(key.get(), L"Environment", REG_MULTI_SZ, block.data(), block.size() * sizeof(wchar_t));
}

std::vector<std::wstring> ServiceEnvironment() {
  std::vector<std::wstring> entries;
  DWORD type = 0, bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, &type, nullptr,
                   &bytes) != ERROR_SUCCESS) {
    return entries;
  }
  std::wstring block(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kServiceKey.c_str(), L"Environment", RRF_RT_REG_MULTI_SZ, &type, block.data(),
                   &bytes) != ERROR_SUCCESS) {
    return entries;
  }
  block.resize(bytes / sizeof(wchar_t));
  std::size_t start = 0;
  while (start < block.size()) {
    const std::size_t end = block.find(L'\0', start);
    const std::size_t stop = end == std::wstring::npos ? block.size() : end;
    if (stop > start) entries.push_back(block.substr(start, stop - start));
    start = stop + 1;
  }
  return entries;
}

DWORD ConfigureService(SC_HANDLE service, std::string& notes) {
  auto set = [&](DWORD level, void* info, const char* what) -> DWORD {
    if (ChangeServiceConfig2W(service, level, info)) return ERROR_SUCCESS;
    const DWORD code = GetLastError();
    if (code != ERROR_INVALID_LEVEL) return code;
    notes += std::string(notes.empty() ? "" : "; ") + "this system cannot " + what;
    return ERROR_SUCCESS;
  };
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (DWORD code = set(SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delay its start")) return code;
  std::wstring description = L"Keeps this computer's port mappings reachable through the tunnel servers.";
  SERVICE_DESCRIPTIONW text{description.data()};
  if (DWORD code = set(SERVICE_CONFIG_DESCRIPTION, &text, "describe it")) return code;
  // Restart 10 s after each failure; the count of failures starts again
  // after a day without one. A stop the service reports (with any exit
  // code) is no failure.
  SC_ACTION restart[3];
  for (auto& a : restart) a = {SC_ACTION_RESTART, 10'000};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = 24 * 60 * 60;
  actions.cActions = 3;
  actions.lpsaActions = restart;
  return set(SERVICE_CONFIG_FAILURE_ACTIONS, &actions, "restart it after a failure");
}

}  // namespace raziviz::cli
