#pragma once

#include <memory>

#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/Handler.h"
#include "platform/Socket.h"
#include "platform/ThreadSet.h"

namespace raziviz::net::connect {

// ServeLocal takes a freshly dialled local socket: it tells the handler
// (ChannelActive on this thread), then starts the read pump in threads
// (whose owner joins it after closing the connection), which hands
// every read of at most 4096 bytes to ChannelRead and ends with one
// ChannelInactive. Returns the connection, or nullptr when no pump thread
// could be started (reported through sink; the handler has then seen
// ChannelActive and ChannelInactive and the connection is closed).
std::shared_ptr<Connection> ServeLocal(std::unique_ptr<platform::Socket> socket,
                                       std::shared_ptr<LocalHandler> handler, const CallMsg& sink,
                                       platform::ThreadSet& threads);

}  // namespace raziviz::net::connect
