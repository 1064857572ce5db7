#pragma once

#include <memory>
#include <vector>

#include "bean/LocalInnerWear.h"
#include "net/CallMsg.h"
#include "net/plix/PlixClient.h"
#include "platform/ThreadSet.h"
#include "util/ConcurrentMap.h"

namespace raziviz::net::plix {

// The route table's process-wide state lives until the process exits: then
// every tunnel is stopped and every supervisor joined before the maps go.
//
// The three process-wide maps, each keyed by ConfigKey:
// RouteTable is routeTable, the latest route list;
util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>& RouteTable();
// ActiveRoutes is activeRoutes, the keys whose tunnel has been started and
// not stopped, with the record each was started with;
util::ConcurrentMap<std::shared_ptr<bean::LocalInnerWear>>& ActiveRoutes();
// TunnelClients is tunnelClients, the tunnel client of each started tunnel.
// A tunnel runs only while its client is the one filed here.
util::ConcurrentMap<std::shared_ptr<PlixClient>>& TunnelClients();
// SupervisorThreads runs the supervisors; CloseTunnel joins them.
platform::ThreadSet& SupervisorThreads();

// RefreshRouter makes the tunnels follow a new route list; the list replaces
// the previous one in routeTable (null records are skipped; of two records
// with one key the later wins). Tunnels whose keys are gone are closed;
// a tunnel is started for every new key, one after another on this thread,
// each waiting for its dial. Reports through sink. Runs on the control
// connection's reader thread.
void RefreshRouter(const std::vector<std::shared_ptr<bean::LocalInnerWear>>& routes, const CallMsg& sink);

// CloseTunnel stops every tunnel, forgets every route and closes every
// channel of the process, those of earlier connections included. Returns
// once every supervisor and every thread of the stopped tunnels has ended
// (a supervisor in the middle of a dial finishes the dial first). Must not
// run on a supervisor's thread.
void CloseTunnel();

// PrintTable passes the status table of every tunnel to sink as one text,
// after writing each tunnel's state into its route's Status.
void PrintTable(const CallMsg& sink);

// startTunnel starts the tunnel of one route: a client filed under the key,
// its first dial, the key in activeRoutes, its supervisor. Used by
// RefreshRouter only. A tunnel stopped while it dials is closed again and
// left out of the maps.
void startTunnel(const std::shared_ptr<bean::LocalInnerWear>& route, const CallMsg& sink);

}  // namespace raziviz::net::plix
