#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cmdMessage/CmdMessage.pb.h"
#include "net/Connection.h"
#include "net/cmd/ControlStop.h"
#include "net/cmd/TcpConnection.h"
#include "platform/Mutex.h"

namespace raziviz::net::cmd {

class CmdClient;

// kClientVersion goes into the version field of every message we send.
inline constexpr const char* kClientVersion = "plix-pro:5.0";

// CmdClientHandler serves one control connection (one Connect of the
// client): it registers the device, obeys the server's messages and answers
// its notices. It goes through at most one active period.
class CmdClientHandler final : public CmdHandler {
 public:
  // client must stay valid while this handler can still be called from its
  // connection's pump: CmdClient's destructor waits for that (see Finish).
  CmdClientHandler(std::string key, net::cmd::CmdClient* client);

  // Key is the device ID, as given to Connect.
  const std::string Key;
  // CmdClient is the owning client: its sink, and its Close for DISCONNECT.
  net::cmd::CmdClient* const CmdClient;
  // Active is true from ChannelActive until ChannelInactive. Written by the
  // dialling thread and the pump, read by any thread through GetStatus.
  std::atomic<bool> Active{false};

  // Conn is the connection recorded by ChannelActive; nullptr before.
  std::shared_ptr<Connection> Conn() const EXCLUDES(connMutex_);

  // ChannelActive records the connection and registers the device: one
  // CONNECT frame with Key, a fresh system report and the version.
  void ChannelActive(const std::shared_ptr<Connection>& conn) override;
  // ChannelRead acts on one message from the server, by its type.
  void ChannelRead(const std::shared_ptr<Connection>& conn, rzv::CmdMessage message) override;
  // ChannelInactive marks the handler inactive and closes the connection.
  void ChannelInactive(const std::shared_ptr<Connection>& conn) override;

  // connected hands the route list in message.data() to the route table.
  // A list that does not decode is one dated line on standard error, and
  // the stop ControlStop::RoutesUndecodable.
  void connected(const rzv::CmdMessage& message);

  // Finish tells the client that this handler will not call it any more:
  // after ChannelInactive, or when the dial failed. Idempotent.
  void Finish();

 private:
  void send(const std::shared_ptr<Connection>& conn, rzv::CmdMessage::CmdMessageType type);
  // stop reports why to the client's front end, then ends the connection
  // (should the front end carry on); nothing from the server is acted on
  // after it.
  void stop(ControlStop why);

  mutable platform::Mutex connMutex_;
  std::shared_ptr<Connection> conn_ GUARDED_BY(connMutex_);
  // finished_ makes Finish count once.
  std::atomic<bool> finished_{false};
  // stopped_ is set by stop, on the pump.
  std::atomic<bool> stopped_{false};
};

}  // namespace raziviz::net::cmd
