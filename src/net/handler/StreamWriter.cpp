#include "net/handler/StreamWriter.h"

#include <utility>

namespace raziviz::net::handler {

StreamWriter::StreamWriter(std::shared_ptr<quic::Stream> stream, std::chrono::milliseconds stuckWriterLimit)
    : stream_(std::move(stream)), stuckWriterLimit_(stuckWriterLimit) {}

StreamWriter::Turn::~Turn() {
  if (writer_) writer_->turns_.Unlock();
}

platform::IoResult StreamWriter::Turn::Write(std::span<const std::uint8_t> bytes) {
  writer_->turns_.BeginWrite();
  platform::IoResult written = writer_->stream_->Write(bytes);
  writer_->turns_.EndWrite();
  return written;
}

platform::IoResult StreamWriter::Turn::Write(std::span<const std::span<const std::uint8_t>> pieces) {
  writer_->turns_.BeginWrite();
  platform::IoResult written = writer_->stream_->WriteGather(pieces);
  writer_->turns_.EndWrite();
  return written;
}

platform::IoResult StreamWriter::Turn::WriteInPlace(std::size_t minBytes, std::size_t maxBytes,
                                                    const quic::Stream::Fill& fill) {
  writer_->turns_.BeginWrite();
  platform::IoResult written = writer_->stream_->WriteInPlace(minBytes, maxBytes, fill);
  writer_->turns_.EndWrite();
  return written;
}

StreamWriter::Turn StreamWriter::DataTurn(std::stop_token stop) {
  return Turn(turns_.LockData(std::move(stop)) ? this : nullptr);
}

StreamWriter::Turn StreamWriter::ControlTurn() {
  if (turns_.LockControl(stuckWriterLimit_)) return Turn(this);
  // The frame in progress has been stuck in one write for as long as the
  // server may stay silent: it has stopped reading this stream. The stream
  // is given up, which also fails the stuck write and frees its writer.
  stream_->Reset(0);
  return Turn(nullptr);
}

}  // namespace raziviz::net::handler
