#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/CallMsg.h"
#include "net/QuicHandler.h"
#include "platform/ThreadSet.h"
#include "quic/ClientConfig.h"
#include "quic/Connection.h"

namespace raziviz::net::connect {

// QuicConnection dials tunnel servers. It keeps nothing but the QUIC
// settings it dials with; any instance serves.
class QuicConnection {
 public:
  // The production settings.
  QuicConnection() = default;
  // Other settings, for tests (shorter limits, extra trust anchors).
  explicit QuicConnection(quic::ClientConfig config) : config_(std::move(config)) {}

  // ConnectPlix dials host:port. On failure it reports
  // "不能能连到映射服务器：host:port 原因：<reason>" through callMsg (and, when the
  // system refused an argument, the failure whose reason says "invalid
  // argument", switches ECN off for later dials and reports
  // "启用ECN禁用-兼容模式"), calls no handler operation and returns
  // nullptr. On success handler.ChannelActive(connection) runs on this
  // thread before anything else; then an accept thread reads every stream
  // the server opens (one reader thread each: ChannelRead per frame,
  // ChannelInactive(stream) at its end) and, when the connection ends,
  // reports the end's text through callMsg and calls
  // ChannelInactive(nullptr). The accept thread and the readers run in
  // threads. The connection is the caller's to close; closing it ends those
  // threads, which the caller (or whoever owns threads) then joins.
  std::shared_ptr<quic::Connection> ConnectPlix(const std::string& host, std::int64_t port,
                                                std::shared_ptr<QuicHandler> handler, CallMsg callMsg,
                                                platform::ThreadSet& threads) const;

 private:
  quic::ClientConfig config_;
};

// NewQuicConnection makes a connector with the production settings.
std::shared_ptr<QuicConnection> NewQuicConnection();
// With other settings, for tests.
std::shared_ptr<QuicConnection> NewQuicConnection(const quic::ClientConfig& config);

}  // namespace raziviz::net::connect
