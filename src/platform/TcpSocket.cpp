#include "platform/TcpSocket.h"

#include <utility>

#include "platform/GatherCursor.h"

namespace raziviz::platform {

TcpSocket::WrittenNow TcpSocket::WriteGatherNow(std::span<const std::span<const std::uint8_t>> pieces) {
  // Bytes sent now, ahead of the rest still owed, would overtake it.
  if (owed_ != 0) return {};
  GatherCursor cursor(pieces);
  std::size_t bytes = 0;
  if (!cursor.Done() && !closed_.load(std::memory_order_acquire)) bytes = sendNow(cursor);
  cursor.Advance(bytes);
  cursor.Done();  // empty pieces right after the last byte are out as well
  owed_ = cursor.Offset();
  return {cursor.Index(), bytes};
}

std::size_t TcpSocket::takeOwed() {
  // Written only when set, so that writers which never send quickly may
  // share the socket without racing on it.
  if (owed_ == 0) return 0;
  return std::exchange(owed_, 0);
}

}  // namespace raziviz::platform
