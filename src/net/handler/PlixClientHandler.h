#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bean/WtoN.h"
#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/QuicHandler.h"
#include "platform/FrameLock.h"
#include "platform/Result.h"
#include "platform/ThreadSet.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/Connection.h"
#include "quic/Stream.h"
#include "util/TokenBucket.h"

namespace raziviz::net::handler {

// PlixClientHandler serves one tunnel connection (one connection attempt of
// one route): it registers the route, answers keep-alives, opens a local
// connection for every channel the server announces and relays DATA both
// ways, each direction optionally under a token bucket shared by all the
// tunnel's channels.
//
// Channels live in the process-wide ChannelTable under this handler's own
// tunnel id, so they are reached only by messages of this connection, and
// closing this tunnel closes only them. When a channel's stream reader ends,
// or the connection ends, the channels concerned are closed at once: no
// local connection or pump outlives the tunnel connection.
//
// Calls come concurrently from the connecting thread, the accept thread, one
// reader thread per stream and one pump per local connection. The pumps run
// in the thread set given to the constructor, which the tunnel's owner joins
// after closing the tunnel.
//
// Writes to a stream take turns on the stream's frame lock. DATA frames
// queue; a KEEPALIVE answer and a DISCONNECTED go ahead of queued DATA, so
// they leave right after the frame in progress (paced or not). A frame in
// progress whose writer has been blocked inside one write for longer than
// the stuck-writer limit (the tunnel's idle timeout: the server grants no
// flow-control room) costs the stream: it is reset, which also ends that
// write. A channel's close ends the
// waits of its own writers at once (token buckets, the frame lock); a frame
// already partly written is finished first, unpaced, so the stream stays
// readable for the DISCONNECTED that follows.
class PlixClientHandler final : public QuicHandler, public std::enable_shared_from_this<PlixClientHandler> {
 public:
  // Tell says whether closing a channel tells the server (DISCONNECTED).
  enum class Tell { Server, Nobody };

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
  // frames written into the tunnel; nullptr means no limit.
  const std::shared_ptr<util::TokenBucket> InLimit;
  const std::shared_ptr<util::TokenBucket> OutLimit;

  // Conn is the connection given to ChannelActive; nullptr before.
  std::shared_ptr<quic::Connection> Conn() const;

  // TunnelId tells this handler's channels from every other tunnel's.
  std::uint64_t TunnelId() const { return tunnelId_; }
  // FiledChannels counts the channel records kept per stream (for closing
  // them when their stream ends): what a tunnel holds beyond its table.
  std::size_t FiledChannels() const;

  // kStuckWriterLimit is how long a KEEPALIVE answer or a DISCONNECTED lets
  // the frame in progress on its stream sit in one blocked write before the
  // stream is reset: the client's idle timeout, after which a silent
  // connection would be given up too. Tests shorten it with
  // SetStuckWriterLimit.
  static constexpr std::chrono::milliseconds kStuckWriterLimit{20000};
  void SetStuckWriterLimit(std::chrono::milliseconds limit) { stuckWriterLimitMs_.store(limit.count()); }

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
  // closed and so are the channels announced on it (local end closed, record
  // dropped, no DISCONNECTED). ChannelInactive(nullptr): the connection has
  // ended; it is closed with code 0 and "关闭", Active is cleared and every
  // channel of this tunnel is closed the same way.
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
  static void closeHandler(const std::string& key, const std::shared_ptr<bean::WtoN>& record);

  // WriteData relays a DATA message to its channel's local end; DATA for a
  // channel that is not open, or has no local end, is dropped silently.
  void WriteData(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message);
  // writeOutData writes one frame to the channel's stream under OutLimit, in
  // pieces of at most the bucket's capacity, holding the stream's frame lock
  // for the whole frame. Returns the first failed write's error, or
  // "channel closed" when the channel closed while the frame waited (for the
  // lock or for tokens).
  Status writeOutData(const bean::WtoN& channel, std::span<const std::uint8_t> frame);
  // writeOutData of the frame head + payload, given in those two pieces
  // (see protol::DataFrameWriter::Head): without OutLimit the payload goes
  // to the stream without being copied into a frame first.
  Status writeOutData(const bean::WtoN& channel, std::span<const std::uint8_t> head,
                      std::span<const std::uint8_t> payload);
  // writeOutData of whole frames given in pieces laid end to end (each
  // frame's head and payload): without OutLimit they go to the stream in one
  // write, in one turn of the frame lock; with it they are paced as the one
  // frame above is (so a caller with several frames paces each on its own).
  Status writeOutData(const bean::WtoN& channel, std::span<const std::span<const std::uint8_t>> pieces);

  // closeChannel closes one record of this tunnel if it is still the open
  // one under its id: the caller that removes it from the table is the only
  // one that closes it, so two closes write at most one DISCONNECTED.
  void closeChannel(const std::shared_ptr<bean::WtoN>& record, Tell tell);

 private:
  // StreamChannels is what one server-opened stream carries: the lock that
  // keeps its frames whole, and the channels announced on it.
  struct StreamChannels {
    std::shared_ptr<platform::FrameLock> writeLock;
    std::vector<std::shared_ptr<bean::WtoN>> channels;
  };

  void connected(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message);
  // writeInData writes data to the channel's local end under InLimit; a
  // close of the channel ends its bucket waits.
  void writeInData(const bean::WtoN& channel, std::span<const std::uint8_t> data);
  void keepalive(const std::shared_ptr<quic::Stream>& stream);
  // writeLock returns the stream's write lock, making its entry if needed.
  std::shared_ptr<platform::FrameLock> writeLock(const std::shared_ptr<quic::Stream>& stream);
  // lockControl takes a stream's frame lock for a control frame; when the
  // frame in progress is stuck past the limit, the stream is reset instead
  // and false comes back.
  bool lockControl(platform::FrameLock& lock, quic::Stream& stream) const;
  // fileChannel files a new record under its stream, for ChannelInactive.
  void fileChannel(const std::shared_ptr<bean::WtoN>& record);
  // finish closes a record that its caller has taken out of the table. The
  // stream's sending side is left open when it is keepOpen (a record
  // replaced by a newer one announced on the same stream).
  void finish(bean::WtoN& record, Tell tell, const quic::Stream* keepOpen = nullptr) const;
  // finishQuietly is finish without telling the server, for callers that
  // have no handler at hand.
  static void finishQuietly(bean::WtoN& record, const quic::Stream* keepOpen = nullptr);

  const std::uint64_t tunnelId_;
  const std::string prefix_;
  // threads_ runs the local pumps; owned by whoever owns the tunnel, which
  // joins it after the tunnel is closed, so it outlives every pump.
  platform::ThreadSet& threads_;
  std::atomic<std::chrono::milliseconds::rep> stuckWriterLimitMs_{kStuckWriterLimit.count()};
  // ended_ is set once the connection has ended: channels announced by
  // frames still buffered then get no local end.
  std::atomic<bool> ended_{false};

  mutable std::mutex mutex_;
  std::shared_ptr<quic::Connection> conn_;                  // guarded by mutex_
  std::unordered_map<std::int64_t, StreamChannels> streams_;  // guarded by mutex_; by stream id
};

}  // namespace raziviz::net::handler
