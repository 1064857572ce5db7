#include "server/PublicEndpoint.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/Mutex.h"
#include "server/Tunnel.h"
#include "server/TunnelEvents.h"
#include "server/TunnelServerOptions.h"

namespace raziviz::server {

namespace {

void log(const std::string& text) { platform::LogLine("tunnel: " + text); }

// kMaxDatagram is the largest datagram the public UDP socket takes whole.
constexpr std::size_t kMaxDatagram = 65536;
// kSharedPortTries bounds the search for a port free for both TCP and UDP.
constexpr int kSharedPortTries = 20;

bool wantsTcp(PublicTransport t) { return t == PublicTransport::Tcp || t == PublicTransport::TcpUdp; }
bool wantsUdp(PublicTransport t) { return t == PublicTransport::Udp || t == PublicTransport::TcpUdp; }

}  // namespace

PublicEndpoint::PublicEndpoint(TunnelHost& host, std::string key, PublicRoute route)
    : host_(host), key_(std::move(key)), route_(std::move(route)) {}

// Running threads hold references, so this runs only once they have gone; it also covers an
// endpoint that was never started.
PublicEndpoint::~PublicEndpoint() { Close(); }

Result<std::shared_ptr<PublicEndpoint>> PublicEndpoint::Open(TunnelHost& host, std::string key,
                                                             const PublicRoute& route) {
  std::shared_ptr<PublicEndpoint> e(new PublicEndpoint(host, std::move(key), route));
  const std::string port = std::to_string(route.Port);
  std::string lastError;
  for (int attempt = 0; attempt < kSharedPortTries; ++attempt) {
    e->tcp_.reset();
    e->udp_.reset();
    if (wantsTcp(route.Transport)) {
      auto l = platform::TcpListener::Listen(route.Host, port);
      if (!l) return l.error();
      e->tcp_ = std::move(l.value());
      e->port_ = e->tcp_->Port();
    }
    if (wantsUdp(route.Transport)) {
      std::string udpPort = e->tcp_ ? std::to_string(e->port_) : port;
      auto u = platform::UdpSocket::Listen(route.Host, udpPort);
      if (!u) {
        lastError = u.error().text;
        // An ephemeral TCP port may be taken for UDP: try another.
        if (e->tcp_ && route.Port == 0) continue;
        return u.error();
      }
      e->udp_ = std::shared_ptr<platform::UdpSocket>(std::move(u.value()));
      e->port_ = e->udp_->LocalPort();
    }
    return e;
  }
  return Error{lastError};
}

std::string PublicEndpoint::Describe() const {
  return std::string(PublicTransportName(route_.Transport)) + " " +
         platform::JoinHostPort(route_.Host, std::to_string(port_));
}

Status PublicEndpoint::Start() {
  Status s = startThreads();
  // Half a listener is none: the threads that did start end with the close.
  if (!s) Close();
  return s;
}

Status PublicEndpoint::startThreads() {
  auto self = shared_from_this();
  if (tcp_) {
    Status s = host_.Spawn([self] { self->acceptLoop(); });
    if (!s) return s;
  }
  if (udp_) {
    Status s = host_.Spawn([self] { self->receiveLoop(); });
    if (!s) return s;
    s = host_.Spawn([self] { self->sweepLoop(); });
    if (!s) return s;
  }
  return Status::Ok();
}

void PublicEndpoint::Close() {
  std::map<std::string, std::shared_ptr<Channel>> peers;
  {
    platform::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    peers.swap(peers_);
  }
  closedCv_.NotifyAll();
  if (tcp_) tcp_->Close();
  if (udp_) udp_->Close();
  for (auto& [peer, channel] : peers) channel->EndByRemote("公网端口已关闭");
}

void PublicEndpoint::acceptLoop() {
  for (;;) {
    auto accepted = tcp_->Accept();
    if (!accepted) {
      platform::MutexLock lock(mu_);
      if (closed_) return;
      log(key_ + ": accept failed: " + accepted.error().text);
      // Out of descriptors, say: give the system a moment instead of
      // spinning on the same error.
      closedCv_.WaitFor(lock, std::chrono::milliseconds(100), [&]() REQUIRES(mu_) { return closed_; });
      continue;
    }
    std::unique_ptr<platform::TcpSocket> remote = std::move(accepted.value());
    std::shared_ptr<Tunnel> tunnel = host_.CurrentTunnel(key_);
    if (!tunnel) {
      log(key_ + ": no tunnel registered; closing remote " + remote->RemoteAddress());
      remote->Close();
      continue;
    }
    std::string from = remote->RemoteAddress();
    auto channel = tunnel->OpenTcpChannel(std::move(remote));
    if (!channel) log(key_ + ": cannot open a channel for " + from + ": " + channel.error().text);
  }
}

void PublicEndpoint::receiveLoop() {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  for (;;) {
    platform::SocketAddress from;
    platform::IoResult r = udp_->RecvFrom(buf, from);
    if (r.eof()) return;  // closed
    if (r.failed()) {
      platform::MutexLock lock(mu_);
      if (closed_) return;
      // ICMP errors from earlier sends surface here; they concern one peer.
      continue;
    }
    std::string peer = from.ToString();
    std::shared_ptr<Channel> channel;
    {
      platform::MutexLock lock(mu_);
      if (closed_) return;
      auto it = peers_.find(peer);
      if (it != peers_.end() && !it->second->Ended()) channel = it->second;
    }
    if (!channel) {
      std::shared_ptr<Tunnel> tunnel = host_.CurrentTunnel(key_);
      {
        platform::MutexLock lock(mu_);
        if (!tunnel) {
          if (!warnedNoTunnel_) log(key_ + ": no tunnel registered; dropping datagrams from " + peer);
          warnedNoTunnel_ = true;
          continue;
        }
        warnedNoTunnel_ = false;
        std::erase_if(peers_, [](const auto& p) { return p.second->Ended(); });
        if (peers_.size() >= host_.Options().MaxUdpPeers) {
          if (!warnedFull_) log(key_ + ": too many UDP peers; dropping datagrams from " + peer);
          warnedFull_ = true;
          continue;
        }
        warnedFull_ = false;
      }
      auto made = tunnel->OpenUdpChannel(shared_from_this(), udp_, from);
      if (!made) {
        log(key_ + ": cannot open a channel for " + peer + ": " + made.error().text);
        continue;
      }
      channel = made.value();
      bool closed;
      {
        platform::MutexLock lock(mu_);
        closed = closed_;
        if (!closed) peers_[peer] = channel;
      }
      if (closed) {
        channel->EndByRemote("公网端口已关闭");
        return;
      }
    }
    switch (channel->Offer(std::span(buf.data(), r.n), host_.Options().MaxUdpQueue)) {
      case Channel::Offered::Queued:
      case Channel::Offered::Ended:  // its sender has gone; the next datagram opens a channel
        break;
      case Channel::Offered::Full:
        host_.Events().DatagramDropped(key_);
        break;
    }
  }
}

void PublicEndpoint::sweepLoop() {
  const auto idle = host_.Options().UdpIdle;
  // Checked a few times per idle period, so a peer outlives it by at most
  // a quarter.
  const auto period = std::max<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(10));
  platform::MutexLock lock(mu_);
  while (!closed_) {
    closedCv_.WaitFor(lock, period, [&]() REQUIRES(mu_) { return closed_; });
    if (closed_) return;
    std::vector<std::shared_ptr<Channel>> expired;
    auto now = Channel::Clock::now();
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (it->second->Ended() || it->second->IdleFor(now) >= idle) {
        expired.push_back(it->second);
        it = peers_.erase(it);
      } else {
        ++it;
      }
    }
    lock.Unlock();
    for (auto& c : expired) {
      if (!c->Ended()) log(key_ + ": UDP peer " + c->RemoteAddress() + " idle; ending channel " + c->Id());
      c->EndByRemote("UDP会话超时");
    }
    lock.Lock();
  }
}

void PublicEndpoint::ForgetPeer(const std::string& peer, const Channel* channel) {
  platform::MutexLock lock(mu_);
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.get() == channel) peers_.erase(it);
}

}  // namespace raziviz::server
