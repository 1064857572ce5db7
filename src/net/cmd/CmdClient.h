#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/CallMsg.h"
#include "net/Connection.h"
#include "net/cmd/ControlStop.h"
#include "platform/Mutex.h"
#include "platform/ThreadSet.h"

namespace raziviz::net::cmd {

class CmdClientHandler;

// CmdClient keeps the control connection: it dials and registers the device,
// reports through its sink, and survives reconnects (each Connect makes a
// new connection with a new handler). All operations are safe from any
// thread: the front end's event thread, its watchdog, and the connection's
// own pump (which calls Close on the server's DISCONNECT).
class CmdClient {
 public:
  // onStop is told, on the pump, when the server orders the end or a route
  // list does not decode (see ControlStop); none: nothing more happens.
  explicit CmdClient(net::CallMsg sink, StopHandler onStop = {});
  // Closes the current connection (the tunnels are left alone) and joins
  // the read pumps of all this client's connections. Must not run while
  // Connect runs on another thread, nor on a pump's thread.
  ~CmdClient() EXCLUDES(mutex_);
  CmdClient(const CmdClient&) = delete;
  CmdClient& operator=(const CmdClient&) = delete;

  // CallMsg is where the control client and the tunnels report.
  const net::CallMsg CallMsg;

  // Connect closes the current connection if there is one, makes a new
  // handler for key and dials host:port on this thread. Returns once the
  // registration is written or the failed dial is reported. A Close, or
  // another Connect, that comes while this one dials wins: the connection
  // this dial makes is then closed at once.
  void Connect(const std::string& host, int port, const std::string& key) EXCLUDES(mutex_);

  // GetStatus is true while the latest Connect's handler is active.
  bool GetStatus() const EXCLUDES(mutex_);

  // Close closes every tunnel, then the control connection if there is one.
  void Close() EXCLUDES(mutex_);

 private:
  friend class CmdClientHandler;
  // handlerFinished is a handler's word that it will not call us any more.
  void handlerFinished() EXCLUDES(mutex_);
  // stopped passes a handler's stop on to onStop_.
  void stopped(ControlStop why) const;

  // onStop_ is the front end's, given at construction.
  const StopHandler onStop_;

  mutable platform::Mutex mutex_;
  // conn is the latest Connect's connection; nullptr before the first one,
  // during a dial and after a failed one.
  std::shared_ptr<Connection> conn GUARDED_BY(mutex_);
  // handler is the latest Connect's handler.
  std::shared_ptr<CmdClientHandler> handler GUARDED_BY(mutex_);
  // closes_ counts Close calls, so that a dial can tell it was overtaken.
  std::uint64_t closes_ GUARDED_BY(mutex_) = 0;
  // liveHandlers_ counts handlers that may still call us.
  int liveHandlers_ GUARDED_BY(mutex_) = 0;
  platform::CondVar handlersDone_;
  // pumps_ runs the read pump of every connection this client made. Last:
  // the pumps use the members above until they are joined.
  platform::ThreadSet pumps_;
};

}  // namespace raziviz::net::cmd
