#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "cmdMessage/CmdMessage.pb.h"
#include "platform/ByteSource.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "platform/TcpSocket.h"
#include "server/ControlHost.h"

namespace raziviz::server {

// ControlSession is one control connection: a reader thread that decodes the
// client's frames, and a writer thread that sends what is queued for it, so
// that no caller ever blocks on a slow client. The first frame must be
// CONNECT; it names the session's device.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  // host outlives the session: it joins both threads before it goes.
  ControlSession(ControlHost& host, std::unique_ptr<platform::TcpSocket> socket, std::string name);
  ~ControlSession();
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  // Start starts the reader and the writer.
  Status Start();

  // Read decodes the client's frames from source and acts on them until the
  // stream ends or carries something bad (which drops the client); then it
  // closes the session. The reader thread runs it over the socket.
  void Read(platform::ByteSource& source);

  // Name is "#n (address)", for the log.
  const std::string& Name() const { return name_; }
  // Device is the device ID of the CONNECT; none before it.
  std::optional<std::string> Device() const;

  // Queue queues one message; when the queue is full the client is too
  // slow and is dropped.
  void Queue(rzv::CmdMessage message);
  // QueueRoutes asks the writer to send the device's current route list,
  // unless it is the one last sent.
  void QueueRoutes();
  // Close ends the connection; both threads then end.
  void Close();

 private:
  void readLoop();
  void writeLoop();
  bool write(const rzv::CmdMessage& message);
  // drop closes the connection for bad input, once.
  void drop(const std::string& why);

  ControlHost& host_;
  const std::unique_ptr<platform::TcpSocket> socket_;
  const std::string name_;

  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  std::deque<rzv::CmdMessage> out_ GUARDED_BY(mu_);
  bool routesDirty_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool dropped_ GUARDED_BY(mu_) = false;
  std::optional<std::string> device_ GUARDED_BY(mu_);

  // lastSent_ is the route list written last; writer thread only.
  std::optional<std::string> lastSent_;
};

}  // namespace raziviz::server
