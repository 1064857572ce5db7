#pragma once

#include <chrono>
#include <memory>

#include "bean/LocalInnerWear.h"
#include "net/plix/PlixClient.h"
#include "platform/Result.h"

namespace raziviz::net::plix {

// IsFiled is true while client is the one filed under its route's key in
// tunnelClients: the condition for its tunnel to run at all.
bool IsFiled(const PlixClient& client);

// StartSupervisor runs tunnelSupervisor(route, client) on a thread of its
// own, owned by the route table (SupervisorThreads). Fails with the thread
// library's text when no thread can be made.
Status StartSupervisor(std::shared_ptr<bean::LocalInnerWear> route, std::shared_ptr<PlixClient> client);

// tunnelSupervisor keeps one tunnel up: at once and then every supervisor
// period it reconnects the tunnel when it is down ("正在重新连接") and prints
// the status table when the tunnel's state has changed. It ends as soon as
// the tunnel is stopped: the key has left activeRoutes, another client is
// filed under it, or the client was closed (which also cuts its sleep
// short). A reconnection that completes after the stop is closed again. At
// the end the client is closed and taken out of tunnelClients, unless
// another client is filed there by then.
void tunnelSupervisor(const std::shared_ptr<bean::LocalInnerWear>& route, const std::shared_ptr<PlixClient>& client);

// SupervisorPeriod is the time between two checks: 10 s. Tests shorten it
// with SetSupervisorPeriod; the program never does.
std::chrono::milliseconds SupervisorPeriod();
void SetSupervisorPeriod(std::chrono::milliseconds period);

// RunningSupervisors counts the supervisor threads that have not finished.
int RunningSupervisors();

}  // namespace raziviz::net::plix
