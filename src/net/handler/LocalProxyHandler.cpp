#include "net/handler/LocalProxyHandler.h"

#include <utility>

#include "net/handler/PlixClientHandler.h"

namespace raziviz::net::handler {

LocalProxyHandler::LocalProxyHandler(std::shared_ptr<handler::PlixClientHandler> tunnel,
                                     std::shared_ptr<bean::WtoN> channel)
    : PlixClientHandler(std::move(tunnel)),
      WToN(std::move(channel)),
      frames_(WToN->ChannelId, protol::DataFrameWriter::Transport::Tcp) {}

void LocalProxyHandler::ChannelActive(const std::shared_ptr<Connection>& conn) {
  Active.store(true);
  if (!WToN->SetN(conn)) conn->Close();
}

void LocalProxyHandler::ChannelRead(const std::shared_ptr<Connection>& /*conn*/, Bytes payload) {
  // A closed channel's stream takes nothing more; its pump is about to end.
  if (WToN->Closed()) return;
  if (!PlixClientHandler->writeOutData(*WToN, frames_.Build(payload))) {
    PlixClientHandler->closeChannel(WToN, PlixClientHandler::Tell::Server);
  }
}

void LocalProxyHandler::ChannelInactive(const std::shared_ptr<Connection>& /*conn*/) {
  Active.store(false);
  // This channel's own record: should the id have been reused meanwhile,
  // the newer channel is not this local end's to close.
  PlixClientHandler->closeChannel(WToN, PlixClientHandler::Tell::Server);
}

}  // namespace raziviz::net::handler
