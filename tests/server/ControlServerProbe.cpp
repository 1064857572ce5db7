#include "server/ControlServerProbe.h"

#include <utility>

namespace raziviz::server {

Result<std::unique_ptr<ControlServer>> ControlServerProbe::Start(const std::shared_ptr<ControlServerProbe>& probe,
                                                                 ControlServerOptions options) {
  options.OnChange = [probe] { probe->changed(); };
  auto started = ControlServer::Start(std::move(options));
  if (!started) return started.error();
  {
    std::lock_guard lock(probe->mu_);
    probe->server_ = started.value().get();
  }
  probe->changed_.notify_all();
  return std::move(started.value());
}

void ControlServerProbe::changed() {
  // Taken and let go before the wake-up: a waiter between its check and its
  // wait holds the lock, so the news cannot slip in between.
  { std::lock_guard lock(mu_); }
  changed_.notify_all();
}

bool ControlServerProbe::WaitDevice(const std::string& device, const std::function<bool(const DeviceRecord&)>& pred,
                                    std::chrono::milliseconds deadline) const {
  // The server is asked with the probe's lock held; it tells OnChange
  // without its own, so the two locks are always taken in this order.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] { return server_ != nullptr && pred(server_->Device(device)); });
}

bool ControlServerProbe::WaitConnected(const std::string& device, std::chrono::milliseconds deadline) const {
  return WaitDevice(
      device, [](const DeviceRecord& d) { return d.Connections > 0; }, deadline);
}

std::vector<std::string> ControlServerProbe::Reports(const std::string& device) const {
  std::lock_guard lock(mu_);
  if (server_ == nullptr) return {};
  DeviceRecord d = server_->Device(device);
  return {d.Reports.begin(), d.Reports.end()};
}

std::vector<std::string> ControlServerProbe::TipsAnswers(const std::string& device) const {
  std::lock_guard lock(mu_);
  if (server_ == nullptr) return {};
  DeviceRecord d = server_->Device(device);
  return {d.TipsAnswers.begin(), d.TipsAnswers.end()};
}

}  // namespace raziviz::server
