#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bean/LocalInnerWear.h"
#include "net/CallMsg.h"
#include "net/handler/PlixClientHandler.h"
#include "platform/Mutex.h"
#include "platform/ThreadSet.h"
#include "quic/Connection.h"

namespace raziviz::net::plix {

// PlixClient is the tunnel client of one route: it owns the route's QUIC
// connection and the handler of its latest connection attempt. Connect runs
// on the thread that starts the tunnel and later on its supervisor; Close on
// whichever thread stops the tunnel. Every member is safe from any thread.
//
// Close is final: once it has been called the client never connects again,
// and a dial under way at that moment closes the connection it makes. So a
// stopped tunnel cannot come back behind its owner's back.
//
// The client owns the threads of its connections (accept thread, stream
// readers, local read pumps); Close and the destructor join them. Neither
// may therefore run on one of those threads (none of them calls the client).
class PlixClient {
 public:
  explicit PlixClient(net::CallMsg callMsg);
  // Closes the client as Close does.
  ~PlixClient();
  PlixClient(const PlixClient&) = delete;
  PlixClient& operator=(const PlixClient&) = delete;

  // CallMsg is where the tunnel reports.
  const net::CallMsg CallMsg;

  // Connect closes the current connection ("重连关闭"), makes a new handler
  // with fresh token buckets for route and dials the route's server on this
  // thread. A failed dial is reported by the connector and leaves no
  // connection. Does nothing after Close.
  void Connect(const std::shared_ptr<bean::LocalInnerWear>& route);
  // Close closes the connection ("正常关闭") and the channels of this
  // tunnel, if there is a connection, and ends the client for good. Returns
  // once every thread of the client's connections has ended: it waits for
  // a local dial in progress on a stream's reader.
  void Close();

  // GetStatus is the current handler's Active flag; false without one.
  bool GetStatus() const;
  // GetServer is the route's ServerIp + ":" + ServerPort; empty without one.
  std::string GetServer() const;
  // GetProxyServer is the handler's ProxyAddress + ":" + ProxyPort; empty
  // without a handler.
  std::string GetProxyServer() const;

  // Data is the route this client serves; SetData sets it.
  std::shared_ptr<bean::LocalInnerWear> Data() const;
  void SetData(std::shared_ptr<bean::LocalInnerWear> route);
  // Handler is the handler of the latest connection attempt, or nullptr.
  std::shared_ptr<handler::PlixClientHandler> Handler() const;
  // Conn is the connection of the latest successful dial, or nullptr.
  std::shared_ptr<quic::Connection> Conn() const;

  // Closed is true once Close has been called.
  bool Closed() const;
  // RunningThreads counts the threads of this client's connections that
  // have not finished; 0 once Close has returned.
  std::size_t RunningThreads() const { return threads_.Running(); }
  // WaitClosed waits at most period for Close; returns Closed().
  bool WaitClosed(std::chrono::milliseconds period) const;

 private:
  mutable platform::Mutex mutex_;
  mutable platform::CondVar closedChanged_;
  std::shared_ptr<quic::Connection> conn_ GUARDED_BY(mutex_);
  std::shared_ptr<bean::LocalInnerWear> data_ GUARDED_BY(mutex_);
  std::shared_ptr<handler::PlixClientHandler> handler_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  // threads_ runs every thread of this client's connections. Last: those
  // threads use the handlers and connections above until joined.
  platform::ThreadSet threads_;
};

// NewPlixClient makes a client with sink callMsg, no route, no connection.
std::shared_ptr<PlixClient> NewPlixClient(net::CallMsg callMsg);

}  // namespace raziviz::net::plix
