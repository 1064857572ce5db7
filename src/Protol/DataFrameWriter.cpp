#include "Protol/DataFrameWriter.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <google/protobuf/io/coded_stream.h>

#include "Protol/FrameCodec.h"
#include "Protol/Protol.h"
#include "platform/Log.h"

namespace raziviz::protol {

namespace {

// Tags of the fields a DATA frame uses: (field number << 3) | wire type,
// wire type 0 for varints and 2 for length-delimited bytes.
constexpr std::uint8_t kTypeTag = 1 << 3 | 0;       // PlixMessage.type
constexpr std::uint8_t kMetaDataTag = 2 << 3 | 2;   // PlixMessage.metaData
constexpr std::uint8_t kDataTag = 3 << 3 | 2;       // PlixMessage.data
constexpr std::uint8_t kMetaTypeTag = 2 << 3 | 0;   // MetaData.type
constexpr std::uint8_t kChannelIdTag = 3 << 3 | 2;  // MetaData.channelId

using google::protobuf::io::CodedOutputStream;

// putVarint appends v in the protobuf varint encoding.
void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + CodedOutputStream::VarintSize64(v));
  CodedOutputStream::WriteVarint64ToArray(v, out.data() + at);
}

// Room is some pieces of memory laid end to end, reached by offset.
class Room {
 public:
  explicit Room(std::span<const std::span<std::uint8_t>> pieces) : pieces_(pieces) {
    for (std::span<std::uint8_t> piece : pieces) size_ += piece.size();
  }

  std::size_t Size() const { return size_; }

  // Spans appends the spans that make up [at, at + len) to out.
  void Spans(std::size_t at, std::size_t len, std::vector<std::span<std::uint8_t>>& out) {
    for (seek(at); len > 0; ++index_, offset_ = 0) {
      const std::size_t n = std::min(len, pieces_[index_].size() - offset_);
      out.push_back(pieces_[index_].subspan(offset_, n));
      len -= n;
    }
  }

  // Put copies bytes to [at, at + bytes.size()).
  void Put(std::size_t at, std::span<const std::uint8_t> bytes) {
    for (seek(at); !bytes.empty(); ++index_, offset_ = 0) {
      const std::size_t n = std::min(bytes.size(), pieces_[index_].size() - offset_);
      std::memcpy(pieces_[index_].data() + offset_, bytes.data(), n);
      bytes = bytes.subspan(n);
    }
  }

  // At is the byte at offset at.
  std::uint8_t& At(std::size_t at) {
    seek(at);
    return pieces_[index_][offset_];
  }

 private:
  // seek finds the piece holding offset at (index_, offset_ into it), from
  // the first piece on.
  void seek(std::size_t at) {
    std::size_t start = 0;
    index_ = 0;
    while (at - start >= pieces_[index_].size()) start += pieces_[index_++].size();
    offset_ = at - start;
  }

  std::span<const std::span<std::uint8_t>> pieces_;
  std::size_t size_ = 0;
  std::size_t index_ = 0;   // the piece seek found
  std::size_t offset_ = 0;  // into it
};

}  // namespace

DataFrameWriter::DataFrameWriter(std::string_view channelId, Transport transport) {
  // Fields in number order, a field at its default value left out: the
  // order and choices of the protobuf encoder, so the bytes are the same.
  std::vector<std::uint8_t> meta;
  if (transport == Transport::Udp) {
    meta.push_back(kMetaTypeTag);
    putVarint(meta, rzv::PlixMessage::UDP);
  }
  if (!channelId.empty()) {
    meta.push_back(kChannelIdTag);
    putVarint(meta, channelId.size());
    meta.insert(meta.end(), channelId.begin(), channelId.end());
  }
  prefix_.push_back(kTypeTag);
  putVarint(prefix_, rzv::PlixMessage::DATA);
  prefix_.push_back(kMetaDataTag);
  putVarint(prefix_, meta.size());
  prefix_.insert(prefix_.end(), meta.begin(), meta.end());
}

std::span<const std::uint8_t> DataFrameWriter::Head(std::span<const std::uint8_t> payload) {
  return headOf(payload.size());
}

std::span<const std::uint8_t> DataFrameWriter::headOf(std::size_t len) {
  // An empty data field is left out, as the encoder does with any field at
  // its default value.
  const std::size_t dataHead = len == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(len);
  const std::size_t size = prefix_.size() + dataHead + len;
  if (size > static_cast<std::size_t>(INT_MAX)) {
    platform::LogLine("消息过大，无法编码：" + std::to_string(size) + "字节");
    return {};
  }
  const std::size_t head = kFrameHeaderSize + prefix_.size() + dataHead;
  if (frame_.size() < head) frame_.resize(head);
  detail::PutFrameHeader(frame_.data(), kPlixMagic, static_cast<std::int32_t>(size));
  std::uint8_t* p = frame_.data() + kFrameHeaderSize;
  std::memcpy(p, prefix_.data(), prefix_.size());
  p += prefix_.size();
  if (len != 0) {
    *p++ = kDataTag;
    CodedOutputStream::WriteVarint64ToArray(len, p);
  }
  return {frame_.data(), head};
}

std::span<const std::uint8_t> DataFrameWriter::Build(std::span<const std::uint8_t> payload) {
  const std::size_t head = Head(payload).size();
  if (head == 0) return {};
  const std::size_t total = head + payload.size();
  if (frame_.size() < total) frame_.resize(total);
  if (!payload.empty()) std::memcpy(frame_.data() + head, payload.data(), payload.size());
  return {frame_.data(), total};
}

}  // namespace raziviz::protol

namespace raziviz::protol {

std::size_t DataFrameWriter::MaxHead(std::size_t maxPayload) { return headOf(maxPayload).size(); }

std::size_t DataFrameWriter::Lay(std::span<const std::span<std::uint8_t>> pieces, std::size_t maxPayload,
                                 const SlotReader& read) {
  const std::size_t maxHead = MaxHead(maxPayload);
  if (maxHead == 0 || maxPayload == 0) return 0;
  Room room(pieces);
  laid_.clear();
  slots_.clear();
  for (std::size_t at = 0; at + maxHead < room.Size();) {
    const std::size_t len = std::min(maxPayload, room.Size() - at - maxHead);
    laid_.push_back(Slot{at, len});
    room.Spans(at + maxHead, len, slots_);
    at += maxHead + len;
  }
  if (laid_.empty()) return 0;
  const std::size_t slotBytes = laid_.back().at + maxHead + laid_.back().len - laid_.size() * maxHead;
  std::size_t left = std::min(read(slots_), slotBytes);
  std::size_t end = 0;
  // Every frame but the last filled has a whole slot of maxPayload bytes
  // and so the largest head: the frames lie end to end, the last one's
  // payload moved up where its head is shorter.
  for (const Slot& slot : laid_) {
    if (left == 0) break;
    const std::size_t len = std::min(left, slot.len);
    left -= len;
    const std::span<const std::uint8_t> head = headOf(len);
    if (head.size() < maxHead) {
      const std::size_t from = slot.at + maxHead;
      const std::size_t to = slot.at + head.size();
      for (std::size_t i = 0; i < len; ++i) room.At(to + i) = room.At(from + i);
    }
    room.Put(slot.at, head);
    end = slot.at + head.size() + len;
  }
  return end;
}

}  // namespace raziviz::protol
