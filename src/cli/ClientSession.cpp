#include "cli/ClientSession.h"

#include <utility>

#include "net/plix/RouterTable.h"
#include "ui/CmdControlClient.h"
#include "ui/ControlSettings.h"

namespace raziviz::cli {

ClientSession::ClientSession(const std::string& deviceId, std::function<void(const std::string&)> echo,
                             net::cmd::StopHandler onStop)
    : model_(std::make_unique<ui::FrontEnd>(ui::ControlSettings::FromBuildAndEnvironment(),
                                            ui::CmdControlClient::Factory(std::move(onStop)),
                                            ui::FrontEndHooks{{}, std::move(echo)})) {
  model_->SetEntryText(deviceId);
  model_->RequestTap();
}

ClientSession::~ClientSession() {
  // The control connection first, so that no new route list starts a
  // tunnel while they are being stopped.
  model_.reset();
  net::plix::CloseTunnel();
}

}  // namespace raziviz::cli
