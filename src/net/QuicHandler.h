#pragma once

#include <memory>
#include <span>

#include "Protol/Protol.h"
#include "plixMessage/PlixMessage.pb.h"
#include "quic/Connection.h"
#include "quic/Stream.h"

namespace raziviz::net {

// QuicHandler is told about one tunnel connection by the QUIC connector:
// ChannelActive once on the dialling thread, before any stream is read;
// ChannelRead per decoded message on the stream's reader thread, in frame
// order; ChannelInactive(stream) once per accepted stream after its last
// ChannelRead; ChannelInactive(nullptr) once when the connection has ended
// (on the accept thread). Calls for different streams run concurrently.
class QuicHandler {
 public:
  virtual ~QuicHandler() = default;
  virtual void ChannelActive(const std::shared_ptr<quic::Connection>& connection) = 0;
  // stream is nullptr ("none") when the whole connection has ended.
  virtual void ChannelInactive(const std::shared_ptr<quic::Stream>& stream) = 0;
  virtual void ChannelRead(const std::shared_ptr<quic::Stream>& stream, const rzv::PlixMessage& message) = 0;
  // ChannelReadData is ChannelRead of a DATA message that the reader left
  // in the stream's buffer (see protol::DecodeNext); data is valid during
  // the call only. A handler that relays DATA reads it there without a
  // copy; by default it is made into the message for ChannelRead.
  virtual void ChannelReadData(const std::shared_ptr<quic::Stream>& stream, const protol::DataView& data) {
    rzv::PlixMessage message;
    protol::MessageOf(data, message);
    ChannelRead(stream, message);
  }
  // ChannelReadDataRun is ChannelReadData of consecutive DATA messages of
  // one channel (the same id and transport), all found in the reader's
  // buffer at once, in frame order; valid during the call only. A handler
  // may relay them to the channel in one write; by default each goes to
  // ChannelReadData in turn.
  virtual void ChannelReadDataRun(const std::shared_ptr<quic::Stream>& stream, std::span<const protol::DataView> run) {
    for (const protol::DataView& data : run) ChannelReadData(stream, data);
  }
  // QuickData writes a run of one channel's DATA to its local end without
  // ever waiting (the QUIC I/O thread, while the stream's reader waits);
  // returns how many of them went out whole. By default none.
  virtual std::size_t QuickData(std::span<const protol::DataView>) { return 0; }
};

}  // namespace raziviz::net
