/*
 * Accepts loopback TCP connections on one thread and decodes each connection's frames on a reader
 * thread of its own. A decoded message is recorded under mutex_, waiters are woken, and then the
 * hook may answer it. Test threads look at the same records through copies or timed waits, and
 * write to a connection found by its index. Connections stay in the vector until destruction, so
 * an index and a Conn pointer remain valid after mutex_ is released.
 */
#include "support/ScriptedControlServer.h"

#include <condition_variable>
#include <utility>

#include "Protol/CmdProtol.h"
#include "platform/BufferedReader.h"

namespace raziviz::testing {

ScriptedControlServer::ScriptedControlServer() {
  auto listener = platform::TcpListener::Listen("127.0.0.1", "0");
  // On failure listener_ stays null and no thread starts, so Ok() is false and the destructor has
  // nothing to join.
  if (!listener) {
    error_ = listener.error().text;
    return;
  }
  listener_ = std::move(*listener);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

ScriptedControlServer::~ScriptedControlServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Closing the listener makes the pending Accept fail, which ends acceptLoop. The join must come
  // before the loops below, which walk conns_ without the lock.
  if (listener_) listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  // No new connections now; the vector no longer grows.
  for (auto& conn : conns_) conn->socket->Close();
  for (auto& conn : conns_) {
    if (conn->reader.joinable()) conn->reader.join();
  }
}

std::uint16_t ScriptedControlServer::Port() const { return listener_ ? listener_->Port() : 0; }

void ScriptedControlServer::SetOnMessage(OnMessage hook) {
  std::lock_guard lock(mutex_);
  onMessage_ = std::move(hook);
}

void ScriptedControlServer::acceptLoop() {
  for (;;) {
    auto accepted = listener_->Accept();
    if (!accepted) return;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto conn = std::make_unique<Conn>();
    conn->socket = std::move(*accepted);
    Conn* raw = conn.get();
    const std::size_t index = conns_.size();
    conns_.push_back(std::move(conn));
    // The reader starts while mutex_ is held, so it cannot record a message before its connection
    // is counted and announced.
    raw->reader = std::thread([this, index, raw] { readLoop(index, raw); });
    changed_.notify_all();
  }
}

void ScriptedControlServer::readLoop(std::size_t index, Conn* conn) {
  platform::BufferedReader reader(*conn->socket);
  for (;;) {
    // A failure here, between frames, ends the connection without an entry in readErrors_; only a
    // failed decode adds one.
    if (!reader.Fill().ok()) break;
    auto decoded = protol::CmdDecode(reader);
    if (!decoded.message) {
      std::lock_guard lock(mutex_);
      readErrors_.push_back(decoded.error ? decoded.error->text : "frame with another magic");
      break;
    }
    OnMessage hook;
    {
      std::lock_guard lock(mutex_);
      received_.push_back({index, *decoded.message});
      // The hook is copied and called after the lock is released, because it may call Send or
      // Messages, which lock mutex_ themselves. A waiter can therefore wake before the hook has
      // answered.
      hook = onMessage_;
      changed_.notify_all();
    }
    if (hook) hook(*this, index, *decoded.message);
  }
  std::lock_guard lock(mutex_);
  conn->ended = true;
  changed_.notify_all();
}

ScriptedControlServer::Conn* ScriptedControlServer::find(std::size_t connection) const {
  std::lock_guard lock(mutex_);
  return connection < conns_.size() ? conns_[connection].get() : nullptr;
}

// cond runs with mutex_ held, so it must read the fields directly; calling Connections() in it
// would deadlock. At the deadline the result is cond's last value.
bool ScriptedControlServer::waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, cond);
}

std::vector<ScriptedControlServer::Received> ScriptedControlServer::Messages() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<rzv::CmdMessage> ScriptedControlServer::MessagesOn(std::size_t connection) const {
  std::lock_guard lock(mutex_);
  std::vector<rzv::CmdMessage> out;
  for (const Received& r : received_) {
    if (r.connection == connection) out.push_back(r.message);
  }
  return out;
}

// count is a total since the start over all connections: after two messages, waiting for one more
// takes 3.
bool ScriptedControlServer::WaitForMessages(std::size_t count, std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return received_.size() >= count; }, deadline);
}

std::size_t ScriptedControlServer::Connections() const {
  std::lock_guard lock(mutex_);
  return conns_.size();
}

bool ScriptedControlServer::WaitForConnections(std::size_t count, std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return conns_.size() >= count; }, deadline);
}

bool ScriptedControlServer::Ended(std::size_t connection) const {
  std::lock_guard lock(mutex_);
  return connection < conns_.size() && conns_[connection]->ended;
}

bool ScriptedControlServer::WaitForEnded(std::size_t connection, std::chrono::milliseconds deadline) const {
  return waitUntil([&] { return connection < conns_.size() && conns_[connection]->ended; }, deadline);
}

std::vector<std::string> ScriptedControlServer::ReadErrors() const {
  std::lock_guard lock(mutex_);
  return readErrors_;
}

bool ScriptedControlServer::write(Conn* conn, std::span<const std::uint8_t> bytes) {
  if (conn == nullptr) return false;
  // A lock per connection keeps frames from a hook and a test thread from mixing, and a slow write
  // does not hold up recording.
  std::lock_guard lock(conn->writeMutex);
  return conn->socket->Write(bytes).ok();
}

// With no connections, 0 - 1 wraps to the largest size_t, find returns null and write returns
// false.
bool ScriptedControlServer::Send(const rzv::CmdMessage& message) { return SendTo(Connections() - 1, message); }

bool ScriptedControlServer::SendTo(std::size_t connection, const rzv::CmdMessage& message) {
  return write(find(connection), protol::CmdEncode(message));
}

bool ScriptedControlServer::SendRaw(std::span<const std::uint8_t> bytes) {
  return write(find(Connections() - 1), bytes);
}

void ScriptedControlServer::CloseLatest() { CloseConnection(Connections() - 1); }

void ScriptedControlServer::CloseConnection(std::size_t connection) {
  if (Conn* conn = find(connection)) conn->socket->Close();
}

rzv::CmdMessage ScriptedControlServer::Message(int type, const std::string& data) {
  rzv::CmdMessage message;
  message.set_type(static_cast<rzv::CmdMessage::CmdMessageType>(type));
  message.set_data(data);
  return message;
}

}  // namespace raziviz::testing
