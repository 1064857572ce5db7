#include "net/plix/PlixClient.h"

#include <utility>

#include "net/connect/QuicConnection.h"
#include "util/TokenBucket.h"

namespace raziviz::net::plix {

namespace {

// bucket is the limiter of one direction: rate and burst of limit bytes,
// full at the start; none for a limit of 0 or less.
std::shared_ptr<util::TokenBucket> bucket(std::int64_t limit) {
  if (limit <= 0) return nullptr;
  return std::make_shared<util::TokenBucket>(static_cast<double>(limit), limit);
}

}  // namespace

PlixClient::PlixClient(net::CallMsg callMsg) : CallMsg(std::move(callMsg)) {}

PlixClient::~PlixClient() { Close(); }

std::shared_ptr<PlixClient> NewPlixClient(net::CallMsg callMsg) {
  return std::make_shared<PlixClient>(std::move(callMsg));
}

void PlixClient::Connect(const std::shared_ptr<bean::LocalInnerWear>& route) {
  std::shared_ptr<quic::Connection> old;
  {
    platform::MutexLock lock(mutex_);
    if (closed_) return;
    old = conn_;
  }
  if (old) old->Close(0, "重连关闭");

  auto handler = std::make_shared<handler::PlixClientHandler>(
      route->ConfigKey, static_cast<rzv::PlixMessage::MessageType>(bean::MessageTypeOf(route->ConnectType)),
      route->LocalIp, route->LocalPort, CallMsg, bucket(route->InLimit), bucket(route->OutLimit), threads_);
  {
    platform::MutexLock lock(mutex_);
    data_ = route;
    handler_ = handler;
  }

  // No lock while dialling: Close must be able to run meanwhile.
  auto conn = connect::NewQuicConnection()->ConnectPlix(route->ServerIp, route->ServerPort, handler, CallMsg, threads_);
  bool closed;
  {
    platform::MutexLock lock(mutex_);
    conn_ = conn;
    closed = closed_;
  }
  if (closed && conn) {
    // Stopped while dialling: the connection must not outlive its tunnel,
    // nor its threads the Close that has already returned.
    conn->Close(0, "正常关闭");
    handler->CloseAll();
    threads_.JoinAll();
  }
}

void PlixClient::Close() {
  std::shared_ptr<quic::Connection> conn;
  std::shared_ptr<handler::PlixClientHandler> handler;
  {
    platform::MutexLock lock(mutex_);
    closed_ = true;
    conn = conn_;
    handler = handler_;
  }
  closedChanged_.NotifyAll();
  if (conn) {
    conn->Close(0, "正常关闭");
    if (handler) handler->CloseAll();
  }
  // The connection's end wakes its accept thread and readers; the channels'
  // closes wake the local pumps and every bucket wait.
  threads_.JoinAll();
}

bool PlixClient::GetStatus() const {
  auto handler = Handler();
  return handler && handler->Active.load();
}

std::string PlixClient::GetServer() const {
  auto route = Data();
  if (!route) return {};
  return route->ServerIp + ":" + std::to_string(route->ServerPort);
}

std::string PlixClient::GetProxyServer() const {
  auto handler = Handler();
  if (!handler) return {};
  return handler->ProxyAddress + ":" + std::to_string(handler->ProxyPort);
}

std::shared_ptr<bean::LocalInnerWear> PlixClient::Data() const {
  platform::MutexLock lock(mutex_);
  return data_;
}

void PlixClient::SetData(std::shared_ptr<bean::LocalInnerWear> route) {
  platform::MutexLock lock(mutex_);
  data_ = std::move(route);
}

std::shared_ptr<handler::PlixClientHandler> PlixClient::Handler() const {
  platform::MutexLock lock(mutex_);
  return handler_;
}

std::shared_ptr<quic::Connection> PlixClient::Conn() const {
  platform::MutexLock lock(mutex_);
  return conn_;
}

bool PlixClient::Closed() const {
  platform::MutexLock lock(mutex_);
  return closed_;
}

bool PlixClient::WaitClosed(std::chrono::milliseconds period) const {
  platform::MutexLock lock(mutex_);
  closedChanged_.WaitFor(lock, period, [this]() REQUIRES(mutex_) { return closed_; });
  return closed_;
}

}  // namespace raziviz::net::plix
