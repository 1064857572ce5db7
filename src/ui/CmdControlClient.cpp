#include "ui/CmdControlClient.h"

#include <utility>

#include "net/cmd/CmdClient.h"

namespace raziviz::ui {

CmdControlClient::CmdControlClient(net::CallMsg sink, net::cmd::StopHandler onStop)
    : client_(std::make_unique<net::cmd::CmdClient>(std::move(sink), std::move(onStop))) {}

// Defaulted here because the header only declares CmdClient, and unique_ptr needs the complete
// type to delete it.
CmdControlClient::~CmdControlClient() = default;

void CmdControlClient::Connect(const std::string& host, int port, const std::string& key) {
  client_->Connect(host, port, key);
}

bool CmdControlClient::GetStatus() { return client_->GetStatus(); }

void CmdControlClient::Close() { client_->Close(); }

ControlClientFactory CmdControlClient::Factory(net::cmd::StopHandler onStop) {
  return [onStop](net::CallMsg sink) -> std::shared_ptr<ControlClient> {
    return std::make_shared<CmdControlClient>(std::move(sink), onStop);
  };
}

}  // namespace raziviz::ui
