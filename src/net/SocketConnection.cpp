#include "net/SocketConnection.h"

#include <utility>

#include "platform/TcpSocket.h"

namespace raziviz::net {

SocketConnection::SocketConnection(std::unique_ptr<platform::Socket> socket) : socket_(std::move(socket)) {}

Status SocketConnection::Write(std::span<const std::uint8_t> buf) {
  std::lock_guard lock(writeMutex_);
  platform::IoResult r = socket_->Write(buf);
  if (!r.ok()) return Error{r.error};
  return Status::Ok();
}

Status SocketConnection::WriteEach(std::span<const std::span<const std::uint8_t>> bufs, std::size_t& failed) {
  std::lock_guard lock(writeMutex_);
  platform::IoResult r = socket_->WriteGather(bufs);
  if (r.ok()) return Status::Ok();
  failed = r.n;
  return Error{r.error};
}

std::size_t SocketConnection::TryWriteEach(std::span<const std::span<const std::uint8_t>> bufs) {
  std::unique_lock lock(writeMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  auto* tcp = dynamic_cast<platform::TcpSocket*>(socket_.get());
  if (tcp == nullptr) return 0;
  return tcp->WriteGatherNow(bufs).whole;
}

void SocketConnection::Close() { socket_->Close(); }

Status SocketConnection::StartPump(platform::ThreadSet& threads, Pump pump, std::size_t stackSize) {
  // The set releases the pump (and with it the handler it holds) before the
  // thread counts as finished; the connection goes last.
  return threads.Spawn(
      [self = shared_from_this(), pump = std::move(pump)]() mutable {
        pump(self);
        pump = nullptr;
        self.reset();
      },
      stackSize);
}

}  // namespace raziviz::net
