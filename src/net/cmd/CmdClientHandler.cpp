#include "net/cmd/CmdClientHandler.h"

#include <utility>

#include "Protol/CmdProtol.h"
#include "bean/LocalInnerWear.h"
#include "net/cmd/CmdClient.h"
#include "net/plix/RouterTable.h"
#include "platform/Log.h"
#include "util/SysInfo.h"

namespace raziviz::net::cmd {

namespace {

// report is a fresh system report; a fault while it is built leaves it empty
// rather than costing the registration.
std::string report() {
  try {
    return util::SysInfo();
  } catch (...) {
    return {};
  }
}

}  // namespace

CmdClientHandler::CmdClientHandler(std::string key, net::cmd::CmdClient* client)
    : Key(std::move(key)), CmdClient(client) {}

std::shared_ptr<Connection> CmdClientHandler::Conn() const {
  platform::MutexLock lock(connMutex_);
  return conn_;
}

void CmdClientHandler::send(const std::shared_ptr<Connection>& conn, rzv::CmdMessage::CmdMessageType type) {
  rzv::CmdMessage message;
  message.set_type(type);
  message.set_key(Key);
  message.set_data(report());
  message.set_version(kClientVersion);
  // A failed write is not reported: the pump finds the broken connection.
  (void)conn->Write(protol::CmdEncode(message));
}

void CmdClientHandler::ChannelActive(const std::shared_ptr<Connection>& conn) {
  {
    platform::MutexLock lock(connMutex_);
    conn_ = conn;
  }
  Active.store(true);
  send(conn, rzv::CmdMessage::CONNECT);
}

void CmdClientHandler::ChannelRead(const std::shared_ptr<Connection>& conn, rzv::CmdMessage message) {
  // After a stop the pump only has to notice the closed connection; frames
  // it had read already are not acted on.
  if (stopped_.load()) return;
  const CallMsg& sink = CmdClient->CallMsg;
  switch (message.type()) {
    case rzv::CmdMessage::DISCONNECT:
      sink("服务器要求你关闭：" + message.data());
      CmdClient->Close();
      stop(ControlStop::ServerOrdered);
      return;
    case rzv::CmdMessage::LOCAL_INNER_WEAR:
      sink("检查本地映射配置");
      connected(message);
      return;
    case rzv::CmdMessage::TIPS:
      sink(message.data());
      send(conn, rzv::CmdMessage::TIPS);
      return;
    default:
      sink("未知类型数据：" + message.data());
      return;
  }
}

void CmdClientHandler::connected(const rzv::CmdMessage& message) {
  Result<bean::RouteList> routes = bean::NewLocalInnerWear(message.data());
  if (!routes) {
    // Standard error only: the window shows nothing more.
    platform::LogLine(routes.error().text);
    stop(ControlStop::RoutesUndecodable);
    return;
  }
  plix::RefreshRouter(std::move(routes).value(), CmdClient->CallMsg);
}

void CmdClientHandler::stop(ControlStop why) {
  stopped_.store(true);
  CmdClient->stopped(why);
  // Still here (the front end carries on): the pump ends with the
  // connection, and the handler goes inactive.
  if (std::shared_ptr<Connection> conn = Conn()) conn->Close();
}

void CmdClientHandler::ChannelInactive(const std::shared_ptr<Connection>& conn) {
  Active.store(false);
  conn->Close();
  Finish();
}

void CmdClientHandler::Finish() {
  // When no pump could start, both ChannelInactive and CmdClient::Connect call this; the exchange
  // lets liveHandlers_ drop from 1 to 0, not to -1.
  if (finished_.exchange(true)) return;
  CmdClient->handlerFinished();
}

}  // namespace raziviz::net::cmd
