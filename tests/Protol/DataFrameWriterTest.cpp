#include "Protol/DataFrameWriter.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protol/Protol.h"

namespace raziviz::protol {
namespace {

using Transport = DataFrameWriter::Transport;

// The frame the general encoder makes of the same DATA message: the writer
// must match it byte for byte, or the far end decodes something else.
std::vector<std::uint8_t> encoded(const std::string& channelId, Transport transport,
                                  const std::vector<std::uint8_t>& payload) {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::DATA);
  m.mutable_metadata()->set_channelid(channelId);
  if (transport == Transport::Udp) m.mutable_metadata()->set_type(rzv::PlixMessage::UDP);
  m.set_data(payload.data(), payload.size());
  return Encode(m);
}

TEST(DataFrameWriterTest, WritesTheEncodersBytesForEveryIdAndPayloadSize) {
  const std::string ids[] = {"", "c1", "5f0c2d1e-8a43-4b7e-9d2f-1c3b5a7e9f01", std::string(200, 'x')};
  // Sizes around the varint steps of the length fields, larger before
  // smaller so that the writer's kept buffer is reused with stale bytes.
  const std::size_t sizes[] = {70000, 16384, 4096, 16383, 128, 127, 1, 0, 300};
  for (const std::string& id : ids) {
    for (Transport transport : {Transport::Tcp, Transport::Udp}) {
      DataFrameWriter writer(id, transport);
      for (std::size_t size : sizes) {
        SCOPED_TRACE("id of " + std::to_string(id.size()) + " bytes, " +
                     (transport == Transport::Udp ? "UDP" : "TCP") + ", payload " + std::to_string(size));
        std::vector<std::uint8_t> payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + size);
        const std::vector<std::uint8_t> expected = encoded(id, transport, payload);
        std::span<const std::uint8_t> frame = writer.Build(payload);
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), expected);
        // The same frame in two pieces: the head, then the payload itself.
        std::span<const std::uint8_t> head = writer.Head(payload);
        std::vector<std::uint8_t> pieced(head.begin(), head.end());
        pieced.insert(pieced.end(), payload.begin(), payload.end());
        EXPECT_EQ(pieced, expected);
      }
    }
  }
}

}  // namespace
}  // namespace raziviz::protol
