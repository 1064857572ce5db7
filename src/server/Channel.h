#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Protol/DataFrameWriter.h"
#include "platform/Mutex.h"
#include "platform/SocketAddress.h"
#include "platform/TcpSocket.h"
#include "platform/TimedMutex.h"
#include "platform/UdpSocket.h"
#include "quic/Stream.h"
#include "server/PublicRoute.h"

namespace raziviz::server {

// Channel is one remote user on one tunnel: the stream the server opened for
// it, and the remote side, a TCP connection or a UDP peer address on the
// route's public socket. It ends once, by whichever side comes first; the
// ending closes the remote side, ends the stream's sending side and calls
// OnEnded.
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  // kEndWriterWait bounds how long an ending that tells the client waits,
  // for a writer that holds the stream and for room for its DISCONNECTED
  // together, before it resets the stream instead.
  static constexpr std::chrono::seconds kEndWriterWait{1};
  // OnEnded runs once, on the thread that ended the channel.
  using OnEnded = std::function<void(Channel&)>;

  // Tcp makes the channel of an accepted remote TCP connection.
  static std::shared_ptr<Channel> Tcp(std::string id, std::shared_ptr<quic::Stream> stream,
                                      std::unique_ptr<platform::TcpSocket> remote, OnEnded onEnded);
  // Udp makes the channel of a UDP peer of the route's public socket.
  static std::shared_ptr<Channel> Udp(std::string id, std::shared_ptr<quic::Stream> stream,
                                      std::shared_ptr<platform::UdpSocket> socket, platform::SocketAddress peer,
                                      OnEnded onEnded);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Id() const { return id_; }
  PublicTransport Transport() const { return transport_; }
  // RemoteAddress is the remote user's "ip:port".
  const std::string& RemoteAddress() const { return remoteAddress_; }
  const std::shared_ptr<quic::Stream>& Stream() const { return stream_; }

  // Announce sends CONNECTED with the id and transport; false when the
  // channel has ended or the write fails. An ending waits for it (it never
  // blocks: the first frame of a stream always fits its send buffer).
  bool Announce();
  // ToClient sends bytes from the remote user as one DATA frame. False when
  // the stream can no longer send or the channel has ended. Called by one
  // thread at a time: the channel's pump (TCP) or its sender (UDP).
  bool ToClient(std::span<const std::uint8_t> data);
  // ToClientFrames sends a TCP remote's read as consecutive DATA frames of
  // at most chunk bytes each, the same frames ToClient would send one by
  // one, in one write to the stream. The pump's thread only.
  bool ToClientFrames(std::span<const std::uint8_t> data, std::size_t chunk);

  // Offered says what became of a datagram handed to Offer.
  enum class Offered { Queued, Full, Ended };
  // Offer queues one datagram of a UDP peer for SendQueued, without ever
  // waiting: a client that does not read this channel fills its queue
  // (capacity datagrams), and further datagrams are dropped (Full) instead
  // of holding up the route's other peers.
  Offered Offer(std::span<const std::uint8_t> datagram, std::size_t capacity);
  // SendQueued sends the queued datagrams as DATA frames until the channel
  // ends. A UDP channel's sender; runs on a thread of its own.
  void SendQueued();
  // ToRemote hands what the client sent to the remote user (one datagram on
  // a UDP channel). False when the write fails.
  bool ToRemote(std::string_view data);
  // ToRemoteGather hands the pieces on as ToRemote would each in turn: a
  // TCP remote gets them in one gathered write; a UDP peer, a datagram each.
  bool ToRemoteGather(std::span<const std::span<const std::uint8_t>> pieces);
  // ToRemoteNow writes the pieces to a TCP remote as far as its socket
  // takes them at once, never waiting (a stream's QuickReader, on the I/O
  // thread, while the stream's reader waits); returns how many pieces went
  // out whole. Of a piece begun but not finished, the next ToRemote or
  // ToRemoteGather, which carries that piece again, skips what went out,
  // and until then nothing goes out here (the socket keeps the count; see
  // TcpSocket::WriteGatherNow). It never runs at the same time as those
  // two: the stream's lock orders its QuickReader and its reader.
  // 0 on a UDP channel or one that has ended.
  std::size_t ToRemoteNow(std::span<const std::span<const std::uint8_t>> pieces);

  // PumpRemote reads a TCP remote until it ends, relaying every read (in
  // DATA frames of at most 16 KiB), then ends the channel from the remote
  // side. Runs on a thread of its own.
  void PumpRemote();

  // EndByRemote tells the client with DISCONNECTED and reason, then ends.
  // When that cannot be done within kEndWriterWait (a writer holds the
  // stream, or the client grants no room: it has stopped reading), the
  // stream is reset instead, which also frees the writer: ending never
  // waits on the client for long.
  void EndByRemote(const std::string& reason);
  // EndQuietly ends without telling the client: it ended the channel (or
  // its tunnel is gone).
  void EndQuietly();
  bool Ended() const { return ended_.load(); }
  // EndedBy says, once ended, which side ended the channel, for the log.
  std::string EndedBy() const;

  // IdleFor is how long nothing has passed in either direction.
  Clock::duration IdleFor(Clock::time_point now) const;

 private:
  Channel(std::string id, PublicTransport transport, std::shared_ptr<quic::Stream> stream, OnEnded onEnded);
  // end runs the ending once; false when the channel had already ended.
  bool end(const std::string* disconnectReason);
  void touch();

  const std::string id_;
  const PublicTransport transport_;
  const std::shared_ptr<quic::Stream> stream_;
  // frames_ builds the DATA frames ToClient sends; ToClient's thread only.
  protol::DataFrameWriter frames_;
  // fullHead_ keeps the head of a full chunk's frame while ToClientFrames
  // builds the last one's (every full chunk's head is the same); pieces_
  // is its list of heads and payloads. The pump's thread only.
  std::vector<std::uint8_t> fullHead_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::string remoteAddress_;
  // remote_ is the TCP remote (null for UDP); Close from any thread ends
  // PumpRemote's blocked read.
  std::unique_ptr<platform::TcpSocket> remote_;
  // udp_ is the route's public UDP socket, shared by all its peers; peer_
  // the address of this channel's peer.
  std::shared_ptr<platform::UdpSocket> udp_;
  platform::SocketAddress peer_;

  // writeMu_ keeps whole frames together on the stream and lets an ending
  // give up on a writer that does not finish.
  platform::TimedMutex writeMu_;

  // queueMu_ guards the datagrams waiting for SendQueued (UDP only).
  platform::Mutex queueMu_;
  platform::CondVar queued_;
  std::deque<std::vector<std::uint8_t>> queue_ GUARDED_BY(queueMu_);
  bool queueClosed_ GUARDED_BY(queueMu_) = false;

  mutable platform::Mutex endMu_;  // makes the ending run once
  // onEnded_ is cleared once run.
  OnEnded onEnded_ GUARDED_BY(endMu_);
  std::string endedBy_ GUARDED_BY(endMu_);
  std::atomic<bool> ended_{false};
  std::atomic<Clock::rep> lastActive_;
};

}  // namespace raziviz::server
