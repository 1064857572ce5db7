#include "server/Channel.h"

#include <utility>
#include <vector>

#include "Protol/Protol.h"
#include "platform/Mutex.h"
#include "plixMessage/PlixMessage.pb.h"

namespace raziviz::server {

namespace {

// kPumpChunk is the most one DATA frame relays of a remote user's bytes.
constexpr std::size_t kPumpChunk = 16 * 1024;
// kPumpRead is the most one read of a busy remote user takes: a burst costs
// one system call per kPumpRead bytes, and goes on in frames of kPumpChunk.
constexpr std::size_t kPumpRead = 16 * kPumpChunk;

bool writeFrame(quic::Stream& stream, const rzv::PlixMessage& message) {
  std::vector<std::uint8_t> frame = protol::Encode(message);
  return stream.Write(frame).ok();
}

}  // namespace

Channel::Channel(std::string id, PublicTransport transport, std::shared_ptr<quic::Stream> stream, OnEnded onEnded)
    : id_(std::move(id)),
      transport_(transport),
      stream_(std::move(stream)),
      frames_(id_, transport == PublicTransport::Udp ? protol::DataFrameWriter::Transport::Udp
                                                     : protol::DataFrameWriter::Transport::Tcp),
      onEnded_(std::move(onEnded)),
      lastActive_(Clock::now().time_since_epoch().count()) {}

Channel::~Channel() = default;

std::shared_ptr<Channel> Channel::Tcp(std::string id, std::shared_ptr<quic::Stream> stream,
                                      std::unique_ptr<platform::TcpSocket> remote, OnEnded onEnded) {
  std::shared_ptr<Channel> c(new Channel(std::move(id), PublicTransport::Tcp, std::move(stream), std::move(onEnded)));
  c->remoteAddress_ = remote->RemoteAddress();
  c->remote_ = std::move(remote);
  return c;
}

std::shared_ptr<Channel> Channel::Udp(std::string id, std::shared_ptr<quic::Stream> stream,
                                      std::shared_ptr<platform::UdpSocket> socket, platform::SocketAddress peer,
                                      OnEnded onEnded) {
  std::shared_ptr<Channel> c(new Channel(std::move(id), PublicTransport::Udp, std::move(stream), std::move(onEnded)));
  c->remoteAddress_ = peer.ToString();
  c->udp_ = std::move(socket);
  c->peer_ = peer;
  return c;
}

void Channel::touch() { lastActive_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

Channel::Clock::duration Channel::IdleFor(Clock::time_point now) const {
  return now - Clock::time_point(Clock::duration(lastActive_.load(std::memory_order_relaxed)));
}

bool Channel::Announce() {
  platform::MutexLock lock(endMu_);
  if (ended_.load()) return false;
  std::lock_guard writing(writeMu_);
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::CONNECTED);
  m.mutable_metadata()->set_channelid(id_);
  m.mutable_metadata()->set_type(transport_ == PublicTransport::Udp ? rzv::PlixMessage::UDP : rzv::PlixMessage::TCP);
  return writeFrame(*stream_, m);
}

bool Channel::ToClient(std::span<const std::uint8_t> data) {
  touch();
  std::lock_guard writing(writeMu_);
  if (ended_.load()) return false;
  // The data follows the frame's head without being copied into a frame.
  const std::span<const std::uint8_t> head = frames_.Head(data);
  const std::span<const std::uint8_t> pieces[] = {head, head.empty() ? head : data};
  return stream_->WriteGather(pieces).ok();
}

bool Channel::ToClientFrames(std::span<const std::uint8_t> data, std::size_t chunk) {
  if (data.size() <= chunk) return ToClient(data);
  touch();
  std::lock_guard writing(writeMu_);
  if (ended_.load()) return false;
  pieces_.clear();
  const std::size_t full = data.size() / chunk;
  const std::span<const std::uint8_t> head = frames_.Head(data.first(chunk));
  // An empty head means the frame cannot be built (Head logged it): nothing
  // is sent, as with ToClient.
  if (head.empty()) return true;
  fullHead_.assign(head.begin(), head.end());
  for (std::size_t i = 0; i < full; ++i) {
    pieces_.push_back(fullHead_);
    pieces_.push_back(data.subspan(i * chunk, chunk));
  }
  if (const std::size_t rest = data.size() - full * chunk; rest != 0) {
    const std::span<const std::uint8_t> tail = data.last(rest);
    const std::span<const std::uint8_t> tailHead = frames_.Head(tail);
    if (tailHead.empty()) return true;
    pieces_.push_back(tailHead);
    pieces_.push_back(tail);
  }
  return stream_->WriteGather(pieces_).ok();
}

Channel::Offered Channel::Offer(std::span<const std::uint8_t> datagram, std::size_t capacity) {
  {
    platform::MutexLock lock(queueMu_);
    if (queueClosed_) return Offered::Ended;
    if (queue_.size() >= capacity) return Offered::Full;
    queue_.emplace_back(datagram.begin(), datagram.end());
  }
  touch();
  queued_.NotifyOne();
  return Offered::Queued;
}

void Channel::SendQueued() {
  for (;;) {
    std::vector<std::uint8_t> datagram;
    {
      platform::MutexLock lock(queueMu_);
      queued_.Wait(lock, [&]() REQUIRES(queueMu_) { return queueClosed_ || !queue_.empty(); });
      if (queueClosed_) return;
      datagram = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!ToClient(datagram)) {
      // The stream is gone: the client or the connection ended it.
      EndQuietly();
      return;
    }
  }
}

bool Channel::ToRemote(std::string_view data) {
  if (ended_.load()) return false;
  touch();
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  if (remote_) return remote_->Write(bytes).ok();
  return udp_->SendTo(bytes, peer_).ok();
}

bool Channel::ToRemoteGather(std::span<const std::span<const std::uint8_t>> pieces) {
  if (ended_.load()) return false;
  touch();
  if (remote_) return remote_->WriteGather(pieces).ok();
  for (const auto& piece : pieces) {
    if (!udp_->SendTo(piece, peer_).ok()) return false;
  }
  return true;
}

std::size_t Channel::ToRemoteNow(std::span<const std::span<const std::uint8_t>> pieces) {
  if (!remote_ || ended_.load()) return 0;
  const platform::TcpSocket::WrittenNow sent = remote_->WriteGatherNow(pieces);
  if (sent.bytes == 0) return 0;
  touch();
  return sent.whole;
}

void Channel::PumpRemote() {
  if (!remote_) return;
  // One frame's worth at first, so a quiet channel holds no more; a read
  // that fills it shows a burst, and the buffer grows to kPumpRead.
  std::vector<std::uint8_t> buf(kPumpChunk);
  for (;;) {
    platform::IoResult r = remote_->Read(buf);
    if (r.eof()) {
      EndByRemote("远端用户已断开：" + remoteAddress_);
      return;
    }
    if (r.failed()) {
      EndByRemote("远端用户连接错误：" + r.error);
      return;
    }
    if (!ToClientFrames(std::span(buf.data(), r.n), kPumpChunk)) {
      // The stream is gone: the client or the connection ended it.
      EndQuietly();
      return;
    }
    if (r.n == buf.size() && buf.size() < kPumpRead) buf.resize(kPumpRead);
  }
}

std::string Channel::EndedBy() const {
  platform::MutexLock lock(endMu_);
  return endedBy_;
}

void Channel::EndByRemote(const std::string& reason) { end(&reason); }

void Channel::EndQuietly() { end(nullptr); }

bool Channel::end(const std::string* disconnectReason) {
  OnEnded onEnded;
  {
    platform::MutexLock lock(endMu_);
    if (ended_.exchange(true)) return false;
    onEnded = std::move(onEnded_);
    onEnded_ = nullptr;
    endedBy_ = disconnectReason != nullptr ? "remote side: " + *disconnectReason : "client side or tunnel end";
  }
  {
    platform::MutexLock lock(queueMu_);
    queueClosed_ = true;
    queue_.clear();
  }
  queued_.NotifyAll();
  if (disconnectReason != nullptr) {
    rzv::PlixMessage m;
    m.set_type(rzv::PlixMessage::DISCONNECTED);
    m.mutable_metadata()->set_channelid(id_);
    m.mutable_metadata()->set_reason(*disconnectReason);
    const Clock::time_point deadline = Clock::now() + kEndWriterWait;
    std::unique_lock writing(writeMu_, std::defer_lock);
    bool stalled = !writing.try_lock_for(kEndWriterWait);
    if (!stalled) {
      // A client that has gone cannot be told; the ending goes on regardless.
      platform::IoResult told = stream_->WriteUntil(protol::Encode(m), deadline);
      stalled = told.failed() && told.errorKind == ErrorKind::TimedOut;
    }
    if (stalled) {
      // A writer holds the stream mid-frame and does not finish, or the
      // client grants no room for DISCONNECTED: it has stopped reading the
      // stream. Waiting on would hold this thread (often an endpoint's
      // sweeper) for good; the stream is abandoned instead, which also
      // wakes the writer.
      stream_->Reset(0);
    }
  }
  // Closing wakes PumpRemote's blocked read, which then finds the channel
  // ended; the handle itself goes with the last reference.
  if (remote_) remote_->Close();
  // The books are kept before the client sees the stream end, so that what
  // the client does next meets a server that already knows.
  if (onEnded) onEnded(*this);
  (void)stream_->CloseWrite();
  return true;
}

}  // namespace raziviz::server
