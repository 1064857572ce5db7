#include "net/plix/TunnelSupervisor.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "net/plix/RouterTable.h"

namespace raziviz::net::plix {

namespace {

constexpr std::chrono::milliseconds kPeriod{10000};

std::atomic<std::chrono::milliseconds::rep> periodMs{kPeriod.count()};
std::atomic<int> running{0};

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

int RunningSupervisors() { return running.load(); }

Status StartSupervisor(std::shared_ptr<bean::LocalInnerWear> route, std::shared_ptr<PlixClient> client) {
  running.fetch_add(1);
  try {
    // Detached: the thread holds what it uses and ends on its own soon after
    // its tunnel is stopped.
    std::thread([route = std::move(route), client = std::move(client)]() mutable {
      tunnelSupervisor(route, client);
      route.reset();
      client.reset();
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    running.fetch_sub(1);
    return Error{e.what()};
  }
  return Status::Ok();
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
