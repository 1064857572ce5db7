#include "server/Tunnel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Protol/DataRuns.h"
#include "Protol/FrameCodec.h"
#include "Protol/Protol.h"
#include "platform/BufferedReader.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "server/MessageTypeName.h"
#include "server/PublicEndpoint.h"
#include "server/TunnelCloseCode.h"
#include "server/TunnelEvents.h"
#include "server/TunnelServerOptions.h"

namespace raziviz::server {

namespace {

void log(const std::string& text) { platform::LogLine("tunnel: " + text); }

// kBusyStreamReaderSize is the buffer of a busy server stream's reader: one
// read of the stream takes many DATA frames at once. A stream starts with
// the default size (a quiet channel holds no more) and moves to this one at
// its first burst (see kBurstBytes).
constexpr std::size_t kBusyStreamReaderSize = 64 * 1024;
// kBurstBytes: DATA gathered for one write that make a stream busy.
constexpr std::size_t kBurstBytes = 4096;

// Replay hands out the bytes a reader had buffered, then reads the source
// behind it: a stream's frames move to a larger reader without a byte lost.
class Replay final : public platform::ByteSource {
 public:
  Replay(std::vector<std::uint8_t> head, platform::ByteSource& rest) : head_(std::move(head)), rest_(rest) {}

  platform::IoResult Read(std::span<std::uint8_t> buf) override {
    if (head_.empty()) return rest_.Read(buf);
    const std::size_t n = std::min(buf.size(), head_.size() - taken_);
    std::memcpy(buf.data(), head_.data() + taken_, n);
    taken_ += n;
    if (taken_ == head_.size()) {
      head_ = {};
      taken_ = 0;
    }
    return platform::IoResult::Bytes(n);
  }

  // Pending: bytes of the first reader are still to be handed out.
  bool Pending() const { return !head_.empty(); }

 private:
  std::vector<std::uint8_t> head_;
  std::size_t taken_ = 0;
  platform::ByteSource& rest_;
};
// kMaxRunBytes and kMaxRunFrames bound a run of DATA frames written to a
// remote user at once (see relayRun).
constexpr std::size_t kMaxRunBytes = 64 * 1024;
constexpr std::size_t kMaxRunFrames = 64;

}  // namespace

Tunnel::Tunnel(TunnelHost& host, std::unique_ptr<TunnelLink> link, std::string name)
    : host_(host), conn_(std::move(link)), name_(std::move(name)) {}

Tunnel::~Tunnel() = default;

std::string Tunnel::Key() const {
  platform::MutexLock lock(mu_);
  return key_;
}

bool Tunnel::BindKey(const std::string& key) {
  platform::MutexLock lock(mu_);
  if (key_.empty()) key_ = key;
  return key_ == key;
}

void Tunnel::MarkRegistered() {
  platform::MutexLock lock(mu_);
  registered_ = true;
}

bool Tunnel::Registered() const {
  platform::MutexLock lock(mu_);
  return registered_;
}

std::chrono::steady_clock::duration Tunnel::Age() const { return std::chrono::steady_clock::now() - accepted_; }

void Tunnel::spawn(std::function<void()> fn) {
  Status s = host_.Spawn(std::move(fn));
  if (!s) {
    log(who() + ": " + s.error().text + "; closing the connection");
    conn_->Close(kCloseNormal, "服务器资源不足");
  }
}

void Tunnel::Run() {
  std::size_t opened = 0;
  for (;;) {
    auto stream = conn_->AcceptStream();
    if (!stream) {
      log(who() + " closed: " + stream.error().text);
      break;
    }
    if (++opened > host_.Options().MaxClientStreams) {
      log(who() + ": client opened more than " + std::to_string(host_.Options().MaxClientStreams) +
          " streams; closing the connection");
      conn_->Close(kCloseTooManyStreams, "流过多");
      continue;  // the next accept fails with the close
    }
    auto self = shared_from_this();
    spawn([self, s = std::move(stream.value())]() mutable { self->readClientStream(std::move(s)); });
  }
  EndChannels();
}

void Tunnel::EndChannels() {
  std::map<std::string, std::shared_ptr<Channel>> channels;
  {
    platform::MutexLock lock(mu_);
    ended_ = true;
    channels.swap(channels_);
  }
  for (auto& [id, channel] : channels) channel->EndQuietly();
}

void Tunnel::Close(std::uint64_t code, const std::string& reason) { conn_->Close(code, reason); }

void Tunnel::Forget() { conn_->Forget(); }

void Tunnel::readEnded(const std::string& what, const Error& error, std::size_t leftover) {
  if (conn_->Ended()) return;                                        // the connection's end says it all
  if (error.kind == ErrorKind::EndOfInput && leftover == 0) return;  // clean end
  if (error.kind == ErrorKind::Reset) {
    log(who() + ": " + what + " ended: " + error.text);
    return;
  }
  log(who() + ": bad input on " + what + ": " + error.text + "; closing the connection");
  conn_->Close(kCloseProtocolError, "数据格式错误");
}

void Tunnel::readClientStream(std::shared_ptr<quic::Stream> stream) {
  ReadFrames(*stream, Opener::Client, "client stream " + std::to_string(stream->Id()));
  // Our side of the client's stream was never used: ending it lets the
  // stream close and frees its slot.
  (void)stream->CloseWrite();
}

void Tunnel::readServerStream(std::shared_ptr<quic::Stream> stream, std::shared_ptr<Channel> channel,
                              std::shared_ptr<Latch> latch) {
  std::string what = channel ? "channel " + channel->Id() : "stream " + std::to_string(stream->Id());
  quic::Stream* quick = nullptr;
  if (channel && channel->Transport() == PublicTransport::Tcp) {
    // The QuickReader runs only while this thread waits in the stream's
    // Read, so the channel this thread holds outlives every call of it.
    Channel* ch = channel.get();
    stream->SetQuickReader([ch](std::span<const std::uint8_t> bytes) { return quickRelay(*ch, bytes); });
    quick = stream.get();
  }
  ReadFrames(*stream, Opener::Server, what, quick);
  if (quick != nullptr) stream->SetQuickReader(nullptr);
  // The client ended its side (after DISCONNECTED, or when it saw ours end):
  // nothing more can come for this channel.
  if (channel) channel->EndQuietly();
  (void)stream->CloseWrite();
  if (latch) {
    {
      std::lock_guard lock(latch->mu);
      latch->set = true;
    }
    latch->cv.notify_all();
  }
}

void Tunnel::ReadFrames(platform::ByteSource& source, Opener opener, const std::string& what, quic::Stream* quick) {
  // replay (declared first: the reader reads it) carries the bytes of the
  // first, small reader over to the larger one of a busy stream.
  std::optional<Replay> replay;
  auto reader = std::make_unique<platform::BufferedReader>(source);
  bool warnedUnknown = false;
  // One message for the whole stream: relayed data costs no allocation.
  rzv::PlixMessage message;
  // pieces holds a run's data for relayRun, reused from run to run.
  std::vector<std::span<const std::uint8_t>> pieces;
  for (;;) {
    // A server stream's plain DATA is read where it lies in the reader
    // (next.data) and written to the remote user from there (relayRun).
    protol::NextFrame next;
    if (quick != nullptr && reader->Buffered() == 0 && !(replay && replay->Pending())) quick->AtBoundary();
    if (opener == Opener::Server) {
      next = protol::DecodeNext(*reader, message);
    } else {
      next.decoded = protol::DecodeInto(*reader, message);
    }
    if (!next.data && !next.decoded.filled) {
      readEnded(what, next.decoded.error ? *next.decoded.error : Error{"wrong magic number", ErrorKind::Malformed},
                reader->Buffered());
      return;
    }
    if (opener == Opener::Server) {
      if (!next.data) {
        onServerMessage(message, warnedUnknown);
        continue;
      }
      const std::size_t relayed = relayRun(*reader, next, pieces, warnedUnknown);
      if (!replay && relayed >= kBurstBytes) {
        replay.emplace(reader->Take(), source);
        reader = std::make_unique<platform::BufferedReader>(*replay, kBusyStreamReaderSize);
      }
    } else if (message.type() == rzv::PlixMessage::REGISTER) {
      host_.Register(shared_from_this(), message);
    } else {
      log(who() + ": unexpected " + TypeName(message) + " on " + what + ": " + protol::ToJson(message));
      host_.Events().Unexpected(Key(), message);
    }
  }
}

std::size_t Tunnel::relayRun(platform::BufferedReader& reader, const protol::NextFrame& first,
                             std::vector<std::span<const std::uint8_t>>& pieces, bool& warnedUnknown) {
  const std::string_view id = first.view.ChannelId;
  std::shared_ptr<Channel> channel = FindChannel(std::string(id));
  if (!channel || channel->Transport() != PublicTransport::Tcp) {
    // Unknown (logged once), or a datagram each.
    onServerData(id, first.view.Data, warnedUnknown);
    reader.Discard(first.frameSize);
    return 0;
  }
  // The frame lies at the start of the reader's bytes; the run takes the
  // whole DATA frames of the same channel that follow it there.
  pieces.clear();
  pieces.push_back(first.view.Data);
  std::size_t bytes = first.view.Data.size();
  std::size_t consumed = first.frameSize;
  std::span<const std::uint8_t> rest = reader.BufferedBytes().subspan(first.frameSize);
  while (pieces.size() < kMaxRunFrames && bytes < kMaxRunBytes) {
    protol::DataView view;
    std::size_t frameSize = 0;
    if (!protol::PeekData(rest, view, frameSize) || view.ChannelId != id) break;
    pieces.push_back(view.Data);
    bytes += view.Data.size();
    consumed += frameSize;
    rest = rest.subspan(frameSize);
  }
  // A failed write ends the channel as a failed single frame would.
  if (!channel->ToRemoteGather(pieces)) channel->EndByRemote("远端用户连接已断开");
  reader.Discard(consumed);
  return bytes;
}

quic::Stream::QuickTake Tunnel::quickRelay(Channel& channel, std::span<const std::uint8_t> bytes) {
  const protol::RunsTaken taken = protol::TakeDataRuns<kMaxRunFrames>(
      bytes,
      [&channel](const protol::DataView*, const protol::DataView& next) { return next.ChannelId == channel.Id(); },
      [&channel](std::span<const protol::DataView> run) {
        std::span<const std::uint8_t> pieces[kMaxRunFrames];
        for (std::size_t i = 0; i < run.size(); ++i) pieces[i] = run[i].Data;
        return channel.ToRemoteNow(std::span(pieces, run.size()));
      });
  return {taken.bytes, taken.restIsPart};
}

void Tunnel::onServerMessage(const rzv::PlixMessage& m, bool& warnedUnknown) {
  const std::string& id = m.metadata().channelid();
  switch (m.type()) {
    case rzv::PlixMessage::DATA:
      onServerData(
          id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data().data()), m.data().size()),
          warnedUnknown);
      return;
    case rzv::PlixMessage::DISCONNECTED: {
      log(who() + ": channel " + id + " closed by the client: " + m.metadata().reason());
      host_.Events().ClientDisconnected(Key(), id, m.metadata().reason());
      if (std::shared_ptr<Channel> channel = FindChannel(id)) channel->EndQuietly();
      return;
    }
    case rzv::PlixMessage::KEEPALIVE:
      log(who() + ": KEEPALIVE reply");
      host_.Events().KeepaliveReplied(Key());
      return;
    default:
      log(who() + ": unexpected " + TypeName(m) + " from the client: " + protol::ToJson(m));
      host_.Events().Unexpected(Key(), m);
      return;
  }
}

void Tunnel::onServerData(std::string_view channelId, std::span<const std::uint8_t> data, bool& warnedUnknown) {
  const std::string id(channelId);
  std::shared_ptr<Channel> channel = FindChannel(id);
  if (!channel) {
    if (!warnedUnknown) log(who() + ": DATA for unknown channel '" + id + "' dropped");
    warnedUnknown = true;
    return;
  }
  if (!channel->ToRemote(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    channel->EndByRemote("远端用户连接已断开");
  }
}

Status Tunnel::sendOnNewStream(const rzv::PlixMessage& message, std::shared_ptr<Latch> latch) {
  auto stream = conn_->OpenStream();
  if (!stream) return stream.error();
  std::shared_ptr<quic::Stream> s = stream.value();
  std::vector<std::uint8_t> frame = protol::Encode(message);
  platform::IoResult w = s->Write(frame);
  if (!w.ok()) {
    s->Reset(kCloseNormal);
    return Error{w.error};
  }
  (void)s->CloseWrite();
  auto self = shared_from_this();
  spawn([self, s, latch]() mutable { self->readServerStream(std::move(s), nullptr, std::move(latch)); });
  return Status::Ok();
}

Status Tunnel::SendOnNewStream(const rzv::PlixMessage& message) { return sendOnNewStream(message, nullptr); }

Status Tunnel::Accept(const std::string& reason) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::REGISTER_RESULT);
  m.mutable_metadata()->set_success(true);
  m.mutable_metadata()->set_reason(reason);
  return sendOnNewStream(m, nullptr);
}

void Tunnel::Refuse(const std::string& reason, std::uint64_t code, const std::string& closeReason) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::REGISTER_RESULT);
  m.mutable_metadata()->set_success(false);
  m.mutable_metadata()->set_reason(reason);
  auto latch = std::make_shared<Latch>();
  if (sendOnNewStream(m, latch)) {
    // The client ends its side of the stream once it has read our end; an
    // earlier close could overtake the answer.
    std::unique_lock lock(latch->mu);
    latch->cv.wait_for(lock, host_.Options().RefusalDrain, [&] { return latch->set; });
  }
  conn_->Close(code, closeReason);
}

std::string Tunnel::nextChannelId() {
  std::uint64_t seq;
  std::string key;
  {
    platform::MutexLock lock(mu_);
    seq = ++seq_;
    key = key_;
  }
  return host_.NewChannelId(key, seq);
}

Result<std::shared_ptr<quic::Stream>> Tunnel::openChannelStream() {
  {
    platform::MutexLock lock(mu_);
    if (ended_) return Error{"the tunnel has ended"};
  }
  return conn_->OpenStream();
}

Status Tunnel::adopt(const std::shared_ptr<Channel>& channel) {
  std::string key;
  bool ended = false;
  {
    platform::MutexLock lock(mu_);
    ended = ended_;
    if (!ended) {
      channels_[channel->Id()] = channel;
      key = key_;
    }
  }
  if (ended) {
    // Outside the lock: ending the channel calls back into forget, which
    // takes it (a channel opened while the connection went down used to
    // hang its opener, a route's accept or receive loop, for good).
    channel->EndQuietly();
    return Error{"the tunnel has ended"};
  }
  // Filed before CONNECTED goes out: once the client knows the channel, so
  // does every lookup here, the record included.
  host_.Events().ChannelOpened(key, channel->Id());
  if (!channel->Announce()) {
    channel->EndQuietly();
    return Error{"cannot send CONNECTED"};
  }
  log(who() + ": channel " + channel->Id() + " opened for " + PublicTransportName(channel->Transport()) + " remote " +
      channel->RemoteAddress());
  auto self = shared_from_this();
  spawn([self, channel] { self->readServerStream(channel->Stream(), channel, nullptr); });
  return Status::Ok();
}

Result<std::shared_ptr<Channel>> Tunnel::OpenTcpChannel(std::unique_ptr<platform::TcpSocket> remote) {
  std::string id = nextChannelId();
  auto stream = openChannelStream();
  if (!stream) return stream.error();
  std::weak_ptr<Tunnel> weak = weak_from_this();
  auto channel = Channel::Tcp(id, stream.value(), std::move(remote), [weak](Channel& c) {
    if (auto t = weak.lock()) t->forget(c);
  });
  Status adopted = adopt(channel);
  if (!adopted) return adopted.error();
  Status pumping = host_.Spawn([channel] { channel->PumpRemote(); });
  if (!pumping) {
    channel->EndByRemote("服务器资源不足");
    return pumping.error();
  }
  return channel;
}

Result<std::shared_ptr<Channel>> Tunnel::OpenUdpChannel(const std::shared_ptr<PublicEndpoint>& endpoint,
                                                        std::shared_ptr<platform::UdpSocket> socket,
                                                        const platform::SocketAddress& peer) {
  std::string id = nextChannelId();
  auto stream = openChannelStream();
  if (!stream) return stream.error();
  std::weak_ptr<Tunnel> weakTunnel = weak_from_this();
  std::weak_ptr<PublicEndpoint> weakEndpoint = endpoint;
  std::string peerText = peer.ToString();
  auto channel =
      Channel::Udp(id, stream.value(), std::move(socket), peer, [weakTunnel, weakEndpoint, peerText](Channel& c) {
        if (auto t = weakTunnel.lock()) t->forget(c);
        if (auto e = weakEndpoint.lock()) e->ForgetPeer(peerText, &c);
      });
  Status adopted = adopt(channel);
  if (!adopted) return adopted.error();
  Status sending = host_.Spawn([channel] { channel->SendQueued(); });
  if (!sending) {
    channel->EndByRemote("服务器资源不足");
    return sending.error();
  }
  return channel;
}

void Tunnel::forget(const Channel& channel) {
  {
    platform::MutexLock lock(mu_);
    auto it = channels_.find(channel.Id());
    if (it != channels_.end() && it->second.get() == &channel) channels_.erase(it);
  }
  log(who() + ": channel " + channel.Id() + " ended (" + channel.EndedBy() + ")");
}

std::string Tunnel::who() const {
  std::string key = Key();
  return "connection " + name_ + (key.empty() ? "" : " (" + key + ")");
}

std::shared_ptr<Channel> Tunnel::FindChannel(const std::string& id) const {
  platform::MutexLock lock(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

std::vector<std::string> Tunnel::ChannelIds() const {
  platform::MutexLock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, c] : channels_) ids.push_back(id);
  return ids;
}

}  // namespace raziviz::server
