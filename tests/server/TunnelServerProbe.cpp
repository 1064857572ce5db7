#include "server/TunnelServerProbe.h"

#include <algorithm>
#include <utility>

#include "server/Tunnel.h"

namespace raziviz::server {

TunnelServerProbe::TunnelServerProbe(std::size_t maxRecords) : maxRecords_(maxRecords) {}

Result<std::unique_ptr<TunnelServer>> TunnelServerProbe::Start(const std::shared_ptr<TunnelServerProbe>& probe,
                                                               TunnelServerOptions options) {
  options.Events = probe;
  auto started = TunnelServer::Start(std::move(options));
  if (!started) return started.error();
  std::lock_guard lock(probe->mu_);
  probe->server_ = started.value().get();
  return std::move(started.value());
}

void TunnelServerProbe::update(const std::string& key, const std::function<void(TunnelRecord&)>& change) {
  {
    std::lock_guard lock(mu_);
    TunnelRecord* r = recordLocked(key);
    if (r == nullptr) return;
    change(*r);
  }
  changed_.notify_all();
}

TunnelRecord* TunnelServerProbe::recordLocked(const std::string& key) {
  auto it = records_.find(key);
  if (it != records_.end()) return &it->second;
  if (records_.size() >= maxRecords_) {
    auto spare =
        std::find_if(records_.begin(), records_.end(), [](const auto& entry) { return entry.second.Registered == 0; });
    if (spare == records_.end()) return nullptr;
    records_.erase(spare);
  }
  return &records_[key];
}

void TunnelServerProbe::Registered(const std::string& key) {
  update(key, [](TunnelRecord& r) { ++r.Registered; });
}

void TunnelServerProbe::Refused(const std::string& key) {
  update(key, [](TunnelRecord& r) { ++r.Refused; });
}

void TunnelServerProbe::ChannelOpened(const std::string& key, const std::string& channelId) {
  update(key, [&](TunnelRecord& r) { r.Channels.Add(channelId); });
}

void TunnelServerProbe::ClientDisconnected(const std::string& key, const std::string& channelId,
                                           const std::string& reason) {
  update(key, [&](TunnelRecord& r) { r.Disconnects.Add(ChannelEnd{channelId, reason}); });
}

void TunnelServerProbe::KeepaliveReplied(const std::string& key) {
  update(key, [](TunnelRecord& r) { ++r.KeepaliveReplies; });
}

void TunnelServerProbe::Unexpected(const std::string& key, const rzv::PlixMessage& message) {
  update(key, [&](TunnelRecord& r) { r.Unexpected.Add(message); });
}

void TunnelServerProbe::DatagramDropped(const std::string& key) {
  update(key, [](TunnelRecord& r) { ++r.DatagramsDropped; });
}

TunnelRecord TunnelServerProbe::Record(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  return it == records_.end() ? TunnelRecord{} : it->second;
}

std::size_t TunnelServerProbe::RecordCount() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

bool TunnelServerProbe::WaitRecord(const std::string& key, const std::function<bool(const TunnelRecord&)>& pred,
                                   std::chrono::milliseconds deadline) const {
  static const TunnelRecord kEmpty;
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] {
    auto it = records_.find(key);
    return pred(it == records_.end() ? kEmpty : it->second);
  });
}

Result<std::shared_ptr<Tunnel>> TunnelServerProbe::currentTunnel(const std::string& key) const {
  TunnelServer* server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  // Asked without the probe's lock: the server tells the probe its events
  // with its own lock held.
  std::shared_ptr<Tunnel> tunnel = server ? server->CurrentTunnel(key) : nullptr;
  if (!tunnel) return Error{"no tunnel for key " + key};
  return tunnel;
}

Status TunnelServerProbe::SendKeepalive(const std::string& key) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::KEEPALIVE);
  return SendMessage(key, m);
}

Status TunnelServerProbe::SendMessage(const std::string& key, const rzv::PlixMessage& message) {
  auto tunnel = currentTunnel(key);
  if (!tunnel) return tunnel.error();
  return tunnel.value()->SendOnNewStream(message);
}

Status TunnelServerProbe::SendDisconnected(const std::string& key, const std::string& channelId,
                                           const std::string& reason) {
  auto tunnel = currentTunnel(key);
  if (!tunnel) return tunnel.error();
  if (std::shared_ptr<Channel> channel = tunnel.value()->FindChannel(channelId)) {
    channel->EndByRemote(reason);
    return Status::Ok();
  }
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::DISCONNECTED);
  m.mutable_metadata()->set_channelid(channelId);
  m.mutable_metadata()->set_reason(reason);
  return tunnel.value()->SendOnNewStream(m);
}

}  // namespace raziviz::server
