#include "server/ControlServer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/TcpListener.h"
#include "server/ControlSession.h"
#include "server/MessageTypeName.h"
#include "server/RouteListJson.h"

namespace raziviz::server {

namespace {

void log(const std::string& text) { platform::LogLine("control: " + text); }

constexpr const char* kNoRoutes = "[]";

}  // namespace

ControlServer::ControlServer(ControlServerOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(ControlServerOptions options) {
  std::unique_ptr<ControlServer> server(new ControlServer(std::move(options)));
  auto listener = platform::TcpListener::Listen(server->options_.Host, std::to_string(server->options_.Port));
  if (!listener) return listener.error();
  server->listener_ = std::move(listener.value());
  log("listening on tcp " + server->listener_->Address());
  ControlServer* raw = server.get();
  try {
    server->acceptThread_ = std::thread([raw] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start a thread: ") + e.what()};
  }
  return server;
}

ControlServer::~ControlServer() { Stop(); }

std::uint16_t ControlServer::Port() const { return listener_->Port(); }

void ControlServer::acceptLoop() {
  std::uint64_t number = 0;
  for (;;) {
    auto accepted = listener_->Accept();
    if (!accepted) {
      platform::MutexLock lock(mu_);
      if (stopping_) return;
      log("accept failed: " + accepted.error().text);
      // Out of descriptors, say: give the system a moment instead of
      // spinning on the same error.
      changed_.WaitFor(lock, std::chrono::milliseconds(100), [&]() REQUIRES(mu_) { return stopping_; });
      continue;
    }
    std::unique_ptr<platform::TcpSocket> socket = std::move(accepted.value());
    std::string name = "#" + std::to_string(++number) + " (" + socket->RemoteAddress() + ")";
    std::shared_ptr<ControlSession> session = Adopt(std::move(socket), name);
    if (!session) {
      {
        platform::MutexLock lock(mu_);
        if (stopping_) return;
      }
      log("connection " + name + " refused: " + std::to_string(options_.MaxConnections) + " connections open");
      continue;  // the socket closes with its owner
    }
    log("connection " + name + " accepted");
    Status started = session->Start();
    if (!started) {
      log("connection " + name + ": " + started.error().text);
      session->Close();
      SessionEnded(session);
    }
  }
}

std::shared_ptr<ControlSession> ControlServer::Adopt(std::unique_ptr<platform::TcpSocket> socket,
                                                     const std::string& name) {
  platform::MutexLock lock(mu_);
  if (stopping_) return nullptr;
  if (sessions_.size() >= options_.MaxConnections) {
    ++dropped_;
    return nullptr;
  }
  auto session = std::make_shared<ControlSession>(*this, std::move(socket), name);
  sessions_.push_back(session);
  return session;
}

DeviceRecord* ControlServer::deviceLocked(const std::string& device) {
  auto it = devices_.find(device);
  if (it != devices_.end()) return &it->second;
  if (devices_.size() >= options_.MaxDeviceRecords) {
    // Device IDs that come and go (or that a client made up) give way
    // first; connected devices and those with routes stay.
    auto spare = std::find_if(devices_.begin(), devices_.end(), [&](const auto& entry) REQUIRES(mu_) {
      return entry.second.Connections == 0 && routes_.count(entry.first) == 0;
    });
    if (spare == devices_.end()) return nullptr;
    devices_.erase(spare);
  }
  return &devices_[device];
}

void ControlServer::SessionConnected(const std::shared_ptr<ControlSession>& session, const rzv::CmdMessage& connect) {
  {
    platform::MutexLock lock(mu_);
    if (DeviceRecord* d = deviceLocked(connect.key())) {
      ++d->Connects;
      ++d->Connections;
      d->Version = connect.version();
      d->Reports.Add(connect.data());
    }
    if (routes_.find(connect.key()) == routes_.end()) {
      log("connection " + session->Name() + ": device '" + connect.key() + "' has no routes");
    }
  }
  changed();
  log("connection " + session->Name() + ": device '" + connect.key() + "' connected, version '" + connect.version() +
      "', report " + connect.data());
  session->QueueRoutes();
}

void ControlServer::TipsAnswered(const std::string& device, const rzv::CmdMessage& answer) {
  {
    platform::MutexLock lock(mu_);
    if (DeviceRecord* d = deviceLocked(device)) {
      d->TipsAnswers.Add(answer.data());
      d->Version = answer.version();
    }
  }
  changed();
  log("device '" + device + "' answered TIPS, report " + answer.data());
}

Status ControlServer::Spawn(std::function<void()> fn) { return threads_.Spawn(std::move(fn)); }

std::string ControlServer::RouteList(const std::string& device) const {
  platform::MutexLock lock(mu_);
  auto it = routes_.find(device);
  return it == routes_.end() ? kNoRoutes : it->second;
}

void ControlServer::RouteListSent(const std::string& device, const std::string& text) {
  {
    platform::MutexLock lock(mu_);
    if (DeviceRecord* d = deviceLocked(device)) d->RouteListsSent.Add(text);
  }
  changed();
}

void ControlServer::SessionDropped() {
  {
    platform::MutexLock lock(mu_);
    ++dropped_;
  }
  changed();
}

void ControlServer::SessionEnded(const std::shared_ptr<ControlSession>& session) {
  std::optional<std::string> device = session->Device();
  {
    platform::MutexLock lock(mu_);
    auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it == sessions_.end()) return;
    sessions_.erase(it);
    if (auto it = device ? devices_.find(*device) : devices_.end(); it != devices_.end()) {
      --it->second.Connections;
    }
  }
  changed();
  if (device) log("device '" + *device + "' disconnected (" + session->Name() + ")");
}

std::vector<std::shared_ptr<ControlSession>> ControlServer::sessionsOf(const std::string& device) const {
  platform::MutexLock lock(mu_);
  std::vector<std::shared_ptr<ControlSession>> out;
  for (const auto& s : sessions_) {
    if (s->Device() == device) out.push_back(s);
  }
  return out;
}

void ControlServer::pushRoutes(const std::string& device) {
  for (const auto& s : sessionsOf(device)) s->QueueRoutes();
}

void ControlServer::SetRoutes(const std::string& device, const std::string& routeListJson) {
  {
    platform::MutexLock lock(mu_);
    auto it = routes_.find(device);
    if (it != routes_.end() && it->second == routeListJson) return;
    routes_[device] = routeListJson;
  }
  log("device '" + device + "': routes set to " + routeListJson);
  pushRoutes(device);
}

void ControlServer::SetRoutes(const std::string& device, const std::vector<bean::LocalInnerWear>& routes) {
  SetRoutes(device, RouteListJson(routes));
}

void ControlServer::RemoveDevice(const std::string& device) {
  {
    platform::MutexLock lock(mu_);
    if (routes_.erase(device) == 0) return;
  }
  log("device '" + device + "': routes removed");
  pushRoutes(device);
}

Status ControlServer::send(const std::string& device, rzv::CmdMessage::CmdMessageType type, const std::string& text) {
  auto sessions = sessionsOf(device);
  if (sessions.empty()) return Error{"device '" + device + "' is not connected"};
  rzv::CmdMessage m;
  m.set_type(type);
  m.set_data(text);
  for (const auto& s : sessions) s->Queue(m);
  log("device '" + device + "': " + TypeName(m) + " " + text);
  return Status::Ok();
}

Status ControlServer::SendTips(const std::string& device, const std::string& text) {
  return send(device, rzv::CmdMessage::TIPS, text);
}

Status ControlServer::SendDisconnect(const std::string& device, const std::string& reason) {
  return send(device, rzv::CmdMessage::DISCONNECT, reason);
}

void ControlServer::CloseDevice(const std::string& device) {
  for (const auto& s : sessionsOf(device)) s->Close();
}

DeviceRecord ControlServer::Device(const std::string& device) const {
  platform::MutexLock lock(mu_);
  auto it = devices_.find(device);
  return it == devices_.end() ? DeviceRecord{} : it->second;
}

std::map<std::string, DeviceRecord> ControlServer::Devices() const {
  platform::MutexLock lock(mu_);
  return devices_;
}

int ControlServer::Dropped() const {
  platform::MutexLock lock(mu_);
  return dropped_;
}

void ControlServer::changed() {
  changed_.NotifyAll();
  if (options_.OnChange) options_.OnChange();
}

void ControlServer::Stop() {
  std::vector<std::shared_ptr<ControlSession>> sessions;
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
    sessions = sessions_;
  }
  changed();
  if (listener_) listener_->Close();
  for (const auto& s : sessions) s->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  threads_.JoinAll();
}

}  // namespace raziviz::server
