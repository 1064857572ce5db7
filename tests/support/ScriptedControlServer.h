#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmdMessage/CmdMessage.pb.h"
#include "platform/TcpListener.h"
#include "platform/TcpSocket.h"

namespace raziviz::testing {

// ScriptedControlServer is a control server for tests, built on our own
// codec: it listens on 127.0.0.1 (a free port), accepts any number of
// connections, records every message the clients send, and sends what the
// test tells it to, to the latest connection or a given one. Everything is
// safe from any thread; the destructor closes all and joins its threads.
class ScriptedControlServer {
 public:
  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  // Received is one message and the index (0, 1, ...) of the connection it
  // came on, in order of acceptance.
  struct Received {
    std::size_t connection;
    rzv::CmdMessage message;
  };

  // OnMessage, when set (before clients connect), runs on the connection's
  // reader thread after each message is recorded: the place to script
  // answers, e.g. a route list after CONNECT.
  using OnMessage = std::function<void(ScriptedControlServer&, std::size_t connection, const rzv::CmdMessage&)>;

  ScriptedControlServer();
  ~ScriptedControlServer();
  ScriptedControlServer(const ScriptedControlServer&) = delete;
  ScriptedControlServer& operator=(const ScriptedControlServer&) = delete;

  // Ok is false when the server could not listen (Error says why).
  bool Ok() const { return listener_ != nullptr; }
  const std::string& Error() const { return error_; }
  std::string Host() const { return "127.0.0.1"; }
  std::uint16_t Port() const;

  void SetOnMessage(OnMessage hook);

  // Messages is every message received so far, on all connections.
  std::vector<Received> Messages() const;
  // MessagesOn is the messages of one connection.
  std::vector<rzv::CmdMessage> MessagesOn(std::size_t connection) const;
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds deadline = kDefaultWait) const;

  // Connections is how many connections were accepted so far.
  std::size_t Connections() const;
  bool WaitForConnections(std::size_t count, std::chrono::milliseconds deadline = kDefaultWait) const;

  // Ended is true once the client side of a connection has ended it (its
  // reader saw the end of the stream or a failure), or the server closed it.
  bool Ended(std::size_t connection) const;
  bool WaitForEnded(std::size_t connection, std::chrono::milliseconds deadline = kDefaultWait) const;

  // ReadErrors is what the readers could not decode: anything but a clean
  // end of the stream between frames.
  std::vector<std::string> ReadErrors() const;

  // Send writes one frame to the latest connection (or the given one).
  // False when there is no such connection or the write fails.
  bool Send(const rzv::CmdMessage& message);
  bool SendTo(std::size_t connection, const rzv::CmdMessage& message);
  // SendRaw writes bytes as they are to the latest connection.
  bool SendRaw(std::span<const std::uint8_t> bytes);
  // CloseLatest ends the latest connection cleanly (the client reads the end
  // of the stream). CloseConnection ends a given one.
  void CloseLatest();
  void CloseConnection(std::size_t connection);

  // Message builds a message of the given type with data.
  static rzv::CmdMessage Message(int type, const std::string& data);

 private:
  struct Conn {
    std::unique_ptr<platform::TcpSocket> socket;
    std::mutex writeMutex;
    bool ended = false;  // guarded by the server's mutex_
    std::thread reader;
  };

  void acceptLoop();
  void readLoop(std::size_t index, Conn* conn);
  Conn* find(std::size_t connection) const;
  bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) const;
  bool write(Conn* conn, std::span<const std::uint8_t> bytes);

  std::string error_;
  std::unique_ptr<platform::TcpListener> listener_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Conn>> conns_;  // guarded by mutex_; never shrinks
  std::vector<Received> received_;            // guarded by mutex_
  std::vector<std::string> readErrors_;       // guarded by mutex_
  OnMessage onMessage_;                       // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_

  // acceptThread_ is declared last: it uses everything above.
  std::thread acceptThread_;
};

}  // namespace raziviz::testing
