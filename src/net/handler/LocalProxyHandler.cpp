#include "net/handler/LocalProxyHandler.h"

#include <utility>

#include "net/handler/PlixClientHandler.h"

namespace raziviz::net::handler {

template <protol::DataFrameWriter::Transport T>
BasicLocalProxyHandler<T>::BasicLocalProxyHandler(std::shared_ptr<handler::PlixClientHandler> tunnel,
                                                  std::shared_ptr<bean::WtoN> channel)
    : PlixClientHandler(std::move(tunnel)), WToN(std::move(channel)), frames_(WToN->ChannelId, T) {}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::ChannelActive(const std::shared_ptr<Connection>& conn) {
  Active.store(true);
  if (!WToN->SetN(conn)) conn->Close();
}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::ChannelRead(const std::shared_ptr<Connection>& /*conn*/, LocalPayload payload) {
  // A closed channel's stream takes nothing more; its pump is about to end.
  if (WToN->Closed()) return;
  // The payload is not copied into a frame: it follows the frame's head.
  const std::span<const std::uint8_t> head = frames_.Head(payload);
  if (Status written = PlixClientHandler->writeOutData(*WToN, head, head.empty() ? head : payload); !written) {
    if constexpr (T == protol::DataFrameWriter::Transport::Udp) {
      PlixClientHandler->CallMsg("UDP内网发送远端错误：" + written.error().text);
    }
    PlixClientHandler->closeChannel(WToN, PlixClientHandler::Tell::Server);
  }
}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::ChannelInactive(const std::shared_ptr<Connection>& /*conn*/) {
  Active.store(false);
  // This channel's own record: should the id have been reused meanwhile,
  // the newer channel is not this local end's to close.
  PlixClientHandler->closeChannel(WToN, PlixClientHandler::Tell::Server);
}

template class BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Tcp>;
template class BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Udp>;

}  // namespace raziviz::net::handler
