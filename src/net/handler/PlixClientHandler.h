#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/CallMsg.h"
#include "net/QuicHandler.h"
#include "net/handler/ClientChannel.h"
#include "net/handler/StreamWriter.h"
#include "platform/Mutex.h"
#include "platform/ThreadSet.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/Connection.h"
#include "quic/Stream.h"
#include "util/TokenBucket.h"

namespace raziviz::net::handler {

// PlixClientHandler serves one tunnel connection (one connection attempt of
// one route): it registers the route, answers keep-alives, and dispatches
// the server's messages to the tunnel's channels (ClientChannel), which it
// makes for every channel the server announces and files in the
// process-wide ChannelTable; the channels relay DATA both ways, each
// direction optionally under a token bucket shared by all the tunnel's
// channels, and close themselves.
//
// Channels live in the ChannelTable under this handler's own tunnel id, so
// they are reached only by messages of this connection, and closing this
// tunnel closes only them. When a channel's stream reader ends, or the
// connection ends, the channels concerned are closed at once: no local
// connection or pump outlives the tunnel connection.
//
// Calls come concurrently from the connecting thread, the accept thread, one
// reader thread per stream and one pump per local connection. The pumps run
// in the thread set given to the constructor, which the tunnel's owner joins
// after closing the tunnel.
class PlixClientHandler final : public QuicHandler {
 public:
  PlixClientHandler(std::string key, rzv::PlixMessage::MessageType messageType, std::string proxyAddress,
                    std::int64_t proxyPort, net::CallMsg callMsg, std::shared_ptr<util::TokenBucket> inLimit,
                    std::shared_ptr<util::TokenBucket> outLimit, platform::ThreadSet& threads);
  PlixClientHandler(const PlixClientHandler&) = delete;
  PlixClientHandler& operator=(const PlixClientHandler&) = delete;

  // Key is the route's ConfigKey, sent in REGISTER.
  const std::string Key;
  // MessageType is the route's transport, sent in REGISTER.
  const rzv::PlixMessage::MessageType MessageType;
  // ProxyAddress and ProxyPort name the local service.
  const std::string ProxyAddress;
  const std::int64_t ProxyPort;
  const net::CallMsg CallMsg;
  // Active is true from ChannelActive until the connection has ended.
  std::atomic<bool> Active{false};
  // InLimit limits bytes written to local services, OutLimit the bytes of
  // frames written into the tunnel; nullptr means no limit. Every channel
  // of the tunnel is paced by these two.
  const std::shared_ptr<util::TokenBucket> InLimit;
  const std::shared_ptr<util::TokenBucket> OutLimit;

  // Conn is the connection given to ChannelActive; nullptr before.
  std::shared_ptr<quic::Connection> Conn() const;

  // TunnelId tells this handler's channels from every other tunnel's.
  std::uint64_t TunnelId() const { return tunnelId_; }
  // FiledChannels counts the channels kept per stream (for closing them
  // when their stream ends): what a tunnel holds beyond its table.
  std::size_t FiledChannels() const;

  // ChannelActive records the connection and sends REGISTER on a stream of
  // its own, whose sending side is then closed. Failures are reported
  // ("获取流错误", "连接穿透服务发送数据错误：" + text); Active is set anyway.
  void ChannelActive(const std::shared_ptr<quic::Connection>& conn) override;
  // ChannelRead acts on one message from a server-opened stream, by type.
  // A message without metaData reads as one with every field empty.
  void ChannelRead(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message) override;
  // ChannelReadData is ChannelRead of a DATA message seen in the reader's
  // buffer: relayed as WriteData does, without a copy.
  void ChannelReadData(const std::shared_ptr<quic::Stream>& stream, const protol::DataView& data) override;
  // ChannelReadDataRun relays a run of one channel's DATA to its local end
  // in one gathered write when no InLimit paces it; what reaches the local
  // end, and what is reported, is what ChannelReadData of each would give:
  // the frame whose write fails is reported, and the frames after it are
  // relayed (and reported) one by one.
  void ChannelReadDataRun(const std::shared_ptr<quic::Stream>& stream, std::span<const protol::DataView> run) override;
  // QuickData writes a run of one channel's DATA to its local end when no
  // InLimit paces it and the local socket takes the bytes without waiting
  // (never on Windows); the stream's reader writes the rest.
  std::size_t QuickData(std::span<const protol::DataView> run) override;
  // ChannelInactive(stream): the stream's reader ended; its sending side is
  // closed and so are the channels announced on it (local end closed,
  // removed from the table, no DISCONNECTED). ChannelInactive(nullptr): the
  // connection has ended; it is closed with code 0 and "关闭", Active is
  // cleared and every channel of this tunnel is closed the same way.
  void ChannelInactive(const std::shared_ptr<quic::Stream>& stream) override;

  // Close closes channel channelId of this tunnel, if it is open, and tells
  // the server: DISCONNECTED on the channel's stream, whose sending side is
  // then closed.
  void Close(const std::string& channelId);
  // CloseAll closes every channel of this tunnel without telling the server.
  void CloseAll();
  // closeHandler closes one table entry without telling the server: its
  // local end and its stream's sending side; the entry is removed. Does
  // nothing when the entry is no longer key's (someone else closed it).
  static void closeHandler(const std::string& key, const std::shared_ptr<ClientChannel>& channel);
  // CloseEveryChannel closes every channel of every tunnel without telling
  // the servers (closeHandler on each entry of the table).
  static void CloseEveryChannel();

  // WriteData relays a DATA message to its channel's local end; DATA for a
  // channel that is not open, or has no local end, is dropped silently.
  void WriteData(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message);

 private:
  // StreamChannels is what one server-opened stream carries: the writer
  // that keeps its frames whole, and the channels announced on it.
  struct StreamChannels {
    std::shared_ptr<StreamWriter> writer;
    std::vector<std::shared_ptr<ClientChannel>> channels;
  };

  void connected(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message);
  void keepalive(const std::shared_ptr<quic::Stream>& stream);
  // channel is this tunnel's open channel channelId, or nullptr.
  std::shared_ptr<ClientChannel> channel(std::string_view channelId) const;
  // writerOf returns the stream's writer, making its entry if needed.
  std::shared_ptr<StreamWriter> writerOf(const std::shared_ptr<quic::Stream>& stream);
  // fileChannel files a new channel under its stream, for ChannelInactive.
  void fileChannel(const std::shared_ptr<ClientChannel>& channel);

  const std::uint64_t tunnelId_;
  const std::string prefix_;
  // threads_ runs the local pumps; owned by whoever owns the tunnel, which
  // joins it after the tunnel is closed, so it outlives every pump.
  platform::ThreadSet& threads_;
  // ended_ is set once the connection has ended: channels announced by
  // frames still buffered then get no local end.
  std::atomic<bool> ended_{false};

  mutable platform::Mutex mutex_;
  std::shared_ptr<quic::Connection> conn_ GUARDED_BY(mutex_);
  // streams_ is keyed by stream id.
  std::unordered_map<std::int64_t, StreamChannels> streams_ GUARDED_BY(mutex_);
};

}  // namespace raziviz::net::handler
