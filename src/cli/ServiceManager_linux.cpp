#include "cli/ServiceManager.h"

#include "platform/StandardStreams.h"

namespace raziviz::cli {

namespace {

ServiceReply notAvailable() {
  return {ServiceFailure::NotAvailable, "Windows services are not available on this system"};
}

}  // namespace

ServiceReply ServiceManager::Install(const ServiceCommand&) { return notAvailable(); }
ServiceReply ServiceManager::Uninstall() { return notAvailable(); }
ServiceReply ServiceManager::Start() { return notAvailable(); }
ServiceReply ServiceManager::Stop() { return notAvailable(); }
ServiceReply ServiceManager::Status() { return notAvailable(); }

int ServiceManager::Run(const ServiceCommand&) {
  platform::WriteStandardStream(platform::StandardStream::Error, "raziviz-cli: " + notAvailable().Text + "\n");
  return 1;
}

}  // namespace raziviz::cli
