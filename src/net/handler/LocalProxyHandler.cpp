#include "net/handler/LocalProxyHandler.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace raziviz::net::handler {

template <protol::DataFrameWriter::Transport T>
BasicLocalProxyHandler<T>::BasicLocalProxyHandler(std::shared_ptr<ClientChannel> channel)
    : channel_(std::move(channel)), frames_(channel_->Id(), T) {}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::ChannelActive(const std::shared_ptr<Connection>& conn) {
  Active.store(true);
  if (!channel_->AttachLocal(conn)) conn->Close();
}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::ChannelRead(const std::shared_ptr<Connection>& /*conn*/, LocalPayload payload) {
  // A closed channel's stream takes nothing more; its pump is about to end.
  if (channel_->Closed()) return;
  // The payload is not copied into a frame: it follows the frame's head.
  const std::span<const std::uint8_t> head = frames_.Head(payload);
  sent(channel_->writeOutData(head, head.empty() ? head : payload));
}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::ChannelReadAll(const std::shared_ptr<Connection>& conn,
                                               std::span<const LocalPayload> payloads) {
  // A limited channel is paced frame by frame.
  if (channel_->PacedOut()) {
    for (const LocalPayload& payload : payloads) ChannelRead(conn, payload);
    return;
  }
  if (channel_->Closed()) return;
  // Each head is a view of frames_ until the next one: they are copied end
  // to end first (their sizes noted in pieces_), then the pieces are made.
  heads_.clear();
  pieces_.clear();
  for (const LocalPayload& payload : payloads) {
    const std::span<const std::uint8_t> head = frames_.Head(payload);
    heads_.insert(heads_.end(), head.begin(), head.end());
    pieces_.emplace_back(static_cast<const std::uint8_t*>(nullptr), head.size());
  }
  const std::uint8_t* next = heads_.data();
  for (std::size_t i = 0, n = payloads.size(); i < n; ++i) {
    const std::size_t size = pieces_[i].size();
    pieces_[i] = std::span<const std::uint8_t>(next, size);
    next += size;
  }
  // Head, payload, head, payload, ... (a frame whose head could not be
  // built is left out, as ChannelRead writes nothing for it).
  for (std::size_t i = 0, n = payloads.size(); i < n; ++i) {
    if (pieces_[i].empty()) continue;
    pieces_.push_back(pieces_[i]);
    pieces_.push_back(payloads[i]);
  }
  const auto frames = std::span<const std::span<const std::uint8_t>>(pieces_).subspan(payloads.size());
  if (frames.empty()) return;
  sent(channel_->writeOutData(frames));
}

template <protol::DataFrameWriter::Transport T>
std::optional<platform::IoResult> BasicLocalProxyHandler<T>::ChannelReadReady(
    const std::shared_ptr<Connection>& /*conn*/, platform::ReadySource& source, std::size_t maxPayload,
    std::size_t maxBytes) {
  if (channel_->PacedOut() || channel_->Closed() || maxPayload == 0) return std::nullopt;
  const std::size_t maxHead = frames_.MaxHead(maxPayload);
  if (maxHead == 0) return std::nullopt;
  // Room for the frames of maxBytes, and at least for one whole frame.
  const std::size_t frames = (std::max(maxBytes, std::size_t{1}) + maxPayload - 1) / maxPayload;
  platform::IoResult read = platform::IoResult::Bytes(0);
  const Result<std::size_t> written = channel_->writeOutInPlace(
      maxHead + maxPayload, frames * (maxHead + maxPayload), [&](std::span<const std::span<std::uint8_t>> room) {
        return frames_.Lay(room, maxPayload, [&](std::span<const std::span<std::uint8_t>> slots) {
          read = source.ReadReady(slots);
          return read.ok() ? read.n : 0;
        });
      });
  if (!written) sent(Status(written.error()));
  return read;
}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::ChannelInactive(const std::shared_ptr<Connection>& /*conn*/) {
  Active.store(false);
  // This channel itself: should the id have been reused meanwhile, the
  // newer channel is not this local end's to close.
  channel_->Close(ClientChannel::Tell::Server);
}

template <protol::DataFrameWriter::Transport T>
void BasicLocalProxyHandler<T>::sent(const Status& written) {
  if (written) return;
  // A write that lost the race with the channel's close is no failure to
  // tell the user of.
  if constexpr (T == protol::DataFrameWriter::Transport::Udp) {
    if (written.error().kind != ErrorKind::Closed) {
      channel_->CallMsg()("UDP内网发送远端错误：" + written.error().text);
    }
  }
  channel_->Close(ClientChannel::Tell::Server);
}

template class BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Tcp>;
template class BasicLocalProxyHandler<protol::DataFrameWriter::Transport::Udp>;

}  // namespace raziviz::net::handler
