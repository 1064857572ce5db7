#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "server/ControlServer.h"

namespace raziviz::server {

// ControlServerProbe watches one control server for tests: it waits until a
// device's record reaches a state, told of every change through the
// server's OnChange. Safe from any thread.
class ControlServerProbe {
 public:
  // Start starts a control server that tells probe of its changes, and
  // points probe at it. The server keeps probe alive; probe's calls may be
  // made while the server runs.
  static Result<std::unique_ptr<ControlServer>> Start(const std::shared_ptr<ControlServerProbe>& probe,
                                                      ControlServerOptions options);

  // WaitDevice waits until pred holds for the device's record; false when
  // the deadline passed first.
  bool WaitDevice(const std::string& device, const std::function<bool(const DeviceRecord&)>& pred,
                  std::chrono::milliseconds deadline) const;
  // WaitConnected waits until the device has a registered connection.
  bool WaitConnected(const std::string& device, std::chrono::milliseconds deadline) const;
  // Reports and TipsAnswers are the system reports the device's CONNECTs
  // and TIPS answers carried, oldest first.
  std::vector<std::string> Reports(const std::string& device) const;
  std::vector<std::string> TipsAnswers(const std::string& device) const;

 private:
  void changed();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // server_ is the server Start started last; it outlives every call.
  ControlServer* server_ = nullptr;  // guarded by mu_
};

}  // namespace raziviz::server
