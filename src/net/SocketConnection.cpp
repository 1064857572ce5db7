#include "net/SocketConnection.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace raziviz::net {

SocketConnection::SocketConnection(std::unique_ptr<platform::Socket> socket) : socket_(std::move(socket)) {}

SocketConnection::~SocketConnection() {
  if (!pump_.joinable()) return;
  if (pump_.get_id() == std::this_thread::get_id()) {
    pump_.detach();
  } else {
    pump_.join();
  }
}

Status SocketConnection::Write(std::span<const std::uint8_t> buf) {
  std::lock_guard lock(writeMutex_);
  platform::IoResult r = socket_->Write(buf);
  if (!r.ok()) return Error{r.error};
  return Status::Ok();
}

void SocketConnection::Close() { socket_->Close(); }

Status SocketConnection::StartPump(Pump pump) {
  try {
    pump_ = std::thread([self = shared_from_this(), pump = std::move(pump)]() mutable {
      pump(self);
      // Release what the pump held here, in this order: the handler first,
      // then the connection, whose destructor may run right here.
      pump = nullptr;
      self.reset();
    });
  } catch (const std::system_error& e) {
    return Error{e.what()};
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  return Status::Ok();
}

}  // namespace raziviz::net
