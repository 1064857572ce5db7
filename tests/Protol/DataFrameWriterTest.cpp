#include "Protol/DataFrameWriter.h"

#include <algorithm>
#include <cstdint>
#include <span>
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
        SCOPED_TRACE("id of " + std::to_string(id.size()) + " bytes, " + (transport == Transport::Udp ? "UDP" : "TCP") +
                     ", payload " + std::to_string(size));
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

// LayCase is a room cut into pieces and the bytes a read puts into it.
struct LayCase {
  const char* name;
  std::vector<std::size_t> pieces;  // the room's pieces, laid end to end
  std::size_t read;                 // bytes the read puts (at most what the slots hold)
  std::size_t maxPayload;
};

TEST(DataFrameWriterTest, LayMakesTheFramesOfEveryReadAroundTheBytesWhereTheyWereRead) {
  // The frames laid must be the encoder's frames of the bytes read, cut
  // every maxPayload bytes: a head written over payload, a payload left
  // behind its moved-up head, a gap or a frame cut at a piece boundary
  // corrupts the stream. H is the largest head for these writers: 4 (frame
  // header) + 2 (type) + 2 + id (metaData) [+2 for UDP] + 3 (data tag and
  // a two-byte length).
  const std::string id = "5f0c2d1e-8a43-4b7e-9d2f-1c3b5a7e9f01";
  const std::size_t h = 4 + 2 + 2 + 2 + id.size() + 3;  // the TCP writer's largest head with this id
  const LayCase cases[] = {
      {"one byte", {200000}, 1, 4096},
      {"127 bytes: a one-byte length", {200000}, 127, 4096},
      {"128 bytes: a two-byte length", {200000}, 128, 4096},
      {"one frame short of whole", {200000}, 4095, 4096},
      {"one whole frame", {200000}, 4096, 4096},
      {"a byte into the second frame", {200000}, 4097, 4096},
      {"two whole and 127", {200000}, 2 * 4096 + 127, 4096},
      {"two whole and 128", {200000}, 2 * 4096 + 128, 4096},
      {"every slot of the room", {32768, 32768, 32768, 32768}, 1u << 20, 4096},
      {"pieces cutting heads and payloads", {7, 33, 5000, 1, 2, 9000, 64, 40000}, 30000, 4096},
      {"a piece of one byte at each head", {h - 1, 1, 4096, h, 1, 4096, 1, 30000}, 3 * 4096 + 5, 4096},
      {"a last slot of 100 bytes, filled", {2 * (h + 4096) + h + 100}, 2 * 4096 + 100, 4096},
      {"a last slot of 100 bytes across pieces", {h + 4096, h + 3, 4093, h + 50, 50}, 2 * 4096 + 100, 4096},
      {"small frames: the length's step inside every frame", {50, 700, 3, 9000}, 9000, 200},
      {"small frames, ending at 127", {20000}, 5 * 200 + 127, 200},
      {"a room without a slot", {h}, 0, 4096},
      {"nothing read", {200000}, 0, 4096},
  };
  for (Transport transport : {Transport::Tcp, Transport::Udp}) {
    for (const LayCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (transport == Transport::Udp ? ", UDP" : ", TCP"));
      std::vector<std::vector<std::uint8_t>> memory;
      std::vector<std::span<std::uint8_t>> room;
      for (std::size_t size : c.pieces) {
        memory.emplace_back(size, 0xEE);  // stale bytes, as a reused buffer has
        room.emplace_back(memory.back());
      }
      std::vector<std::uint8_t> source(c.read + 100000);
      for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + i / 977);

      DataFrameWriter writer(id, transport);
      std::size_t read = 0;
      const std::size_t laid = writer.Lay(room, c.maxPayload, [&](std::span<const std::span<std::uint8_t>> slots) {
        // A read as the system does it: slots filled in order, up to c.read.
        std::size_t n = 0;
        for (std::span<std::uint8_t> slot : slots) {
          const std::size_t take = std::min(slot.size(), c.read - n);
          std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(n), take, slot.begin());
          n += take;
        }
        read = n;
        return n;
      });

      // The frames of the bytes read, each made by the encoder.
      std::vector<std::uint8_t> expected;
      for (std::size_t at = 0; at < read; at += c.maxPayload) {
        const std::size_t len = std::min(c.maxPayload, read - at);
        const std::vector<std::uint8_t> frame =
            encoded(id, transport,
                    std::vector<std::uint8_t>(source.begin() + static_cast<std::ptrdiff_t>(at),
                                              source.begin() + static_cast<std::ptrdiff_t>(at + len)));
        expected.insert(expected.end(), frame.begin(), frame.end());
      }
      std::vector<std::uint8_t> got;
      for (const auto& piece : memory) got.insert(got.end(), piece.begin(), piece.end());
      ASSERT_EQ(laid, expected.size()) << read << " bytes read";
      got.resize(laid);
      EXPECT_TRUE(got == expected) << "the frames laid differ from the encoder's";
      if (std::string(c.name) == "every slot of the room") {
        EXPECT_GT(read, 120000u);
      }
    }
  }
}

}  // namespace
}  // namespace raziviz::protol
