#pragma once

#include <string>

#include "plixMessage/PlixMessage.pb.h"

namespace raziviz::server {

// TunnelEvents is told what a tunnel server sees, as it happens, per route
// key: for whoever keeps counts (a monitor, a test). Every call does nothing
// unless overridden. Calls come from the server's threads, some with the
// server's lock held: they must return soon and must not call the server.
class TunnelEvents {
 public:
  virtual ~TunnelEvents() = default;
  // Registered: a REGISTER for key was accepted; its tunnel now serves key.
  virtual void Registered(const std::string& /*key*/) {}
  // Refused: a REGISTER for key was refused (no route, or the route's
  // public listener cannot open).
  virtual void Refused(const std::string& /*key*/) {}
  // ChannelOpened: channelId was opened on a tunnel of key. Told before
  // the client hears of the channel.
  virtual void ChannelOpened(const std::string& /*key*/, const std::string& /*channelId*/) {}
  // ClientDisconnected: the client ended channelId with DISCONNECTED.
  virtual void ClientDisconnected(const std::string& /*key*/, const std::string& /*channelId*/,
                                  const std::string& /*reason*/) {}
  // KeepaliveReplied: the client answered a KEEPALIVE.
  virtual void KeepaliveReplied(const std::string& /*key*/) {}
  // Unexpected: the client sent a message of a type it should not send
  // there. key is empty on a connection that never registered.
  virtual void Unexpected(const std::string& /*key*/, const rzv::PlixMessage& /*message*/) {}
  // DatagramDropped: a UDP datagram from a remote user of key was dropped,
  // its peer's queue being full.
  virtual void DatagramDropped(const std::string& /*key*/) {}
};

}  // namespace raziviz::server
