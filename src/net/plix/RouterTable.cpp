#include "net/plix/RouterTable.h"

#include "net/handler/ChannelTable.h"
#include "net/plix/TunnelSupervisor.h"
#include "util/PrintStatus.h"

namespace raziviz::net::plix {

// The maps are never destroyed: supervisors and connection threads may
// still be finishing while the process exits.

util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>& RouteTable() {
  static auto* routeTable = new util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>();
  return *routeTable;
}

util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>& ActiveRoutes() {
  static auto* activeRoutes = new util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>();
  return *activeRoutes;
}

util::ConcurrentMap<std::shared_ptr<PlixClient>>& TunnelClients() {
  static auto* tunnelClients = new util::ConcurrentMap<std::shared_ptr<PlixClient>>();
  return *tunnelClients;
}

void RefreshRouter(const std::vector<std::shared_ptr<bean::LocalInnerWear>>& routes, const CallMsg& sink) {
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
    if (!activeRoutes.Contains(key)) startTunnel(route, sink);
    return true;
  });
}

void startTunnel(const std::shared_ptr<bean::LocalInnerWear>& route, const CallMsg& sink) {
  const std::string& key = route->ConfigKey;
  auto client = NewPlixClient(sink);
  client->SetData(route);
  TunnelClients().Store(key, client);
  client->Connect(route);

  // CloseTunnel may run on another thread meanwhile. Whichever way the two
  // interleave, a tunnel it stopped ends up closed and out of every map.
  if (!IsFiled(*client)) {
    client->Close();
    return;
  }
  ActiveRoutes().Store(key, route);
  if (!IsFiled(*client)) {
    ActiveRoutes().CompareAndDelete(key, route);
    client->Close();
    return;
  }
  if (Status started = StartSupervisor(route, client); !started) {
    sink("无法启动隧道守护线程：" + started.error().text);
    ActiveRoutes().CompareAndDelete(key, route);
    client->Close();
    TunnelClients().CompareAndDelete(key, client);
  }
}

void CloseTunnel() {
  TunnelClients().Range([](const std::string& key, const std::shared_ptr<PlixClient>& client) {
    client->Close();
    TunnelClients().CompareAndDelete(key, client);
    return true;
  });
  ActiveRoutes().Clear();
  RouteTable().Clear();
  // Channels of connections that have been replaced by a reconnection go
  // with the rest.
  handler::CloseAllChannels();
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
