#include "net/connect/QuicConnection.h"

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "Protol/DataRuns.h"
#include "net/connect/LocalPump.h"
#include "Protol/Protol.h"
#include "platform/BufferedReader.h"
#include "platform/Log.h"
#include "platform/TcpSocket.h"
#include "quic/Ecn.h"

namespace raziviz::net::connect {

namespace {

// kMaxRun and kMaxRunBytes bound a run of one channel's DATA frames handed
// to the handler at once; kRunBuffer is the reader's buffer once a stream
// carries more DATA than its first buffer takes in one read, room for a run
// of full frames (a quiet stream keeps the small one).
constexpr std::size_t kMaxRun = 64;
constexpr std::size_t kMaxRunBytes = 64 * 1024;
constexpr std::size_t kRunBuffer = 64 * 1024;

// quickRelay is a stream's QuickReader: the DATA frames that lie whole at
// the start of bytes go to the handler's QuickData, a run of one channel's
// frames at a time, on the QUIC I/O thread as they arrive, while the
// stream's reader waits between frames. It takes the frames written whole;
// when all of them went and what is left is the start of a frame, that
// part waits in the stream for the rest. Anything else is the reader's, as
// ever.
quic::Stream::QuickTake quickRelay(QuicHandler& handler, std::span<const std::uint8_t> bytes) {
  const protol::RunsTaken taken = protol::TakeDataRuns<kMaxRun>(
      bytes,
      [](const protol::DataView* first, const protol::DataView& next) {
        return first == nullptr || (next.ChannelId == first->ChannelId && next.Transport == first->Transport);
      },
      [&handler](std::span<const protol::DataView> run) { return handler.QuickData(run); });
  return {taken.bytes, taken.restIsPart};
}

// readStream decodes the frames of one server-opened stream and hands each
// message to the handler, one call at a time, until the stream ends, fails,
// or holds something that is not a tunnel frame.
void readStream(const std::shared_ptr<quic::Stream>& stream, const std::shared_ptr<QuicHandler>& handler) {
  platform::BufferedReader reader(*stream, platform::BufferedReader::kDefaultSize);
  // One message for the whole stream: its buffers are reused frame after
  // frame, so relayed data costs no allocation.
  rzv::PlixMessage message;
  // The views of a run of two DATA frames or more, made for the stream's
  // first such run: a quiet channel's reader holds neither them nor the
  // stack pages they would take (every page of a thread's stack it once
  // touched stays resident for its whole life).
  std::vector<protol::DataView> run;
  // The QuickReader runs only while this thread waits in the stream's
  // Read, so the handler this thread holds outlives every call of it. It
  // writes with sends that never wait, which not every system has; without
  // them the reader writes everything.
  QuicHandler* h = handler.get();
  if (platform::TcpSocket::SendsNow()) {
    stream->SetQuickReader([h](std::span<const std::uint8_t> bytes) { return quickRelay(*h, bytes); });
  }
  for (;;) {
    if (reader.Buffered() == 0) {
      stream->AtBoundary();
      // A quiet stream's reader waits without its buffer: an idle channel
      // holds none.
      if (stream->Buffered() == 0) {
        reader.Release();
        stream->WaitReadable();
      }
    }
    protol::NextFrame next = protol::DecodeNext(reader, message);
    if (next.data) {
      // Relayed bytes go on from the reader's buffer, not copied out. The
      // DATA frames of the same channel right behind this one that are
      // buffered whole already go with it, so the local end can take them in
      // one write; a run ends where the buffer would need a read, or at any
      // other frame.
      const protol::DataView first = next.view;
      std::size_t count = 1;
      std::size_t size = next.frameSize;
      std::size_t payload = first.Data.size();
      const std::span<const std::uint8_t> buffered = reader.BufferedBytes();
      while (count < kMaxRun && payload < kMaxRunBytes) {
        protol::DataView view;
        std::size_t frameSize = 0;
        if (!protol::PeekData(buffered.subspan(size), view, frameSize) || view.ChannelId != first.ChannelId ||
            view.Transport != first.Transport) {
          break;
        }
        if (count == 1) {
          run.clear();
          run.reserve(kMaxRun);
          run.push_back(first);
        }
        run.push_back(view);
        ++count;
        size += frameSize;
        payload += view.Data.size();
      }
      if (count == 1) {
        handler->ChannelReadData(stream, first);
      } else {
        handler->ChannelReadDataRun(stream, std::span<const protol::DataView>(run));
      }
      // A stream whose data filled the buffer reads up to a run's worth at a
      // time from then on; an idle channel's stream keeps its small buffer.
      const bool busy = reader.Filled();
      reader.Discard(size);
      if (busy) reader.Reserve(kRunBuffer);
      continue;
    }
    // No message: an error, or a frame with another magic number, which
    // would be found again on every call; either way this stream is done.
    if (!next.decoded.filled) break;
    handler->ChannelRead(stream, message);
  }
  stream->SetQuickReader(nullptr);
  handler->ChannelInactive(stream);
}

// acceptLoop starts a reader for every stream the server opens until the
// connection ends. It runs in threads, as do the readers it starts.
void acceptLoop(const std::shared_ptr<quic::Connection>& connection, const std::shared_ptr<QuicHandler>& handler,
                const CallMsg& callMsg, platform::ThreadSet& threads) {
  for (;;) {
    auto stream = connection->AcceptStream();
    if (!stream) {
      callMsg(stream.error().text);
      handler->ChannelInactive(nullptr);
      return;
    }
    std::shared_ptr<quic::Stream> s = std::move(stream.value());
    if (Status started = threads.Spawn([s, handler] { readStream(s, handler); }, kChannelStack); !started) {
      // Out of threads: this stream goes unread; the server learns at once.
      platform::LogLine("stream " + std::to_string(s->Id()) + ": no reader thread: " + started.error().text);
      s->Reset(0);
    }
  }
}

}  // namespace

std::shared_ptr<quic::Connection> QuicConnection::ConnectPlix(const std::string& host, std::int64_t port,
                                                              std::shared_ptr<QuicHandler> handler, CallMsg callMsg,
                                                              platform::ThreadSet& threads) const {
  auto dialed = quic::Connection::Dial(host, port, config_);
  if (!dialed) {
    const Error& error = dialed.error();
    callMsg("不能能连到映射服务器：" + host + ":" + std::to_string(port) + " 原因：" + error.text);
    // The system refused an argument somewhere under the dial (a socket
    // option, a send with ECN marks): such a failure, and only such a one,
    // says "invalid argument" in its text, and it turns ECN off.
    if (error.kind == ErrorKind::InvalidArgument) {
      quic::SetEcnDisabled();
      callMsg("启用ECN禁用-兼容模式");
    }
    return nullptr;
  }
  std::shared_ptr<quic::Connection> connection = std::move(dialed.value());
  handler->ChannelActive(connection);
  Status accepting =
      threads.Spawn([connection, handler, callMsg, &threads] { acceptLoop(connection, handler, callMsg, threads); });
  if (!accepting) {
    // Without an accept thread the connection is as good as ended; its
    // owner closes it.
    callMsg("无法启动接收流的线程：" + accepting.error().text);
    handler->ChannelInactive(nullptr);
  }
  return connection;
}

std::shared_ptr<QuicConnection> NewQuicConnection() { return std::make_shared<QuicConnection>(); }

std::shared_ptr<QuicConnection> NewQuicConnection(const quic::ClientConfig& config) {
  return std::make_shared<QuicConnection>(config);
}

}  // namespace raziviz::net::connect
