#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bean/LocalInnerWear.h"
#include "cmdMessage/CmdMessage.pb.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/ThreadSet.h"
#include "server/ControlHost.h"
#include "server/ControlServerOptions.h"
#include "server/RecentList.h"

namespace raziviz::platform {
class TcpListener;
class TcpSocket;
}  // namespace raziviz::platform

namespace raziviz::server {

class ControlSession;

// DeviceRecord is what the server knows of one device ID, for tests and the
// status command. The lists keep the latest entries (their Total counts them
// all), so a client answering TIPS for months holds a bounded record.
struct DeviceRecord {
  int Connections = 0;                     // connections open now
  int Connects = 0;                        // CONNECTs received
  std::string Version;                     // of the latest CONNECT or TIPS answer
  RecentList<std::string> Reports;         // system reports of the CONNECTs, oldest first
  RecentList<std::string> TipsAnswers;     // system reports of the TIPS answers, oldest first
  RecentList<std::string> RouteListsSent;  // route-list texts written, in order
};

// ControlServer is the TCP control side: clients register a device ID with
// CONNECT and a system report; the server answers with the device's route
// list (LOCAL_INNER_WEAR, "[]" for a device it has no routes for), sends the
// new list whenever the routes change, and sends TIPS and DISCONNECT when
// told. A device may hold several connections; messages go to all of them.
// Every call is safe from any thread. Destruction stops everything.
class ControlServer final : public ControlHost {
 public:
  // Start listens and starts accepting. Fails on a bad address or a port in
  // use ("listen tcp ...").
  static Result<std::unique_ptr<ControlServer>> Start(ControlServerOptions options);
  ~ControlServer() override;
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  std::uint16_t Port() const;
  const ControlServerOptions& Options() const override { return options_; }

  // Adopt files a session for a connected socket (name is for the log), or
  // gives null when MaxConnections are open or the server is stopping. The caller starts it, or runs
  // its Read on bytes of its own.
  std::shared_ptr<ControlSession> Adopt(std::unique_ptr<platform::TcpSocket> socket, const std::string& name);

  // SetRoutes makes text (sent as it is, so tests can send any document) the
  // device's route list; when it differs from the list before, it is sent to
  // every connection of the device.
  void SetRoutes(const std::string& device, const std::string& routeListJson);
  // The same with records, written in the route-list format.
  void SetRoutes(const std::string& device, const std::vector<bean::LocalInnerWear>& routes);
  // RemoveDevice forgets the device's routes: connected clients get "[]".
  void RemoveDevice(const std::string& device);
  // RouteList is the device's current route-list text ("[]" when none).
  std::string RouteList(const std::string& device) const override;

  // SendTips and SendDisconnect queue a message for every connection of the
  // device. They fail when the device has none.
  Status SendTips(const std::string& device, const std::string& text);
  Status SendDisconnect(const std::string& device, const std::string& reason);
  // CloseDevice closes every connection of the device (the client sees the
  // end of the stream and reconnects).
  void CloseDevice(const std::string& device);

  // Device is a copy of the device's record (empty when never seen).
  DeviceRecord Device(const std::string& device) const;
  // Devices is every device ID seen, with its record.
  std::map<std::string, DeviceRecord> Devices() const;
  // Dropped counts the connections closed for bad input (bad frames, a
  // first message that is not CONNECT, no CONNECT in time, too slow).
  int Dropped() const;

  // Stop closes the listener and every connection and joins every thread.
  // Idempotent; the destructor calls it.
  void Stop();

  // ControlHost: for the server's own sessions.
  Status Spawn(std::function<void()> fn) override;
  void SessionConnected(const std::shared_ptr<ControlSession>& session, const rzv::CmdMessage& connect) override;
  void TipsAnswered(const std::string& device, const rzv::CmdMessage& answer) override;
  void RouteListSent(const std::string& device, const std::string& text) override;
  void SessionDropped() override;
  void SessionEnded(const std::shared_ptr<ControlSession>& session) override;

 private:
  explicit ControlServer(ControlServerOptions options);
  void acceptLoop();

  std::vector<std::shared_ptr<ControlSession>> sessionsOf(const std::string& device) const;
  // deviceLocked is the device's record, made when missing; null when the
  // records are full and none can be dropped.
  DeviceRecord* deviceLocked(const std::string& device) REQUIRES(mu_);
  void pushRoutes(const std::string& device);
  // send queues a message of type with text as its data for every
  // connection of the device; fails when it has none.
  Status send(const std::string& device, rzv::CmdMessage::CmdMessageType type, const std::string& text);
  // changed wakes the accept loop's wait and tells OnChange.
  void changed();

  ControlServerOptions options_;
  std::unique_ptr<platform::TcpListener> listener_;

  mutable platform::Mutex mu_;
  mutable platform::CondVar changed_;
  std::map<std::string, std::string> routes_ GUARDED_BY(mu_);
  std::map<std::string, DeviceRecord> devices_ GUARDED_BY(mu_);
  // sessions_ are all the open ones.
  std::vector<std::shared_ptr<ControlSession>> sessions_ GUARDED_BY(mu_);
  int dropped_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;

  // threads_ runs two threads per connection (reader, writer); Stop joins
  // them after closing the sockets.
  platform::ThreadSet threads_;
  // acceptThread_ is declared last: it uses everything above.
  std::thread acceptThread_;
};

}  // namespace raziviz::server
