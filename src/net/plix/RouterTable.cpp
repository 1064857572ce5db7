#include "net/plix/RouterTable.h"

#include <atomic>
#include <cstdint>

#include "net/handler/ChannelTable.h"
#include "net/handler/PlixClientHandler.h"
#include "net/plix/TunnelSupervisor.h"
#include "util/PrintStatus.h"

namespace raziviz::net::plix {

namespace {

// RouterState is everything the route table keeps for the process. At exit
// its destructor stops the tunnels and joins the supervisors while the maps
// they use are still there; the maps go after.
struct RouterState {
  RouterState() {
    // The channel table is made first so that it is destroyed after this:
    // stopping the tunnels closes their channels.
    (void)handler::ChannelTable();
  }
  ~RouterState() { CloseTunnel(); }
  RouterState(const RouterState&) = delete;
  RouterState& operator=(const RouterState&) = delete;

  util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>> routeTable;
  util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>> activeRoutes;
  util::ConcurrentMap<std::shared_ptr<PlixClient>> tunnelClients;
  // supervisors is last: the supervisors use the maps until joined.
  platform::ThreadSet supervisors;
};

RouterState& state() {
  static RouterState routerState;
  return routerState;
}

}  // namespace

util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>& RouteTable() { return state().routeTable; }

util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>& ActiveRoutes() { return state().activeRoutes; }

util::ConcurrentMap<std::shared_ptr<PlixClient>>& TunnelClients() { return state().tunnelClients; }

platform::ThreadSet& SupervisorThreads() { return state().supervisors; }

namespace {

// closeGeneration counts CloseTunnel calls. Work begun before one (a route
// list being worked through, a tunnel being dialled) must start nothing
// after it: CloseTunnel only stops the tunnels it finds, and the user who
// disconnected wants no tunnel at all.
std::atomic<std::uint64_t> closeGeneration{0};

void startTunnelFor(const std::shared_ptr<bean::LocalInnerWear>& route, const CallMsg& sink, std::uint64_t generation);

}  // namespace

void RefreshRouter(const std::vector<std::shared_ptr<bean::LocalInnerWear>>& routes, const CallMsg& sink) {
  const std::uint64_t generation = closeGeneration.load();
  auto& routeTable = RouteTable();
  auto& activeRoutes = ActiveRoutes();
  auto& tunnelClients = TunnelClients();

  routeTable.Clear();
  for (const auto& route : routes) {
    if (route) routeTable.Store(route->ConfigKey, route);
  }

  activeRoutes.Range([&](const std::string& key, const std::shared_ptr<bean::LocalInnerWear>& started) {
    if (routeTable.Contains(key)) return true;
    if (auto client = tunnelClients.Load(key)) {
      (*client)->Close();
      tunnelClients.CompareAndDelete(key, *client);
    }
    activeRoutes.CompareAndDelete(key, started);
    return true;
  });

  routeTable.Range([&](const std::string& key, const std::shared_ptr<bean::LocalInnerWear>& route) {
    // Each start waits for its dial; the user may disconnect meanwhile.
    if (closeGeneration.load() != generation) return false;
    if (!activeRoutes.Contains(key)) startTunnelFor(route, sink, generation);
    return true;
  });
}

void startTunnel(const std::shared_ptr<bean::LocalInnerWear>& route, const CallMsg& sink) {
  startTunnelFor(route, sink, closeGeneration.load());
}

namespace {

void startTunnelFor(const std::shared_ptr<bean::LocalInnerWear>& route, const CallMsg& sink, std::uint64_t generation) {
  const std::string& key = route->ConfigKey;
  auto client = NewPlixClient(sink);
  client->SetData(route);
  TunnelClients().Store(key, client);
  // CloseTunnel may run on another thread at any point. It counts itself
  // before it looks for tunnels, so either it finds this client (which is
  // then no longer filed) or the count has moved on: whichever way the two
  // interleave, a tunnel it stopped ends up closed and out of every map.
  auto stopped = [&] { return closeGeneration.load() != generation || !IsFiled(*client); };
  if (stopped()) {
    client->Close();
    TunnelClients().CompareAndDelete(key, client);
    return;
  }
  client->Connect(route);
  if (stopped()) {
    client->Close();
    TunnelClients().CompareAndDelete(key, client);
    return;
  }
  ActiveRoutes().Store(key, route);
  if (stopped()) {
    ActiveRoutes().CompareAndDelete(key, route);
    client->Close();
    TunnelClients().CompareAndDelete(key, client);
    return;
  }
  if (Status started = StartSupervisor(route, client); !started) {
    sink("无法启动隧道守护线程：" + started.error().text);
    ActiveRoutes().CompareAndDelete(key, route);
    client->Close();
    TunnelClients().CompareAndDelete(key, client);
  }
}

}  // namespace

void CloseTunnel() {
  closeGeneration.fetch_add(1);
  TunnelClients().Range([](const std::string& key, const std::shared_ptr<PlixClient>& client) {
    client->Close();
    TunnelClients().CompareAndDelete(key, client);
    return true;
  });
  ActiveRoutes().Clear();
  RouteTable().Clear();
  // Channels of connections that have been replaced by a reconnection go
  // with the rest.
  handler::PlixClientHandler::CloseEveryChannel();
  // Every client is closed, which cuts the supervisors' sleeps short; a
  // supervisor that was dialling closes what it made and ends too.
  SupervisorThreads().JoinAll();
}

void PrintTable(const CallMsg& sink) {
  bean::RouteList list;
  TunnelClients().Range([&list](const std::string&, const std::shared_ptr<PlixClient>& client) {
    auto route = client->Data();
    if (!route) return true;
    route->Status.store(client->GetStatus());
    list.push_back(std::move(route));
    return true;
  });
  sink(util::PrintStatus(list));
}

}  // namespace raziviz::net::plix
