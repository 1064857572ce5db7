#include "server/TunnelServer.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/SocketAddress.h"
#include "quic/Listener.h"
#include "quic/SelfSignedCert.h"
#include "quic/ServerConfig.h"
#include "server/PublicEndpoint.h"
#include "server/Tunnel.h"

namespace raziviz::server {

namespace {

void log(const std::string& text) { platform::LogLine("tunnel: " + text); }

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read " + path};
  std::ostringstream text;
  // An empty file yields an empty string rather than an error; only a failure to open is reported
  // here.
  text << in.rdbuf();
  return text.str();
}

// The generator is one static object shared by all callers, so its own mutex serialises the draws.
std::string randomChannelId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::lock_guard lock(mu);
  std::string id;
  for (int word = 0; word < 2; ++word) {
    std::uint64_t v = rng();
    // Each 64-bit word gives 16 digits, lowest four bits first, so two words make 32. A word of
    // 0x1f, for example, becomes "f1" followed by 14 zeros.
    for (int i = 0; i < 16; ++i, v >>= 4) id.push_back(kHex[v & 15]);
  }
  return id;
}

}  // namespace

TunnelServer::TunnelServer(TunnelServerOptions options)
    : options_(std::move(options)), events_(options_.Events ? options_.Events : std::make_shared<TunnelEvents>()) {}

Result<std::unique_ptr<TunnelServer>> TunnelServer::Start(TunnelServerOptions options) {
  std::unique_ptr<TunnelServer> server(new TunnelServer(std::move(options)));
  const TunnelServerOptions& o = server->options_;

  quic::ServerConfig config;
  if (!o.CertPem.empty()) {
    config.CertPem = o.CertPem;
    config.KeyPem = o.KeyPem;
    server->certPem_ = o.CertPem;
  } else if (!o.CertFile.empty()) {
    auto pem = readFile(o.CertFile);
    if (!pem) return pem.error();
    config.CertFile = o.CertFile;
    config.KeyFile = o.KeyFile;
    server->certPem_ = pem.value();
  } else {
    auto made = quic::MakeSelfSignedCert();
    if (!made) return made.error();
    config.CertPem = made->CertPem;
    config.KeyPem = made->KeyPem;
    server->certPem_ = made->CertPem;
  }
  config.Alpn = {"PLIX_PRO"};
  config.RequireAlpn = true;
  config.IdleTimeout = o.IdleTimeout;
  config.Shape = o.Shape;
  // Clients open one stream per connection (REGISTER) and no unidirectional
  // ones. One stream more than the lifetime cap may be open at once, so a
  // client that goes beyond the cap is seen (and closed with a reason by
  // Tunnel::Run) rather than silently held back by flow control.
  config.MaxIncomingBidiStreams = o.MaxClientStreams + 1;
  config.MaxIncomingUniStreams = 0;

  auto listener = quic::Listener::Listen(o.Host, o.Port, config);
  if (!listener) return listener.error();
  server->listener_ = std::move(listener.value());
  log("listening on udp " + platform::JoinHostPort(o.Host, std::to_string(server->Port())));
  TunnelServer* raw = server.get();
  try {
    server->acceptThread_ = std::thread([raw] { raw->acceptLoop(); });
    server->sweepThread_ = std::thread([raw] { raw->sweepLoop(); });
  } catch (const std::system_error& e) {
    return Error{std::string("cannot start a thread: ") + e.what()};
  }
  return server;
}

TunnelServer::~TunnelServer() { Stop(); }

std::uint16_t TunnelServer::Port() const { return listener_->Port(); }

void TunnelServer::acceptLoop() {
  std::uint64_t number = 0;
  for (;;) {
    auto accepted = listener_->Accept();
    if (!accepted) return;  // closed
    auto tunnel = std::make_shared<Tunnel>(*this, LinkOf(accepted.value()), "#" + std::to_string(++number));
    bool stopping = false;
    bool busy = false;
    {
      platform::MutexLock lock(mu_);
      stopping = stopping_;
      busy = tunnels_.size() >= options_.MaxConnections;
      if (!stopping && !busy) tunnels_.insert(tunnel);
    }
    // Closed without the lock: a close waits for the connection's I/O
    // thread, whose callbacks may take it.
    if (stopping) {
      tunnel->Close(kCloseNormal, "服务器关闭");
      return;
    }
    if (busy) {
      log("connection " + tunnel->Name() + " refused: " + std::to_string(options_.MaxConnections) +
          " connections open");
      tunnel->Close(kCloseBusy, "服务器繁忙");
      continue;
    }
    log("connection " + tunnel->Name() + " accepted");
    Status s = threads_.Spawn([this, tunnel] {
      tunnel->Run();
      tunnelEnded(tunnel);
    });
    if (!s) {
      log("connection " + tunnel->Name() + ": " + s.error().text);
      tunnel->Close(kCloseNormal, "服务器资源不足");
      tunnelEnded(tunnel);
    }
  }
}

void TunnelServer::sweepLoop() {
  const auto timeout = options_.RegisterTimeout;
  // Checked a few times per period, so a silent connection outlives it by at
  // most a quarter (and never less than the timeout).
  const auto period = std::max<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(10));
  // swept holds the connections closed here whose run has not ended yet, so
  // that each is closed (and logged) once.
  std::set<std::shared_ptr<Tunnel>> swept;
  platform::MutexLock lock(mu_);
  while (!changed_.WaitFor(lock, period, [&]() REQUIRES(mu_) { return stopping_; })) {
    std::erase_if(swept, [&](const std::shared_ptr<Tunnel>& t) REQUIRES(mu_) { return tunnels_.count(t) == 0; });
    std::vector<std::shared_ptr<Tunnel>> late;
    for (const auto& t : tunnels_) {
      if (!t->Registered() && t->Age() >= timeout && swept.insert(t).second) late.push_back(t);
    }
    lock.Unlock();
    for (const auto& t : late) {
      log("connection " + t->Name() + ": no registration within " + std::to_string(timeout.count()) +
          " ms; closing it");
      t->Close(kCloseProtocolError, "未注册");
    }
    lock.Lock();
  }
}

std::string TunnelServer::NewChannelId(const std::string& key, std::uint64_t seq) const {
  if (options_.ChannelIds) return options_.ChannelIds(key, seq);
  return randomChannelId();
}

Status TunnelServer::Spawn(std::function<void()> fn) { return threads_.Spawn(std::move(fn)); }

void TunnelServer::Register(const std::shared_ptr<Tunnel>& tunnel, const rzv::PlixMessage& message) {
  const std::string key = message.metadata().key();
  log("connection " + tunnel->Name() + ": REGISTER key '" + key + "' type " +
      std::to_string(message.metadata().type()));
  if (!tunnel->BindKey(key)) {
    log("connection " + tunnel->Name() + " (" + tunnel->Key() + "): REGISTER for a second key '" + key +
        "'; closing the connection");
    tunnel->Close(kCloseProtocolError, "一个连接只能注册一个映射");
    return;
  }

  RouteLookup found = findRoute(key);
  if (found.Stopping) return;
  if (!found.Route) {
    log("connection " + tunnel->Name() + ": no route for key '" + key + "'; registration refused");
    tunnel->Refuse("注册失败：未知的映射 " + key, kCloseUnknownKey, "未知的映射：" + key);
    return;
  }

  std::shared_ptr<PublicEndpoint> endpoint = found.Endpoint ? found.Endpoint : openEndpoint(tunnel, key, *found.Route);
  if (!endpoint) return;

  Status answered = tunnel->Accept("注册成功：" + key);
  if (!answered) {
    log("connection " + tunnel->Name() + ": cannot answer REGISTER: " + answered.error().text);
    return;
  }
  std::shared_ptr<Tunnel> previous;
  if (!makeCurrent(key, endpoint, tunnel, previous)) {
    tunnel->Close(kCloseNormal, "映射已删除");
    return;
  }
  log("connection " + tunnel->Name() + " registered key '" + key + "'; public " + endpoint->Describe());
  if (previous && previous != tunnel) {
    // The older connection keeps its open channels; new ones come here.
    log("key '" + key + "': connection " + previous->Name() + " replaced by " + tunnel->Name());
  }
}

TunnelServer::RouteLookup TunnelServer::findRoute(const std::string& key) {
  RouteLookup found;
  platform::MutexLock lock(mu_);
  if (stopping_) {
    found.Stopping = true;
    return found;
  }
  auto it = routes_.find(key);
  if (it == routes_.end()) {
    events_->Refused(key);
    return found;
  }
  found.Route = it->second.Route;
  found.Endpoint = it->second.Endpoint;
  return found;
}

std::shared_ptr<PublicEndpoint> TunnelServer::openEndpoint(const std::shared_ptr<Tunnel>& tunnel,
                                                           const std::string& key, const PublicRoute& route) {
  auto opened = PublicEndpoint::Open(*this, key, route);
  Status started = opened ? opened.value()->Start() : Status(opened.error());
  if (!started) {
    // A listener that cannot accept is refused like one that cannot bind:
    // the client hears why instead of registering to an endpoint that takes
    // nobody.
    log("key '" + key + "': cannot open the public listener " +
        platform::JoinHostPort(route.Host, std::to_string(route.Port)) + ": " + started.error().text);
    events_->Refused(key);
    tunnel->Refuse("注册失败：无法打开公网端口 " + started.error().text, kCloseListenFailed, "无法打开公网端口");
    return nullptr;
  }
  std::shared_ptr<PublicEndpoint> mine = opened.value();
  std::shared_ptr<PublicEndpoint> endpoint;
  bool use = false;
  {
    platform::MutexLock lock(mu_);
    auto it = routes_.find(key);
    if (!stopping_ && it != routes_.end() && it->second.Route == route) {
      if (!it->second.Endpoint) {
        it->second.Endpoint = mine;
        use = true;
      }
      endpoint = it->second.Endpoint;
    }
  }
  if (!use) {
    mine->Close();  // another registration opened it first, or the route went
  } else {
    log("key '" + key + "': public listener " + mine->Describe());
    if (options_.OnPublicListener) {
      options_.OnPublicListener(key, route.Transport, route.Host, mine->Port());
    }
  }
  if (!endpoint) tunnel->Close(kCloseNormal, "映射已删除");
  return endpoint;
}

bool TunnelServer::makeCurrent(const std::string& key, const std::shared_ptr<PublicEndpoint>& endpoint,
                               const std::shared_ptr<Tunnel>& tunnel, std::shared_ptr<Tunnel>& previous) {
  bool current = false;
  {
    platform::MutexLock lock(mu_);
    auto it = routes_.find(key);
    if (!stopping_ && it != routes_.end() && it->second.Endpoint == endpoint) {
      tunnel->MarkRegistered();
      previous = std::exchange(it->second.Current, tunnel);
      events_->Registered(key);
      current = true;
    }
  }
  changed_.NotifyAll();
  return current;
}

std::shared_ptr<Tunnel> TunnelServer::CurrentTunnel(const std::string& key) const {
  platform::MutexLock lock(mu_);
  auto it = routes_.find(key);
  return it == routes_.end() ? nullptr : it->second.Current;
}

void TunnelServer::tunnelEnded(const std::shared_ptr<Tunnel>& tunnel) {
  {
    platform::MutexLock lock(mu_);
    tunnels_.erase(tunnel);
    for (auto& [key, state] : routes_) {
      if (state.Current == tunnel) state.Current = nullptr;
    }
  }
  changed_.NotifyAll();
}

bool TunnelServer::waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) const {
  platform::MutexLock lock(mu_);
  return changed_.WaitFor(lock, deadline, cond);
}

std::vector<std::shared_ptr<Tunnel>> TunnelServer::tunnelsOfKeyLocked(const std::string& key) const {
  std::vector<std::shared_ptr<Tunnel>> out;
  for (const auto& t : tunnels_) {
    if (t->Key() == key) out.push_back(t);
  }
  return out;
}

void TunnelServer::SetRoute(const std::string& key, const PublicRoute& route) {
  std::shared_ptr<PublicEndpoint> endpoint;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    platform::MutexLock lock(mu_);
    auto it = routes_.find(key);
    if (it != routes_.end() && it->second.Route == route) return;
    if (it != routes_.end()) {
      endpoint = std::move(it->second.Endpoint);
      tunnels = tunnelsOfKeyLocked(key);
    }
    routes_[key] = RouteState{route, nullptr, nullptr};
  }
  changed_.NotifyAll();
  log("route '" + key + "': public " + PublicTransportName(route.Transport) + " " +
      platform::JoinHostPort(route.Host, std::to_string(route.Port)));
  if (endpoint) closeEndpoint(key, endpoint);
  for (auto& t : tunnels) t->Close(kCloseNormal, "映射已更改");
}

void TunnelServer::RemoveRoute(const std::string& key, const std::string& reason) {
  std::shared_ptr<PublicEndpoint> endpoint;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    platform::MutexLock lock(mu_);
    auto it = routes_.find(key);
    if (it == routes_.end()) return;
    endpoint = std::move(it->second.Endpoint);
    routes_.erase(it);
    tunnels = tunnelsOfKeyLocked(key);
  }
  changed_.NotifyAll();
  log("route '" + key + "' removed; closing " + std::to_string(tunnels.size()) + " connection(s)");
  if (endpoint) closeEndpoint(key, endpoint);
  for (auto& t : tunnels) t->Close(kCloseNormal, reason);
}

void TunnelServer::closeEndpoint(const std::string& key, const std::shared_ptr<PublicEndpoint>& endpoint) {
  endpoint->Close();
  log("key '" + key + "': public listener " + endpoint->Describe() + " closed");
  if (options_.OnPublicListener) options_.OnPublicListener(key, endpoint->Transport(), endpoint->Host(), 0);
}

std::map<std::string, PublicRoute> TunnelServer::Routes() const {
  platform::MutexLock lock(mu_);
  std::map<std::string, PublicRoute> out;
  for (const auto& [key, state] : routes_) out[key] = state.Route;
  return out;
}

std::uint16_t TunnelServer::PublicPort(const std::string& key) const {
  platform::MutexLock lock(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end() || !it->second.Endpoint) return 0;
  return it->second.Endpoint->Port();
}

quic::ConnectionStats TunnelServer::PacketCounts() const { return listener_->Stats(); }

bool TunnelServer::TunnelUp(const std::string& key) const { return CurrentTunnel(key) != nullptr; }

bool TunnelServer::WaitRegistered(const std::string& key, std::chrono::milliseconds deadline) const {
  return waitUntil(
      [&]() REQUIRES(mu_) {
        auto it = routes_.find(key);
        return it != routes_.end() && it->second.Current != nullptr;
      },
      deadline);
}

bool TunnelServer::WaitTunnelDown(const std::string& key, std::chrono::milliseconds deadline) const {
  return waitUntil(
      [&]() REQUIRES(mu_) {
        auto it = routes_.find(key);
        return it == routes_.end() || it->second.Current == nullptr;
      },
      deadline);
}

std::vector<std::string> TunnelServer::OpenChannels(const std::string& key) const {
  std::shared_ptr<Tunnel> tunnel = CurrentTunnel(key);
  return tunnel ? tunnel->ChannelIds() : std::vector<std::string>{};
}

Status TunnelServer::CloseTunnel(const std::string& key, const std::string& reason) {
  std::shared_ptr<Tunnel> tunnel = CurrentTunnel(key);
  if (!tunnel) return Error{"no tunnel for key " + key};
  log("closing connection " + tunnel->Name() + " of key '" + key + "': " + reason);
  tunnel->Close(kCloseNormal, reason);
  return Status::Ok();
}

Status TunnelServer::Forget(const std::string& key) {
  std::shared_ptr<Tunnel> tunnel = CurrentTunnel(key);
  if (!tunnel) return Error{"no tunnel for key " + key};
  log("forgetting connection " + tunnel->Name() + " of key '" + key + "' (nothing sent)");
  tunnel->Forget();
  return Status::Ok();
}

std::size_t TunnelServer::ForgetAll() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    platform::MutexLock lock(mu_);
    tunnels.assign(tunnels_.begin(), tunnels_.end());
  }
  log("forgetting every connection (" + std::to_string(tunnels.size()) + "), nothing sent");
  for (auto& t : tunnels) t->Forget();
  return tunnels.size();
}

void TunnelServer::Stop() {
  std::vector<std::shared_ptr<PublicEndpoint>> endpoints;
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    platform::MutexLock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      for (auto& [key, state] : routes_) {
        if (state.Endpoint) endpoints.push_back(state.Endpoint);
        state.Current = nullptr;
      }
      tunnels.assign(tunnels_.begin(), tunnels_.end());
    }
  }
  changed_.NotifyAll();
  if (listener_) listener_->Close();
  for (auto& e : endpoints) e->Close();
  for (auto& t : tunnels) {
    t->Close(kCloseNormal, "服务器关闭");
    t->EndChannels();
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (sweepThread_.joinable()) sweepThread_.join();
  threads_.JoinAll();
}

}  // namespace raziviz::server
