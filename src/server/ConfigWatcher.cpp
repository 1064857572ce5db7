#include "platform/Mutex.h"
#include "server/ConfigWatcher.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace raziviz::server {

ConfigWatcher::ConfigWatcher(std::string path, std::chrono::milliseconds period, std::function<void()> onChange)
    : path_(std::move(path)), period_(period), onChange_(std::move(onChange)) {
  thread_ = std::thread([this] { loop(); });
}

ConfigWatcher::~ConfigWatcher() {
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  thread_.join();
}

ConfigWatcher::Stamp ConfigWatcher::stamp() const {
  std::error_code ec;
  Stamp s;
  auto modified = std::filesystem::last_write_time(path_, ec);
  if (ec) return s;
  auto size = std::filesystem::file_size(path_, ec);
  if (ec) return s;
  s.modified = modified.time_since_epoch().count();
  s.size = size;
  s.exists = true;
  return s;
}

void ConfigWatcher::loop() {
  Stamp last = stamp();
  platform::MutexLock lock(mu_);
  while (!cv_.WaitFor(lock, period_, [&]() REQUIRES(mu_) { return stopping_; })) {
    lock.Unlock();
    Stamp now = stamp();
    // A file that is gone for a moment (being replaced) is not a change.
    if (now.exists && !(now == last)) {
      last = now;
      onChange_();
    }
    lock.Lock();
  }
}

}  // namespace raziviz::server
