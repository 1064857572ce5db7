#pragma once

#include <cstddef>
#include <memory>

#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/Handler.h"
#include "platform/Socket.h"
#include "platform/ThreadSet.h"

namespace raziviz::net::connect {

// kChannelStack is the stack of a channel's own threads (its stream's
// reader and its local pump), a thirty-second of the system's default: the
// stacks of ten thousand channels then take 5 GB of address space instead
// of 160, and the kernel some 11 MB of page tables instead of 80. The
// deepest work these threads do is a local dial (the resolver bounds its
// own stack use by the thread's stack size) and a handler's call.
constexpr std::size_t kChannelStack = 256 * 1024;
// kMaxPayload bounds every payload a local service's bytes travel in.
constexpr std::size_t kMaxPayload = 4096;
// kStreamReadSize is the most a busy TCP pump takes in one read: a burst of
// the service comes in payloads of kMaxPayload, one system call for several.
constexpr std::size_t kStreamReadSize = 128 * 1024;
// kReadyReadSize is the most a busy TCP pump reads in one call when the
// handler takes the bytes straight to where they go (ChannelReadReady):
// there is no buffer of the pump's own to hold, so it reads more per call,
// and the local service's connection costs fewer reads and window updates
// per byte.
constexpr std::size_t kReadyReadSize = 512 * 1024;

// ServeLocal takes a freshly dialled local socket: it tells the handler
// (ChannelActive on this thread), then starts the read pump in threads
// (whose owner joins it after closing the connection), which reads into a
// buffer of kMaxPayload bytes that grows to readSize once a read fills it,
// hands what it reads in order to ChannelRead in payloads of at most
// kMaxPayload bytes and ends with one ChannelInactive. With readSize
// kMaxPayload, each read is one payload (a datagram socket's: one
// datagram). A handler that takes a stream socket's bytes straight to where
// they go reads the socket itself (ChannelReadReady), in the same payloads,
// up to kReadyReadSize at a time once a read fills what it asked for.
// Returns the connection, or nullptr when no pump thread could be started
// (reported through sink; the handler has then seen ChannelActive and
// ChannelInactive and the connection is closed).
std::shared_ptr<Connection> ServeLocal(std::unique_ptr<platform::Socket> socket, std::shared_ptr<LocalHandler> handler,
                                       const CallMsg& sink, platform::ThreadSet& threads,
                                       std::size_t readSize = kMaxPayload);

}  // namespace raziviz::net::connect
