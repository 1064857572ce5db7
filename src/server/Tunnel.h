#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Protol/Protol.h"
#include "platform/BufferedReader.h"
#include "platform/ByteSource.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/SocketAddress.h"
#include "platform/TcpSocket.h"
#include "platform/UdpSocket.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/Connection.h"
#include "quic/Stream.h"
#include "server/Channel.h"
#include "server/TunnelHost.h"
#include "server/TunnelLink.h"

namespace raziviz::server {

class PublicEndpoint;

// Tunnel is one QUIC connection from a client: it reads the client's
// registration, opens a stream per channel and reads every stream it opened.
// Bound to at most one route key, set by the first accepted REGISTER.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // host outlives the tunnel: it joins every tunnel thread before it goes.
  Tunnel(TunnelHost& host, std::unique_ptr<TunnelLink> link, std::string name);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Run accepts the streams the client opens until the connection ends,
  // then ends every channel. Runs on the tunnel's own thread.
  void Run();

  // Name is "#n", the connection's number in the server's log.
  const std::string& Name() const { return name_; }
  std::string Key() const;
  // BindKey ties the tunnel to key; false when it is tied to another one.
  bool BindKey(const std::string& key);
  // MarkRegistered records a successful registration; Registered tells.
  void MarkRegistered();
  bool Registered() const;
  // Age is how long ago the connection was accepted.
  std::chrono::steady_clock::duration Age() const;

  // Accept answers a REGISTER with success and reason.
  Status Accept(const std::string& reason);
  // Refuse answers a REGISTER with failure and reason, waits (boundedly)
  // for the client to read it, then closes the connection.
  void Refuse(const std::string& reason, std::uint64_t code, const std::string& closeReason);

  // OpenTcpChannel and OpenUdpChannel start a channel: a new stream with
  // CONNECTED, a reader for it and, for TCP, a pump for the remote. They
  // fail when the connection has ended or refuses another stream.
  Result<std::shared_ptr<Channel>> OpenTcpChannel(std::unique_ptr<platform::TcpSocket> remote);
  Result<std::shared_ptr<Channel>> OpenUdpChannel(const std::shared_ptr<PublicEndpoint>& endpoint,
                                                  std::shared_ptr<platform::UdpSocket> socket,
                                                  const platform::SocketAddress& peer);

  // SendOnNewStream writes message on a new stream and ends its sending
  // side; the client's answers on it are read like any other.
  Status SendOnNewStream(const rzv::PlixMessage& message);

  // Opener says who opened the stream a reader serves: on the client's own
  // streams only REGISTER is expected, on the server's the channel traffic.
  enum class Opener { Client, Server };
  // ReadFrames decodes one stream's frames from source and acts on each
  // message until the stream ends or carries something undecodable (which
  // closes the connection as a protocol error). The stream readers run it;
  // what names the stream in the log.
  // quick, when given, is the stream source reads from: at every message
  // boundary its reader is told so, and while it waits there its
  // QuickReader may relay whole DATA frames (see quickRelay).
  void ReadFrames(platform::ByteSource& source, Opener opener, const std::string& what, quic::Stream* quick = nullptr);

  std::vector<std::string> ChannelIds() const;
  // FindChannel is the open channel id, or null.
  std::shared_ptr<Channel> FindChannel(const std::string& id) const;
  void Close(std::uint64_t code, const std::string& reason);
  // Forget drops the connection silently (TunnelLink::Forget).
  void Forget();
  // EndChannels ends every channel without telling the client.
  void EndChannels();

 private:
  // Latch is set once when a stream's reader ends.
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };

  Status sendOnNewStream(const rzv::PlixMessage& message, std::shared_ptr<Latch> latch);
  Result<std::shared_ptr<quic::Stream>> openChannelStream();
  Status adopt(const std::shared_ptr<Channel>& channel);
  std::string nextChannelId();
  void forget(const Channel& channel);

  // readClientStream reads a stream the client opened: REGISTER.
  void readClientStream(std::shared_ptr<quic::Stream> stream);
  // readServerStream reads a stream the server opened: DATA, DISCONNECTED,
  // KEEPALIVE replies. channel is the stream's channel, if any.
  void readServerStream(std::shared_ptr<quic::Stream> stream, std::shared_ptr<Channel> channel,
                        std::shared_ptr<Latch> latch);
  // quickRelay is a TCP channel stream's QuickReader: the DATA frames of
  // channel that lie whole at the start of bytes go to the remote user in
  // writes that never wait (a run of up to kMaxRunFrames each), on the I/O
  // thread as they arrive, instead of waking the stream's reader to write
  // them; it takes the bytes of the frames that went out whole, and when
  // all did and only the start of a frame is left, that part waits in the
  // stream for its rest. Everything else (another channel's frame, any
  // other message, what the socket does not take at once) is left to the
  // reader.
  static quic::Stream::QuickTake quickRelay(Channel& channel, std::span<const std::uint8_t> bytes);
  void onServerMessage(const rzv::PlixMessage& message, bool& warnedUnknown);
  // onServerData relays one DATA message's data to its channel's remote
  // user (one datagram on a UDP channel).
  void onServerData(std::string_view channelId, std::span<const std::uint8_t> data, bool& warnedUnknown);
  // relayRun relays the plain DATA frame first (as DecodeNext left it at the
  // start of reader) together with the whole DATA frames of the same TCP
  // channel that follow it in the reader's buffer, in one write to the
  // remote user straight from that buffer (pieces is the caller's scratch
  // list), and consumes them; returns the
  // data bytes written (0 for a frame of an unknown or UDP channel, which
  // goes alone). A burst thus reaches the remote user in one write, and no
  // byte waits while the reader would wait for more.
  std::size_t relayRun(platform::BufferedReader& reader, const protol::NextFrame& first,
                       std::vector<std::span<const std::uint8_t>>& pieces, bool& warnedUnknown);
  // readEnded says whether a reader's end is the client's fault; when it is,
  // it logs and closes the connection.
  void readEnded(const std::string& what, const Error& error, std::size_t leftover);
  void spawn(std::function<void()> fn);
  // who names the connection and its key for the log.
  std::string who() const;

  TunnelHost& host_;
  // conn_ is the connection the tunnel serves.
  const std::unique_ptr<TunnelLink> conn_;
  const std::string name_;

  mutable platform::Mutex mu_;
  std::string key_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Channel>> channels_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool ended_ GUARDED_BY(mu_) = false;
  bool registered_ GUARDED_BY(mu_) = false;
  const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
};

}  // namespace raziviz::server
