#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/Mutex.h"
#include "platform/Result.h"
#include "server/ConfigWatcher.h"
#include "server/ControlServer.h"
#include "server/ServerSettings.h"
#include "server/TunnelServer.h"

namespace raziviz::server {

struct ServerAppOptions {
  // ConfigPath names the configuration file; empty runs the defaults (no
  // devices) and watches nothing.
  std::string ConfigPath;
  // WriteCert, when set, overrides the file's tunnel.writeCert.
  std::string WriteCert;
  // StateFile, when set, is rewritten whenever a listener opens or closes:
  // one line per listener, "control <addr>", "tunnel <addr>" and
  // "public <configKey> <tcp|udp|tcp+udp> <addr>".
  std::string StateFile;
  // WatchPeriod is how often the file is checked for changes; 0: never.
  std::chrono::milliseconds WatchPeriod{1000};
  // FreePorts makes both servers listen on 127.0.0.1 with free ports,
  // whatever the file says (for tests; the state file tells the ports).
  bool FreePorts = false;
  // ChannelIds is passed to the tunnel server (empty: random ids).
  ChannelIdMaker ChannelIds;
};

// ServerApp is the raziviz-server program without its console: both servers
// configured from one file and kept in step with it. A reload sends new
// route lists to connected devices, opens the routes that were added and
// closes the tunnels and public listeners of the routes that went.
class ServerApp {
 public:
  // Start reads the file, starts the tunnel server, then the control server,
  // and applies the devices. Fails with the first problem found.
  static Result<std::unique_ptr<ServerApp>> Start(ServerAppOptions options);
  // Stops watching, then the control server, then the tunnel server.
  ~ServerApp();
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  // Reload re-reads the file and applies what changed. A file that does not
  // parse changes nothing and gives its error. Safe from any thread.
  Status Reload();
  // Reloads counts the reloads that were applied (the start included).
  int Reloads() const;

  ControlServer& Control() { return *control_; }
  TunnelServer& Tunnel() { return *tunnel_; }
  // StatusText is a few lines on devices, routes and tunnels.
  std::string StatusText() const;

 private:
  explicit ServerApp(ServerAppOptions options);
  void apply(const ServerSettings& next) REQUIRES(reloadMu_);
  void publicListener(const std::string& key, PublicTransport transport, const std::string& host, std::uint16_t port);
  void writeState();

  const ServerAppOptions options_;

  mutable platform::Mutex stateMu_;
  // publics_ maps a key to where its public end listens ("tcp 127.0.0.1:p").
  std::map<std::string, std::string> publics_ GUARDED_BY(stateMu_);
  std::string controlAddress_ GUARDED_BY(stateMu_);
  std::string tunnelAddress_ GUARDED_BY(stateMu_);

  mutable platform::Mutex reloadMu_;  // one reload at a time
  ServerSettings current_ GUARDED_BY(reloadMu_);
  int reloads_ GUARDED_BY(reloadMu_) = 0;

  // tunnel_ calls publicListener from its threads: it is destroyed (and so
  // joined) before the state above.
  std::unique_ptr<TunnelServer> tunnel_;
  std::unique_ptr<ControlServer> control_;
  // watcher_ is declared last: it calls Reload and must stop first.
  std::unique_ptr<ConfigWatcher> watcher_;
};

}  // namespace raziviz::server
