#pragma once

#include <memory>
#include <string>

#include "net/CallMsg.h"
#include "ui/ControlClient.h"

namespace raziviz::net::cmd {
class CmdClient;
}

namespace raziviz::ui {

// CmdControlClient is the front end's real control client: a CmdClient.
class CmdControlClient : public ControlClient {
 public:
  explicit CmdControlClient(net::CallMsg sink);
  ~CmdControlClient() override;

  void Connect(const std::string& host, int port, const std::string& key) override;
  bool GetStatus() override;
  void Close() override;

  // Factory makes a CmdControlClient per tap.
  static ControlClientFactory Factory();

 private:
  std::unique_ptr<net::cmd::CmdClient> client_;
};

}  // namespace raziviz::ui
