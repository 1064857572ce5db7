#pragma once

#include <memory>
#include <string>

#include "net/CallMsg.h"
#include "net/cmd/ControlStop.h"
#include "ui/ControlClient.h"

namespace raziviz::net::cmd {
class CmdClient;
}

namespace raziviz::ui {

// CmdControlClient is the front end's real control client: a CmdClient.
class CmdControlClient : public ControlClient {
 public:
  // onStop is told when the control client stops for good (see
  // net::cmd::ControlStop).
  CmdControlClient(net::CallMsg sink, net::cmd::StopHandler onStop);
  ~CmdControlClient() override;

  void Connect(const std::string& host, int port, const std::string& key) override;
  bool GetStatus() override;
  void Close() override;

  // Factory makes a CmdControlClient per tap, each with onStop.
  static ControlClientFactory Factory(net::cmd::StopHandler onStop);

 private:
  std::unique_ptr<net::cmd::CmdClient> client_;
};

}  // namespace raziviz::ui
