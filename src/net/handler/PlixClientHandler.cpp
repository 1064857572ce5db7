#include "net/handler/PlixClientHandler.h"

#include <atomic>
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
  platform::MutexLock lock(mutex_);
  return conn_;
}

void PlixClientHandler::ChannelActive(const std::shared_ptr<quic::Connection>& conn) {
  {
    platform::MutexLock lock(mutex_);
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
      platform::MutexLock lock(mutex_);
      auto it = streams_.find(stream->Id());
      if (it != streams_.end()) {
        ended = std::move(it->second);
        streams_.erase(it);
      }
    }
    // Nothing more can arrive for these channels, and their stream can no
    // longer carry anything back: a local end left open would only wait for
    // its service to speak.
    for (const auto& channel : ended.channels) channel->Close(ClientChannel::Tell::Nobody);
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
  std::string key = ChannelKey(tunnelId_, meta.channelid());
  auto channel = std::make_shared<ClientChannel>(key, meta.channelid(), writerOf(stream), InLimit, OutLimit, CallMsg);
  if (auto old = ChannelTable().Swap(key, channel); old && *old) {
    // The server reuses the id, so it has given up the old channel; closing
    // the old local end keeps it from outliving its record. DISCONNECTED
    // would name the new channel, so the server is not told.
    (*old)->End(ClientChannel::Tell::Nobody, stream.get());
  }
  // Filed after the old channel was ended, so that filing drops it.
  fileChannel(channel);

  switch (meta.type()) {
    case rzv::PlixMessage::TCP:
      (void)connect::TcpConnection::ConnectLocal(ProxyAddress, ProxyPort, std::make_shared<LocalProxyHandler>(channel),
                                                 CallMsg, threads_);
      return;
    case rzv::PlixMessage::UDP:
      (void)connect::UdpConnection::Connect(ProxyAddress, ProxyPort, std::make_shared<LocalProxyUdpHandler>(channel),
                                            CallMsg, threads_);
      return;
    default:
      // No local end for this transport: the channel stays without one.
      return;
  }
}

std::shared_ptr<ClientChannel> PlixClientHandler::channel(std::string_view channelId) const {
  auto found = ChannelTable().Load(ChannelKey(tunnelId_, channelId));
  return found ? std::move(*found) : nullptr;
}

void PlixClientHandler::WriteData(const std::shared_ptr<quic::Stream>& /*stream*/, const rzv::PlixMessage& message) {
  if (auto found = channel(message.metadata().channelid())) found->writeInData(bytesOf(message.data()));
}

void PlixClientHandler::ChannelReadData(const std::shared_ptr<quic::Stream>& /*stream*/, const protol::DataView& data) {
  if (auto found = channel(data.ChannelId)) found->writeInData(data.Data);
}

void PlixClientHandler::ChannelReadDataRun(const std::shared_ptr<quic::Stream>& stream,
                                           std::span<const protol::DataView> run) {
  if (InLimit || run.size() < 2) {
    // Paced frame by frame.
    QuicHandler::ChannelReadDataRun(stream, run);
    return;
  }
  auto found = channel(run.front().ChannelId);
  if (!found) return;
  // Each frame after a failed one goes its own way, as it would have without
  // the run: written, or reported, or dropped once the channel is gone.
  for (std::size_t i = found->writeInRun(run); i < run.size(); ++i) ChannelReadData(stream, run[i]);
}

std::size_t PlixClientHandler::QuickData(std::span<const protol::DataView> run) {
  if (InLimit || run.empty() || run.size() > ClientChannel::kMaxRun) return 0;
  auto found = channel(run.front().ChannelId);
  return found ? found->tryWriteIn(run) : 0;
}

void PlixClientHandler::keepalive(const std::shared_ptr<quic::Stream>& stream) {
  rzv::PlixMessage reply;
  reply.set_type(rzv::PlixMessage::KEEPALIVE);
  if (StreamWriter::Turn turn = writerOf(stream)->ControlTurn()) (void)turn.Write(protol::Encode(reply));
}

void PlixClientHandler::Close(const std::string& channelId) {
  if (auto found = channel(channelId)) found->Close(ClientChannel::Tell::Server);
}

void PlixClientHandler::CloseAll() {
  ChannelTable().Range([this](const std::string& key, const std::shared_ptr<ClientChannel>& channel) {
    if (key.starts_with(prefix_)) closeHandler(key, channel);
    return true;
  });
}

void PlixClientHandler::closeHandler(const std::string& key, const std::shared_ptr<ClientChannel>& channel) {
  if (!channel || !ChannelTable().CompareAndDelete(key, channel)) return;
  channel->End(ClientChannel::Tell::Nobody);
}

void PlixClientHandler::CloseEveryChannel() {
  ChannelTable().Range([](const std::string& key, const std::shared_ptr<ClientChannel>& channel) {
    closeHandler(key, channel);
    return true;
  });
}

std::shared_ptr<StreamWriter> PlixClientHandler::writerOf(const std::shared_ptr<quic::Stream>& stream) {
  platform::MutexLock lock(mutex_);
  auto& entry = streams_[stream->Id()];
  if (!entry.writer) entry.writer = std::make_shared<StreamWriter>(stream);
  return entry.writer;
}

void PlixClientHandler::fileChannel(const std::shared_ptr<ClientChannel>& channel) {
  platform::MutexLock lock(mutex_);
  // Closed channels go: a server that keeps announcing channels on one
  // stream (reusing ids, or closing each) would otherwise grow the list
  // until the stream ends.
  auto& channels = streams_[channel->Record().W->Id()].channels;
  std::erase_if(channels, [](const std::shared_ptr<ClientChannel>& c) { return c->Closed(); });
  channels.push_back(channel);
}

std::size_t PlixClientHandler::FiledChannels() const {
  platform::MutexLock lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, entry] : streams_) n += entry.channels.size();
  return n;
}

}  // namespace raziviz::net::handler
