#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Result.h"
#include "plixMessage/PlixMessage.pb.h"
#include "server/RecentList.h"
#include "server/TunnelEvents.h"
#include "server/TunnelServer.h"

namespace raziviz::server {

// ChannelEnd is one DISCONNECTED a client sent: its channel id and reason.
struct ChannelEnd {
  std::string ChannelId;
  std::string Reason;
};

// TunnelRecord is what a tunnel server saw for one route key. Counters only
// grow; the lists keep the latest entries (their Total counts them all), so
// a long run holds a bounded record per key.
struct TunnelRecord {
  int Registered = 0;  // REGISTERs accepted
  int Refused = 0;     // REGISTERs refused (no route, or no public listener)
  int KeepaliveReplies = 0;
  std::uint64_t DatagramsDropped = 0;       // UDP datagrams dropped: their peer's queue was full
  RecentList<std::string> Channels;         // ids of the channels opened, in order
  RecentList<ChannelEnd> Disconnects;       // DISCONNECTEDs from the client, in order
  RecentList<rzv::PlixMessage> Unexpected;  // messages of other types from the client
};

// TunnelServerProbe watches one tunnel server for tests: it keeps a record
// per route key of what the server saw and waits for a record to reach a
// state; and it drives the key's current tunnel in ways the server never
// does by itself (a KEEPALIVE, any message, a DISCONNECTED from the server's
// side). Safe from any thread.
class TunnelServerProbe final : public TunnelEvents {
 public:
  static constexpr std::size_t kDefaultMaxRecords = 1024;

  // maxRecords caps the keys with a record; once it is reached, the record
  // of a key that never registered (a key a client made up) gives way.
  explicit TunnelServerProbe(std::size_t maxRecords = kDefaultMaxRecords);

  // Start starts a tunnel server that tells probe what it sees, and points
  // probe's Send hooks at it. The server keeps probe alive; the hooks may
  // be called while the server runs.
  static Result<std::unique_ptr<TunnelServer>> Start(const std::shared_ptr<TunnelServerProbe>& probe,
                                                     TunnelServerOptions options);

  // Record is a copy of key's record (empty for a key never seen).
  TunnelRecord Record(const std::string& key) const;
  // RecordCount is the number of keys with a record (at most maxRecords).
  std::size_t RecordCount() const;
  // WaitRecord waits until pred holds for key's record; false when the
  // deadline passed first.
  bool WaitRecord(const std::string& key, const std::function<bool(const TunnelRecord&)>& pred,
                  std::chrono::milliseconds deadline) const;

  // Hooks on key's current tunnel; each fails when there is none or the
  // write fails. SendKeepalive sends KEEPALIVE on a new stream (the reply
  // counts in KeepaliveReplies); SendMessage sends any message on a new
  // stream; SendDisconnected ends a channel as a remote user's end would,
  // with a reason (the id need not exist: then the message goes on a new
  // stream).
  Status SendKeepalive(const std::string& key);
  Status SendMessage(const std::string& key, const rzv::PlixMessage& message);
  Status SendDisconnected(const std::string& key, const std::string& channelId, const std::string& reason);

  // TunnelEvents.
  void Registered(const std::string& key) override;
  void Refused(const std::string& key) override;
  void ChannelOpened(const std::string& key, const std::string& channelId) override;
  void ClientDisconnected(const std::string& key, const std::string& channelId, const std::string& reason) override;
  void KeepaliveReplied(const std::string& key) override;
  void Unexpected(const std::string& key, const rzv::PlixMessage& message) override;
  void DatagramDropped(const std::string& key) override;

 private:
  // update changes key's record under the lock and wakes the waiters.
  void update(const std::string& key, const std::function<void(TunnelRecord&)>& change);
  // recordLocked is key's record, made when missing; null when the records
  // are full and none can give way. mu_ held.
  TunnelRecord* recordLocked(const std::string& key);
  Result<std::shared_ptr<Tunnel>> currentTunnel(const std::string& key) const;

  const std::size_t maxRecords_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, TunnelRecord> records_;  // guarded by mu_
  // server_ is the server Start started; it outlives every hook's call.
  TunnelServer* server_ = nullptr;  // guarded by mu_
};

}  // namespace raziviz::server
