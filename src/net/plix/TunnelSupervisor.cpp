#include "net/plix/TunnelSupervisor.h"

#include <atomic>
#include <utility>

#include "net/plix/RouterTable.h"

namespace raziviz::net::plix {

namespace {

constexpr std::chrono::milliseconds kPeriod{10000};

std::atomic<std::chrono::milliseconds::rep> periodMs{kPeriod.count()};

// wanted is whether the tunnel is still to run.
bool wanted(const bean::LocalInnerWear& route, const PlixClient& client) {
  return !client.Closed() && ActiveRoutes().Contains(route.ConfigKey) && IsFiled(client);
}

}  // namespace

bool IsFiled(const PlixClient& client) {
  auto route = client.Data();
  if (!route) return false;
  auto filed = TunnelClients().Load(route->ConfigKey);
  return filed && filed->get() == &client;
}

std::chrono::milliseconds SupervisorPeriod() { return std::chrono::milliseconds(periodMs.load()); }

void SetSupervisorPeriod(std::chrono::milliseconds period) { periodMs.store(period.count()); }

int RunningSupervisors() { return static_cast<int>(SupervisorThreads().Running()); }

Status StartSupervisor(std::shared_ptr<bean::LocalInnerWear> route, std::shared_ptr<PlixClient> client) {
  // The route table owns the thread; it ends soon after its tunnel is
  // stopped, and CloseTunnel joins it. The client goes with the thread's
  // captures: closed by then, its destruction joins nothing more.
  return SupervisorThreads().Spawn(
      [route = std::move(route), client = std::move(client)] { tunnelSupervisor(route, client); });
}

void tunnelSupervisor(const std::shared_ptr<bean::LocalInnerWear>& route, const std::shared_ptr<PlixClient>& client) {
  bool previous = false;
  while (wanted(*route, *client)) {
    const bool current = client->GetStatus();
    if (!current) {
      client->CallMsg("正在重新连接");
      client->Connect(route);
      if (!wanted(*route, *client)) break;
    }
    // The table is drawn after any reconnection, so it shows its outcome.
    if (current != previous) PrintTable(client->CallMsg);
    previous = current;
    client->WaitClosed(SupervisorPeriod());
  }
  client->Close();
  TunnelClients().CompareAndDelete(route->ConfigKey, client);
}

}  // namespace raziviz::net::plix
