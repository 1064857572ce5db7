#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/CallMsg.h"

namespace raziviz::ui {

// ControlClient is what the front end needs of the control client: the three
// operations it calls from the tap handler and the watchdog. Implementations
// must allow all three from different threads at the same time.
class ControlClient {
 public:
  virtual ~ControlClient() = default;
  // Connect returns once the dial has succeeded or failed; a failure has
  // already been reported through the client's sink.
  virtual void Connect(const std::string& host, int port, const std::string& key) = 0;
  // GetStatus is true while the latest connection is registered and up.
  virtual bool GetStatus() = 0;
  // Close ends every tunnel, then the control connection.
  virtual void Close() = 0;
};

// ControlClientFactory makes a client with no connection yet that reports
// through sink.
using ControlClientFactory = std::function<std::shared_ptr<ControlClient>(net::CallMsg sink)>;

}  // namespace raziviz::ui
