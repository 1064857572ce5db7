#include "server/ServerApp.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/SocketAddress.h"

namespace raziviz::server {

namespace {

void log(const std::string& text) { platform::LogLine("server: " + text); }

// writeFile replaces path with content through a temporary file, so a
// reader never sees half a file.
Status writeFile(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Error{"cannot write " + tmp};
    out << content;
    if (!out.flush()) return Error{"cannot write " + tmp};
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return Error{"cannot write " + path + ": " + ec.message()};
  return Status::Ok();
}

}  // namespace

ServerApp::ServerApp(ServerAppOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<ServerApp>> ServerApp::Start(ServerAppOptions options) {
  std::unique_ptr<ServerApp> app(new ServerApp(std::move(options)));
  const ServerAppOptions& o = app->options_;

  ServerSettings settings;
  if (!o.ConfigPath.empty()) {
    auto loaded = ServerSettings::Load(o.ConfigPath);
    if (!loaded) return loaded.error();
    settings = std::move(loaded.value());
  }
  if (!o.WriteCert.empty()) settings.WriteCert = o.WriteCert;
  if (o.FreePorts) {
    settings.ControlHost = settings.TunnelHost = "127.0.0.1";
    settings.ControlPort = settings.TunnelPort = 0;
  }

  TunnelServerOptions t;
  t.Host = settings.TunnelHost;
  t.Port = settings.TunnelPort;
  t.CertFile = settings.CertFile;
  t.KeyFile = settings.KeyFile;
  t.UdpIdle = settings.UdpIdle;
  t.Shape = settings.Shape;
  t.ChannelIds = o.ChannelIds;
  ServerApp* raw = app.get();
  t.OnPublicListener = [raw](const std::string& key, PublicTransport transport, const std::string& host,
                             std::uint16_t port) { raw->publicListener(key, transport, host, port); };
  auto tunnel = TunnelServer::Start(std::move(t));
  if (!tunnel) return Error{"tunnel server: " + tunnel.error().text};
  app->tunnel_ = std::move(tunnel.value());
  if (!settings.WriteCert.empty()) {
    Status written = writeFile(settings.WriteCert, app->tunnel_->CertificatePem());
    if (!written) return written.error();
    log("certificate written to " + settings.WriteCert);
  }

  ControlServerOptions c;
  c.Host = settings.ControlHost;
  c.Port = settings.ControlPort;
  auto control = ControlServer::Start(std::move(c));
  if (!control) return Error{"control server: " + control.error().text};
  app->control_ = std::move(control.value());

  {
    platform::MutexLock lock(app->stateMu_);
    app->controlAddress_ = platform::JoinHostPort(settings.ControlHost, std::to_string(app->control_->Port()));
    app->tunnelAddress_ = platform::JoinHostPort(settings.TunnelHost, std::to_string(app->tunnel_->Port()));
  }
  {
    platform::MutexLock lock(app->reloadMu_);
    app->apply(settings);
  }
  app->writeState();

  if (!o.ConfigPath.empty() && o.WatchPeriod.count() > 0) {
    try {
      app->watcher_ = std::make_unique<ConfigWatcher>(o.ConfigPath, o.WatchPeriod, [raw] {
        log("configuration file changed");
        (void)raw->Reload();
      });
    } catch (const std::system_error& e) {
      return Error{std::string("cannot watch the configuration: ") + e.what()};
    }
  }
  return app;
}

ServerApp::~ServerApp() {
  // The watcher goes first, since its callback uses both servers.
  watcher_.reset();
  control_.reset();
  tunnel_.reset();
}

Status ServerApp::Reload() {
  if (options_.ConfigPath.empty()) return Error{"no configuration file"};
  auto loaded = ServerSettings::Load(options_.ConfigPath);
  if (!loaded) {
    log("configuration not applied: " + loaded.error().text);
    return loaded.error();
  }
  ServerSettings next = std::move(loaded.value());
  platform::MutexLock lock(reloadMu_);
  // What needs a restart stays as it was started.
  ServerSettings applied = current_;
  applied.Devices = std::move(next.Devices);
  applied.Advertise = next.Advertise;
  if (!options_.WriteCert.empty()) next.WriteCert = options_.WriteCert;
  if (options_.FreePorts) {
    next.ControlHost = next.TunnelHost = "127.0.0.1";
    next.ControlPort = next.TunnelPort = 0;
  }
  if (!next.SameListeners(current_)) {
    log("listen addresses, certificates and the UDP idle time change only on a restart");
  }
  apply(applied);
  return Status::Ok();
}

void ServerApp::apply(const ServerSettings& next) {
  const std::map<std::string, PublicRoute> before = current_.PublicRoutes();
  const std::map<std::string, PublicRoute> after = next.PublicRoutes();
  // Keys first become known to the tunnel server, then reach the devices;
  // keys that go are first dropped from the devices' lists, then closed, so
  // a client never registers a key the tunnel server does not know yet.
  for (const auto& [key, route] : after) tunnel_->SetRoute(key, route);
  for (const auto& [device, d] : next.Devices) {
    control_->SetRoutes(device, next.RouteListFor(device, tunnel_->Port()));
  }
  for (const auto& [device, d] : current_.Devices) {
    if (next.Devices.find(device) == next.Devices.end()) control_->RemoveDevice(device);
  }
  for (const auto& [key, route] : before) {
    if (after.find(key) == after.end()) tunnel_->RemoveRoute(key, "映射已删除");
  }
  current_ = next;
  ++reloads_;
  log("configuration applied: " + std::to_string(next.Devices.size()) + " device(s), " + std::to_string(after.size()) +
      " route(s)");
}

int ServerApp::Reloads() const {
  platform::MutexLock lock(reloadMu_);
  return reloads_;
}

void ServerApp::publicListener(const std::string& key, PublicTransport transport, const std::string& host,
                               std::uint16_t port) {
  {
    platform::MutexLock lock(stateMu_);
    if (port == 0) {
      publics_.erase(key);
    } else {
      publics_[key] =
          std::string(PublicTransportName(transport)) + " " + platform::JoinHostPort(host, std::to_string(port));
    }
  }
  writeState();
}

void ServerApp::writeState() {
  if (options_.StateFile.empty()) return;
  std::string content;
  {
    platform::MutexLock lock(stateMu_);
    content = "control " + controlAddress_ + "\ntunnel " + tunnelAddress_ + "\n";
    for (const auto& [key, where] : publics_) content += "public " + key + " " + where + "\n";
    // Written under the lock, so two writers cannot leave an older view.
    Status written = writeFile(options_.StateFile, content);
    if (!written) log(written.error().text);
  }
}

std::string ServerApp::StatusText() const {
  std::ostringstream out;
  {
    platform::MutexLock lock(stateMu_);
    out << "control " << controlAddress_ << ", tunnel " << tunnelAddress_ << "\n";
  }
  for (const auto& [id, d] : control_->Devices()) {
    out << "device '" << id << "': " << d.Connections << " connection(s), " << d.Connects << " CONNECT(s), "
        << d.TipsAnswers.Total() << " TIPS answer(s)\n";
  }
  for (const auto& [key, route] : tunnel_->Routes()) {
    std::uint16_t port = tunnel_->PublicPort(key);
    out << "route '" << key << "': public " << PublicTransportName(route.Transport) << " "
        << platform::JoinHostPort(route.Host, std::to_string(port != 0 ? port : route.Port))
        << (port != 0 ? " (open)" : " (opens at registration)") << ", tunnel "
        << (tunnel_->TunnelUp(key) ? "up" : "down") << ", " << tunnel_->OpenChannels(key).size() << " channel(s)\n";
  }
  const quic::ConnectionStats packets = tunnel_->PacketCounts();
  out << "quic packets: " << packets.PacketsSent << " sent, " << packets.PacketsReceived << " received\n";
  return out.str();
}

}  // namespace raziviz::server
