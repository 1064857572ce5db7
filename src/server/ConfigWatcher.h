#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/Mutex.h"

namespace raziviz::server {

// ConfigWatcher calls OnChange whenever a file's modification time or size
// changes, checking once per period. Polling needs nothing of the platform
// and also sees a file that an editor replaces by renaming.
class ConfigWatcher {
 public:
  ConfigWatcher(std::string path, std::chrono::milliseconds period, std::function<void()> onChange);
  // Stops checking and joins the thread.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

 private:
  struct Stamp {
    std::int64_t modified = 0;
    std::uintmax_t size = 0;
    bool exists = false;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const;
  void loop();

  const std::string path_;
  const std::chrono::milliseconds period_;
  const std::function<void()> onChange_;
  platform::Mutex mu_;
  platform::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  // thread_ is declared last: it uses everything above.
  std::thread thread_;
};

}  // namespace raziviz::server
