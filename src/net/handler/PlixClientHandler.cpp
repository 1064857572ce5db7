#include "net/handler/PlixClientHandler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "Protol/Protol.h"
#include "net/connect/TcpConnection.h"
#include "net/connect/UdpConnection.h"
#include "net/handler/ChannelTable.h"
#include "net/handler/LocalProxyHandler.h"

namespace raziviz::net::handler {

namespace {

std::uint64_t nextTunnelId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string errorText(const platform::IoResult& r) { return r.failed() ? r.error : "EOF"; }

// kChannelClosed is the error of a write given up because its channel closed.
constexpr const char* kChannelClosed = "channel closed";

// timedWrite writes to a stream whose frame lock the caller holds, telling
// the lock while the write blocks: a control writer waiting behind gives up
// on a write that the server never lets through.
platform::IoResult timedWrite(platform::FrameLock& lock, quic::Stream& stream, std::span<const std::uint8_t> bytes) {
  lock.BeginWrite();
  platform::IoResult written = stream.Write(bytes);
  lock.EndWrite();
  return written;
}

platform::IoResult timedWrite(platform::FrameLock& lock, quic::Stream& stream,
                              std::span<const std::span<const std::uint8_t>> pieces) {
  lock.BeginWrite();
  platform::IoResult written = stream.WriteGather(pieces);
  lock.EndWrite();
  return written;
}

// FrameTurn releases a stream's frame lock at the end of a scope.
class FrameTurn {
 public:
  explicit FrameTurn(platform::FrameLock& lock) : lock_(lock) {}
  ~FrameTurn() { lock_.Unlock(); }
  FrameTurn(const FrameTurn&) = delete;
  FrameTurn& operator=(const FrameTurn&) = delete;

 private:
  platform::FrameLock& lock_;
};

}  // namespace

PlixClientHandler::PlixClientHandler(std::string key, rzv::PlixMessage::MessageType messageType,
                                     std::string proxyAddress, std::int64_t proxyPort, net::CallMsg callMsg,
                                     std::shared_ptr<util::TokenBucket> inLimit,
                                     std::shared_ptr<util::TokenBucket> outLimit, platform::ThreadSet& threads)
    : Key(std::move(key)),
      MessageType(messageType),
      ProxyAddress(std::move(proxyAddress)),
      ProxyPort(proxyPort),
      CallMsg(std::move(callMsg)),
      InLimit(std::move(inLimit)),
      OutLimit(std::move(outLimit)),
      tunnelId_(nextTunnelId()),
      prefix_(ChannelPrefix(tunnelId_)),
      threads_(threads) {}

std::shared_ptr<quic::Connection> PlixClientHandler::Conn() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

void PlixClientHandler::ChannelActive(const std::shared_ptr<quic::Connection>& conn) {
  {
    std::lock_guard lock(mutex_);
    conn_ = conn;
  }
  Active.store(true);

  rzv::PlixMessage registration;
  registration.set_type(rzv::PlixMessage::REGISTER);
  registration.mutable_metadata()->set_key(Key);
  registration.mutable_metadata()->set_type(MessageType);

  auto stream = conn->OpenStream();
  if (!stream) {
    CallMsg("获取流错误");
    return;
  }
  platform::IoResult written = stream.value()->Write(protol::Encode(registration));
  if (!written.ok()) {
    CallMsg("连接穿透服务发送数据错误：" + errorText(written));
    return;
  }
  // The server answers on streams of its own; this one is never read.
  (void)stream.value()->CloseWrite();
}

void PlixClientHandler::ChannelRead(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message) {
  // An absent metaData reads as the default instance: every field empty.
  const auto& meta = message.metadata();
  switch (message.type()) {
    case rzv::PlixMessage::REGISTER_RESULT:
      CallMsg(meta.reason());
      return;
    case rzv::PlixMessage::CONNECTED:
      connected(stream, message);
      return;
    case rzv::PlixMessage::DISCONNECTED:
      CallMsg(meta.reason());
      Close(meta.channelid());
      return;
    case rzv::PlixMessage::DATA:
      WriteData(stream, message);
      return;
    case rzv::PlixMessage::KEEPALIVE:
      CallMsg("服务器端返回心跳数据");
      keepalive(stream);
      return;
    default:
      CallMsg("未知类型数据：" + protol::ToJson(message));
      return;
  }
}

void PlixClientHandler::ChannelInactive(const std::shared_ptr<quic::Stream>& stream) {
  if (stream) {
    (void)stream->CloseWrite();
    StreamChannels ended;
    {
      std::lock_guard lock(mutex_);
      auto it = streams_.find(stream->Id());
      if (it != streams_.end()) {
        ended = std::move(it->second);
        streams_.erase(it);
      }
    }
    // Nothing more can arrive for these channels, and their stream can no
    // longer carry anything back: a local end left open would only wait for
    // its service to speak.
    for (const auto& record : ended.channels) closeChannel(record, Tell::Nobody);
    return;
  }
  ended_.store(true);
  if (auto conn = Conn()) conn->Close(0, "关闭");
  Active.store(false);
  CloseAll();
}

void PlixClientHandler::connected(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message) {
  if (ended_.load()) return;
  const auto& meta = message.metadata();
  auto record = std::make_shared<bean::WtoN>(meta.channelid(), stream, writeLock(stream));
  if (auto old = ChannelTable().Swap(ChannelKey(tunnelId_, meta.channelid()), record); old && *old) {
    // The server reuses the id, so it has given up the old channel; closing
    // the old local end keeps it from outliving its record. DISCONNECTED
    // would name the new channel, so the server is not told.
    finish(**old, Tell::Nobody, stream.get());
  }
  // Filed after the old record was finished, so that filing drops it.
  fileChannel(record);

  switch (meta.type()) {
    case rzv::PlixMessage::TCP:
      (void)connect::TcpConnection::ConnectLocal(ProxyAddress, ProxyPort,
                                                 std::make_shared<LocalProxyHandler>(shared_from_this(), record),
                                                 CallMsg, threads_);
      return;
    case rzv::PlixMessage::UDP:
      (void)connect::UdpConnection::Connect(ProxyAddress, ProxyPort,
                                            std::make_shared<LocalProxyUdpHandler>(shared_from_this(), record),
                                            CallMsg, threads_);
      return;
    default:
      // No local end for this transport: the channel stays without one.
      return;
  }
}

void PlixClientHandler::WriteData(const std::shared_ptr<quic::Stream>& /*stream*/, const rzv::PlixMessage& message) {
  auto record = ChannelTable().Load(ChannelKey(tunnelId_, message.metadata().channelid()));
  if (!record || !*record) return;
  writeInData(**record, bytesOf(message.data()));
}

void PlixClientHandler::ChannelReadData(const std::shared_ptr<quic::Stream>& /*stream*/,
                                        const protol::DataView& data) {
  auto record = ChannelTable().Load(ChannelKey(tunnelId_, data.ChannelId));
  if (!record || !*record) return;
  writeInData(**record, data.Data);
}

void PlixClientHandler::ChannelReadDataRun(const std::shared_ptr<quic::Stream>& stream,
                                           std::span<const protol::DataView> run) {
  if (InLimit || run.size() < 2) {
    // Paced frame by frame.
    QuicHandler::ChannelReadDataRun(stream, run);
    return;
  }
  auto record = ChannelTable().Load(ChannelKey(tunnelId_, run.front().ChannelId));
  if (!record || !*record) return;
  std::shared_ptr<Connection> conn = (**record).N();
  if (!conn) return;
  constexpr std::size_t kPieces = 64;
  std::array<std::span<const std::uint8_t>, kPieces> pieces;
  for (std::size_t first = 0; first < run.size(); first += kPieces) {
    const std::size_t count = std::min(kPieces, run.size() - first);
    for (std::size_t i = 0; i < count; ++i) pieces[i] = run[first + i].Data;
    std::size_t failed = 0;
    if (Status written = conn->WriteEach(std::span(pieces.data(), count), failed); !written) {
      CallMsg("往内网写数据错误：" + written.error().text);
      // Each later frame goes its own way, as it would have without the
      // run: written, or reported, or dropped once the channel is gone.
      for (std::size_t i = first + failed + 1; i < run.size(); ++i) ChannelReadData(stream, run[i]);
      return;
    }
  }
}

std::size_t PlixClientHandler::QuickData(std::span<const protol::DataView> run) {
  if (InLimit || run.empty() || run.size() > 64) return 0;
  auto record = ChannelTable().Load(ChannelKey(tunnelId_, run.front().ChannelId));
  if (!record || !*record) return 0;
  std::shared_ptr<Connection> conn = (**record).N();
  if (!conn) return 0;
  std::array<std::span<const std::uint8_t>, 64> pieces;
  for (std::size_t i = 0; i < run.size(); ++i) pieces[i] = run[i].Data;
  return conn->TryWriteEach(std::span(pieces.data(), run.size()));
}

void PlixClientHandler::writeInData(const bean::WtoN& channel, std::span<const std::uint8_t> data) {
  std::shared_ptr<Connection> conn = channel.N();
  if (!conn) return;
  if (!InLimit) {
    if (Status written = conn->Write(data); !written) CallMsg("往内网写数据错误：" + written.error().text);
    return;
  }
  const auto capacity = static_cast<std::size_t>(InLimit->Capacity());
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t n = std::min(capacity, data.size() - offset);
    // A channel closed meanwhile takes nothing more: its local end is gone.
    if (!InLimit->Wait(static_cast<std::int64_t>(n), channel.Stop())) return;
    if (Status written = conn->Write(data.subspan(offset, n)); !written) {
      CallMsg("往内网写数据错误：" + written.error().text);
      return;
    }
    offset += n;
  }
}

Status PlixClientHandler::writeOutData(const bean::WtoN& channel, std::span<const std::uint8_t> frame) {
  // Held across every piece of the frame, bucket waits included: a frame
  // cut by another writer's frame would corrupt the stream for the server.
  if (!channel.WriteLock->LockData(channel.Stop())) return Error{kChannelClosed};
  FrameTurn turn(*channel.WriteLock);
  if (!OutLimit) {
    platform::IoResult written = timedWrite(*channel.WriteLock, *channel.W, frame);
    if (!written.ok()) return Error{errorText(written)};
    return Status::Ok();
  }
  const auto capacity = static_cast<std::size_t>(OutLimit->Capacity());
  for (std::size_t offset = 0; offset < frame.size();) {
    std::size_t n = std::min(capacity, frame.size() - offset);
    const bool paced = OutLimit->Wait(static_cast<std::int64_t>(n), channel.Stop());
    if (!paced) {
      // The channel closed mid-wait: whoever closes it is waiting for the
      // lock to write DISCONNECTED. Nothing written yet: give the turn back.
      // Part of the frame out: finish it unpaced first, or the server would
      // read the DISCONNECTED as the rest of this frame.
      if (offset == 0) return Error{kChannelClosed};
      n = frame.size() - offset;
    }
    platform::IoResult written = timedWrite(*channel.WriteLock, *channel.W, frame.subspan(offset, n));
    if (!written.ok()) return Error{errorText(written)};
    offset += n;
    if (!paced) return Error{kChannelClosed};
  }
  return Status::Ok();
}

Status PlixClientHandler::writeOutData(const bean::WtoN& channel, std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> payload) {
  const std::span<const std::uint8_t> pieces[] = {head, payload};
  return writeOutData(channel, pieces);
}

Status PlixClientHandler::writeOutData(const bean::WtoN& channel,
                                       std::span<const std::span<const std::uint8_t>> pieces) {
  if (OutLimit) {
    // Paced in pieces of the bucket's capacity over all the bytes, as one
    // frame is.
    std::vector<std::uint8_t> frames;
    for (const auto& piece : pieces) frames.insert(frames.end(), piece.begin(), piece.end());
    return writeOutData(channel, frames);
  }
  if (!channel.WriteLock->LockData(channel.Stop())) return Error{kChannelClosed};
  FrameTurn turn(*channel.WriteLock);
  platform::IoResult written = timedWrite(*channel.WriteLock, *channel.W, pieces);
  if (!written.ok()) return Error{errorText(written)};
  return Status::Ok();
}

bool PlixClientHandler::lockControl(platform::FrameLock& lock, quic::Stream& stream) const {
  if (lock.LockControl(std::chrono::milliseconds(stuckWriterLimitMs_.load()))) return true;
  // The frame in progress has been stuck in one write for as long as the
  // server may stay silent: it has stopped reading this stream. The stream
  // is given up, which also fails the stuck write and frees its writer.
  stream.Reset(0);
  return false;
}

void PlixClientHandler::keepalive(const std::shared_ptr<quic::Stream>& stream) {
  rzv::PlixMessage reply;
  reply.set_type(rzv::PlixMessage::KEEPALIVE);
  auto lock = writeLock(stream);
  if (!lockControl(*lock, *stream)) return;
  FrameTurn turn(*lock);
  (void)timedWrite(*lock, *stream, protol::Encode(reply));
}

void PlixClientHandler::Close(const std::string& channelId) {
  auto record = ChannelTable().Load(ChannelKey(tunnelId_, channelId));
  if (record && *record) closeChannel(*record, Tell::Server);
}

void PlixClientHandler::closeChannel(const std::shared_ptr<bean::WtoN>& record, Tell tell) {
  // Taking the record out of the table is the claim: of two closes at once
  // only one gets it, so the server hears of the end once.
  if (!ChannelTable().CompareAndDelete(ChannelKey(tunnelId_, record->ChannelId), record)) return;
  finish(*record, tell);
}

void PlixClientHandler::CloseAll() {
  ChannelTable().Range([this](const std::string& key, const std::shared_ptr<bean::WtoN>& record) {
    if (key.starts_with(prefix_)) closeHandler(key, record);
    return true;
  });
}

void PlixClientHandler::closeHandler(const std::string& key, const std::shared_ptr<bean::WtoN>& record) {
  if (!record || !ChannelTable().CompareAndDelete(key, record)) return;
  finishQuietly(*record);
}

void PlixClientHandler::finish(bean::WtoN& record, Tell tell, const quic::Stream* keepOpen) const {
  if (tell == Tell::Nobody) {
    finishQuietly(record, keepOpen);
    return;
  }
  try {
    // Closing the record first ends its writers' waits: a writer paced by
    // the bucket gives the stream's lock back at once.
    if (auto local = record.Close()) local->Close();
    if (!record.W || record.W.get() == keepOpen) return;
    rzv::PlixMessage disconnected;
    disconnected.set_type(rzv::PlixMessage::DISCONNECTED);
    disconnected.mutable_metadata()->set_channelid(record.ChannelId);
    if (!lockControl(*record.WriteLock, *record.W)) return;
    FrameTurn turn(*record.WriteLock);
    (void)timedWrite(*record.WriteLock, *record.W, protol::Encode(disconnected));
    (void)record.W->CloseWrite();
  } catch (const std::exception&) {
    // A failure to close one channel must not stop the closing of others.
  }
}

void PlixClientHandler::finishQuietly(bean::WtoN& record, const quic::Stream* keepOpen) {
  try {
    if (auto local = record.Close()) local->Close();
    if (!record.W || record.W.get() == keepOpen) return;
    // Without the frame lock: whoever closes a whole tunnel must not wait
    // for a writer. A frame cut short here dies with the channel.
    (void)record.W->CloseWrite();
  } catch (const std::exception&) {
    // A failure to close one channel must not stop the closing of others.
  }
}

std::shared_ptr<platform::FrameLock> PlixClientHandler::writeLock(const std::shared_ptr<quic::Stream>& stream) {
  std::lock_guard lock(mutex_);
  auto& entry = streams_[stream->Id()];
  if (!entry.writeLock) entry.writeLock = std::make_shared<platform::FrameLock>();
  return entry.writeLock;
}

void PlixClientHandler::fileChannel(const std::shared_ptr<bean::WtoN>& record) {
  std::lock_guard lock(mutex_);
  // Closed records go: a server that keeps announcing channels on one
  // stream (reusing ids, or closing each) would otherwise grow the list
  // until the stream ends.
  auto& channels = streams_[record->W->Id()].channels;
  std::erase_if(channels, [](const std::shared_ptr<bean::WtoN>& r) { return r->Closed(); });
  channels.push_back(record);
}

std::size_t PlixClientHandler::FiledChannels() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, entry] : streams_) n += entry.channels.size();
  return n;
}

}  // namespace raziviz::net::handler
