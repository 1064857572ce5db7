#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "Protol/DataFrameWriter.h"
#include "net/Handler.h"
#include "net/handler/ClientChannel.h"

namespace raziviz::net::handler {

// BasicLocalProxyHandler is the local end of one channel: every read of the
// local service (for UDP, every datagram) goes into the tunnel as one DATA
// frame on the channel's stream, and the end of the local connection closes
// the channel. The TCP and UDP ends differ only in the transport their DATA
// frames name and in the UDP end reporting a failed write into the tunnel.
template <protol::DataFrameWriter::Transport T>
class BasicLocalProxyHandler final : public LocalHandler {
 public:
  explicit BasicLocalProxyHandler(std::shared_ptr<ClientChannel> channel);

  // Active is true from ChannelActive to ChannelInactive.
  std::atomic<bool> Active{false};

  // ChannelActive makes the local connection the channel's local end, or
  // closes it at once when the channel was closed while it was being
  // dialled.
  void ChannelActive(const std::shared_ptr<Connection>& conn) override;
  // ChannelRead sends the payload as DATA; a failed write closes the channel
  // (the UDP end first reports "UDP内网发送远端错误：" + the error's text).
  void ChannelRead(const std::shared_ptr<Connection>& conn, LocalPayload payload) override;
  // ChannelReadAll sends each payload as DATA, as ChannelRead does; without
  // an outbound limit the frames go to the stream in one write (one turn of
  // the stream), so a burst of the local service costs the stream one write
  // instead of one per payload.
  void ChannelReadAll(const std::shared_ptr<Connection>& conn, std::span<const LocalPayload> payloads) override;
  // ChannelReadReady reads source straight into the stream's send buffer,
  // the DATA frames laid around the bytes read (DataFrameWriter::Lay), in
  // one write: the pump's copy of each read saved. Only without an
  // outbound limit (a limited channel is paced frame by frame) and while
  // the channel is open; otherwise the pump relays as ever.
  std::optional<platform::IoResult> ChannelReadReady(const std::shared_ptr<Connection>& conn,
                                                     platform::ReadySource& source, std::size_t maxPayload,
                                                     std::size_t maxBytes) override;
  // ChannelInactive closes the channel and tells the server.
  void ChannelInactive(const std::shared_ptr<Connection>& conn) override;

 private:
  // sent closes the channel, telling the server, when a write into the
  // tunnel failed.
  void sent(const Status& written);

  // channel_ is the channel this is the local end of; kept alive as long as
  // the pump may still write through it.
  const std::shared_ptr<ClientChannel> channel_;
  // frames_ builds this channel's DATA frames; used on the pump's thread only.
  protol::DataFrameWriter frames_;
  // heads_ and pieces_ hold ChannelReadAll's frames (each head, then its
  // payload); reused, pump's thread only.
  std::vector<std::uint8_t> heads_;
  std::vector<std::span<const std::uint8_t>> pieces_;
};

// LocalProxyHandler is the local end of a TCP channel.
using LocalProxyHandler = BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Tcp>;
// LocalProxyUdpHandler is the local end of a UDP channel.
using LocalProxyUdpHandler = BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Udp>;

extern template class BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Tcp>;
extern template class BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Udp>;

}  // namespace raziviz::net::handler
