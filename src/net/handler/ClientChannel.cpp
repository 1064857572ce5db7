#include "net/handler/ClientChannel.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "net/handler/ChannelTable.h"

namespace raziviz::net::handler {

namespace {

// writeError is a failed write's error, with its kind.
Error writeError(const platform::IoResult& r) { return r.failed() ? r.AsError() : Error{"EOF", ErrorKind::EndOfInput}; }

// channelClosed is the error of a write given up because its channel closed.
Error channelClosed() { return Error{"channel closed", ErrorKind::Closed}; }

}  // namespace

ClientChannel::ClientChannel(std::string tableKey, std::string channelId, std::shared_ptr<StreamWriter> writer,
                             std::shared_ptr<util::TokenBucket> inLimit, std::shared_ptr<util::TokenBucket> outLimit,
                             net::CallMsg callMsg)
    : tableKey_(std::move(tableKey)),
      record_(std::move(channelId), writer ? writer->Stream() : nullptr),
      writer_(std::move(writer)),
      inLimit_(std::move(inLimit)),
      outLimit_(std::move(outLimit)),
      callMsg_(std::move(callMsg)) {}

void ClientChannel::writeInData(std::span<const std::uint8_t> data) {
  std::shared_ptr<Connection> conn = record_.N();
  if (!conn) return;
  if (!inLimit_) {
    if (Status written = conn->Write(data); !written) callMsg_("往内网写数据错误：" + written.error().text);
    return;
  }
  const auto capacity = static_cast<std::size_t>(inLimit_->Capacity());
  const std::stop_token stop = stop_.get_token();
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t n = std::min(capacity, data.size() - offset);
    // A channel closed meanwhile takes nothing more: its local end is gone.
    if (!inLimit_->Wait(static_cast<std::int64_t>(n), stop)) return;
    if (Status written = conn->Write(data.subspan(offset, n)); !written) {
      callMsg_("往内网写数据错误：" + written.error().text);
      return;
    }
    offset += n;
  }
}

std::size_t ClientChannel::writeInRun(std::span<const protol::DataView> run) {
  std::shared_ptr<Connection> conn = record_.N();
  if (!conn) return run.size();
  std::array<std::span<const std::uint8_t>, kMaxRun> pieces;
  for (std::size_t first = 0; first < run.size(); first += kMaxRun) {
    const std::size_t count = std::min(kMaxRun, run.size() - first);
    for (std::size_t i = 0; i < count; ++i) pieces[i] = run[first + i].Data;
    std::size_t failed = 0;
    if (Status written = conn->WriteEach(std::span(pieces.data(), count), failed); !written) {
      callMsg_("往内网写数据错误：" + written.error().text);
      return first + failed + 1;
    }
  }
  return run.size();
}

std::size_t ClientChannel::tryWriteIn(std::span<const protol::DataView> run) {
  if (run.size() > kMaxRun) return 0;
  std::shared_ptr<Connection> conn = record_.N();
  if (!conn) return 0;
  std::array<std::span<const std::uint8_t>, kMaxRun> pieces;
  for (std::size_t i = 0; i < run.size(); ++i) pieces[i] = run[i].Data;
  return conn->TryWriteEach(std::span(pieces.data(), run.size()));
}

Status ClientChannel::writeOutData(std::span<const std::uint8_t> frame) {
  // Held across every piece of the frame, bucket waits included: a frame
  // cut by another writer's frame would corrupt the stream for the server.
  const std::stop_token stop = stop_.get_token();
  StreamWriter::Turn turn = writer_->DataTurn(stop);
  if (!turn) return channelClosed();
  if (!outLimit_) {
    platform::IoResult written = turn.Write(frame);
    if (!written.ok()) return writeError(written);
    return Status::Ok();
  }
  const auto capacity = static_cast<std::size_t>(outLimit_->Capacity());
  for (std::size_t offset = 0; offset < frame.size();) {
    std::size_t n = std::min(capacity, frame.size() - offset);
    const bool paced = outLimit_->Wait(static_cast<std::int64_t>(n), stop);
    if (!paced) {
      // The channel closed mid-wait: whoever closes it is waiting for the
      // turn to write DISCONNECTED. Nothing written yet: give the turn back.
      // Part of the frame out: finish it unpaced first, or the server would
      // read the DISCONNECTED as the rest of this frame.
      if (offset == 0) return channelClosed();
      n = frame.size() - offset;
    }
    platform::IoResult written = turn.Write(frame.subspan(offset, n));
    if (!written.ok()) return writeError(written);
    offset += n;
    if (!paced) return channelClosed();
  }
  return Status::Ok();
}

Status ClientChannel::writeOutData(std::span<const std::uint8_t> head, std::span<const std::uint8_t> payload) {
  const std::span<const std::uint8_t> pieces[] = {head, payload};
  return writeOutData(pieces);
}

Status ClientChannel::writeOutData(std::span<const std::span<const std::uint8_t>> pieces) {
  if (outLimit_) {
    // Paced in pieces of the bucket's capacity over all the bytes, as one
    // frame is.
    std::vector<std::uint8_t> frames;
    for (const auto& piece : pieces) frames.insert(frames.end(), piece.begin(), piece.end());
    return writeOutData(frames);
  }
  StreamWriter::Turn turn = writer_->DataTurn(stop_.get_token());
  if (!turn) return channelClosed();
  platform::IoResult written = turn.Write(pieces);
  if (!written.ok()) return writeError(written);
  return Status::Ok();
}

Result<std::size_t> ClientChannel::writeOutInPlace(std::size_t minBytes, std::size_t maxBytes,
                                                   const quic::Stream::Fill& fill) {
  StreamWriter::Turn turn = writer_->DataTurn(stop_.get_token());
  if (!turn) return channelClosed();
  platform::IoResult written = turn.WriteInPlace(minBytes, maxBytes, fill);
  if (!written.ok()) return writeError(written);
  return written.n;
}

void ClientChannel::Close(Tell tell) {
  // Taking the channel out of the table is the claim: of two closes at once
  // only one gets it, so the server hears of the end once.
  if (!ChannelTable().CompareAndDelete(tableKey_, shared_from_this())) return;
  End(tell);
}

void ClientChannel::End(Tell tell, const quic::Stream* keepOpen) {
  try {
    // Finishing the record and stopping the waits first: a writer paced by
    // the bucket gives the stream's turn back at once.
    std::shared_ptr<Connection> local = record_.Close();
    stop_.request_stop();
    if (local) local->Close();
    if (!writer_ || writer_->Stream().get() == keepOpen) return;
    if (tell == Tell::Nobody) {
      // Without a turn: whoever closes a whole tunnel must not wait for a
      // writer. A frame cut short here dies with the channel.
      (void)writer_->Stream()->CloseWrite();
      return;
    }
    rzv::PlixMessage disconnected;
    disconnected.set_type(rzv::PlixMessage::DISCONNECTED);
    disconnected.mutable_metadata()->set_channelid(record_.ChannelId);
    StreamWriter::Turn turn = writer_->ControlTurn();
    if (!turn) return;
    (void)turn.Write(protol::Encode(disconnected));
    (void)writer_->Stream()->CloseWrite();
  } catch (const std::exception&) {
    // A failure to close one channel must not stop the closing of others.
  }
}

}  // namespace raziviz::net::handler
