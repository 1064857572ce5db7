#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmdMessage/CmdMessage.pb.h"
#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/Handler.h"
#include "platform/ThreadSet.h"

namespace raziviz::net::cmd {

// CmdHandler is told about the control connection, one decoded message at a
// time.
using CmdHandler = Handler<rzv::CmdMessage>;

// kOtherMagicText is reported when a frame on the control connection carries
// another magic number. The decoder leaves such a frame in place, so reading
// on would find it again forever; the connection is given up instead and the
// watchdog dials a fresh one.
inline constexpr const char* kOtherMagicText = "控制连接收到无效帧头，连接已断开";

// TcpConnection dials the control server and runs the control connection's
// read pump. It keeps no state; any instance (or none: the call is static)
// serves. Not the local-service connector of net::connect.
class TcpConnection {
 public:
  // Connect dials host:port (system connect time-out, no delay, keep-alive
  // 15 s). On success it calls handler->ChannelActive on this thread, starts
  // the read pump in threads (its owner closes the connection, then joins
  // them) and returns the connection. The pump decodes frames one by
  // one into ChannelRead (the next frame is read only after it returns); it
  // ends silently when the connection ends between frames, and with one line
  // through sink when it ends inside a frame ("EOF", "unexpected EOF"), a
  // frame does not decode, or a frame has another magic; then comes
  // ChannelInactive. On a failed dial it passes one line to sink, calls no
  // handler operation and returns nullptr.
  static std::shared_ptr<Connection> Connect(const std::string& host, std::int64_t port,
                                             std::shared_ptr<CmdHandler> handler, const CallMsg& sink,
                                             platform::ThreadSet& threads);
};

}  // namespace raziviz::net::cmd
