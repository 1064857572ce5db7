#include "Protol/DataFrameWriter.h"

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
constexpr std::uint8_t kTypeTag = 1 << 3 | 0;      // PlixMessage.type
constexpr std::uint8_t kMetaDataTag = 2 << 3 | 2;  // PlixMessage.metaData
constexpr std::uint8_t kDataTag = 3 << 3 | 2;      // PlixMessage.data
constexpr std::uint8_t kMetaTypeTag = 2 << 3 | 0;  // MetaData.type
constexpr std::uint8_t kChannelIdTag = 3 << 3 | 2; // MetaData.channelId

using google::protobuf::io::CodedOutputStream;

// putVarint appends v in the protobuf varint encoding.
void putVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + CodedOutputStream::VarintSize64(v));
  CodedOutputStream::WriteVarint64ToArray(v, out.data() + at);
}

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
  // An empty data field is left out, as the encoder does with any field at
  // its default value.
  const std::size_t dataHead = payload.empty() ? 0 : 1 + CodedOutputStream::VarintSize64(payload.size());
  const std::size_t size = prefix_.size() + dataHead + payload.size();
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
  if (!payload.empty()) {
    *p++ = kDataTag;
    CodedOutputStream::WriteVarint64ToArray(payload.size(), p);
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
