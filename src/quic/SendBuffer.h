#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/ChunkPool.h"
#include "quic/ChunkQueue.h"

namespace raziviz::quic {

// SendBuffer keeps a stream's outgoing bytes from the moment Write queues
// them until the peer acknowledges them. Bytes never move once appended:
// the QUIC library holds pointers into them until they are acknowledged.
// Not locked itself; the stream's mutex guards it. Appending touches only
// memory past End(), so the bytes handed out by Gather can be read without
// the lock while another thread appends.
class SendBuffer {
 public:
  struct Piece {
    const std::uint8_t* data;
    std::size_t len;
  };
  static constexpr std::size_t kChunkSize = ChunkPool::kChunkSize;

  SendBuffer() = default;
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  // Append copies bytes to the end.
  void Append(std::span<const std::uint8_t> bytes);

  // Reserve makes room for up to n bytes past End() and describes it in out
  // (at most out.size() pieces); returns how many bytes the pieces hold.
  // The room is the caller's to fill without the stream's lock: nothing
  // else touches it (Gather stops at End(), Ack frees only acknowledged
  // chunks, and Clear keeps reserved chunks until Commit or Abandon). Then
  // Commit(n) appends the first n bytes of the room, or Abandon gives it
  // up. One reservation at a time (the stream's writers take turns).
  std::size_t Reserve(std::size_t n, std::span<std::span<std::uint8_t>> out);
  void Commit(std::size_t n);
  void Abandon();

  // End is the stream offset after the last appended byte; Acked the offset
  // up to which the peer has acknowledged everything.
  std::uint64_t End() const { return end_; }
  std::uint64_t Acked() const { return acked_; }
  std::uint64_t Held() const { return end_ - acked_; }

  // Gather describes the bytes from stream offset `from` (at least Acked())
  // towards End() in at most out.size() pieces and maxBytes bytes; returns
  // the number of pieces used.
  std::size_t Gather(std::uint64_t from, std::span<Piece> out, std::size_t maxBytes) const;

  // Ack records that every byte before upTo arrived and frees what it can.
  void Ack(std::uint64_t upTo);

  // Clear drops every byte, acknowledged or not.
  void Clear();

 private:
  struct Chunk {
    ChunkPool::Chunk data;
    std::size_t used = 0;
  };

  // Every chunk but the last is full, so an offset finds its chunk by
  // division.
  ChunkQueue<Chunk> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front().data[0]
  std::uint64_t end_ = 0;
  std::uint64_t acked_ = 0;
  bool reserved_ = false;          // a Reserve awaits its Commit or Abandon
  bool clearedMeanwhile_ = false;  // Clear ran while reserved: drop all at the end
};

}  // namespace raziviz::quic
