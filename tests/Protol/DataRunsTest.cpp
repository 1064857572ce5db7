/*
 * Checks TakeDataRuns on sequences of whole and cut frames, with a fake writer that can refuse.
 * One callback decides whether the next frame extends the current run, the other logs the run and
 * returns how many of its frames went out whole. The log holds every frame offered, so it can show
 * more than was taken.
 */
#include "Protol/DataRuns.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protol/Protol.h"

namespace raziviz::protol {
namespace {

using Plix = rzv::PlixMessage;

std::vector<std::uint8_t> data(const std::string& channel, const std::string& bytes) {
  Plix m;
  m.set_type(Plix::DATA);
  m.mutable_metadata()->set_channelid(channel);
  m.set_data(bytes);
  return Encode(m);
}

// A well-formed frame that is not DATA; it ends the taking even when a DATA frame of the same
// channel follows.
std::vector<std::uint8_t> other() {
  Plix m;
  m.set_type(Plix::DISCONNECTED);
  m.mutable_metadata()->set_channelid("a");
  return Encode(m);
}

std::vector<std::uint8_t> cat(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// TakeDataRuns decides what a QuickReader leaves to the stream's reader: it
// must take exactly the frames written whole, in order, runs of one
// channel at a time, and call a cut frame at the end a part only when all
// before it went.
TEST(DataRunsTest, TakesTheFramesWrittenWholeAndTellsAPartLeftAtTheEnd) {
  const auto a1 = data("a", "one");
  const auto a2 = data("a", "two");
  const auto b1 = data("b", "three");
  // Five bytes are the magic number and one byte of the length, too little even for a header.
  const auto half = std::vector<std::uint8_t>(a1.begin(), a1.begin() + 5);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t refuseAt;  // the write takes this many frames in all, then none
    std::vector<std::string> written;
    std::size_t taken;
    bool restIsPart;
  };
  const Case cases[] = {
      {"two channels, all written",
       cat({a1, a2, b1}),
       99,
       {"a:one", "a:two", "|", "b:three", "|"},
       a1.size() + a2.size() + b1.size(),
       false},
      {"a part at the end waits", cat({a1, half}), 99, {"a:one", "|"}, a1.size(), true},
      {"only a part", half, 99, {}, 0, true},
      {"another frame ends the taking", cat({a1, other(), a2}), 99, {"a:one", "|"}, a1.size(), false},
      {"a run written in part ends it", cat({a1, a2, b1}), 1, {"a:one", "a:two", "|"}, a1.size(), false},
      {"a part after a refusal is the reader's", cat({a1, half}), 0, {"a:one", "|"}, 0, false},
      {"more frames than a run holds",
       cat({a1, a2, a1, a2, a1}),
       99,
       {"a:one", "a:two", "|", "a:one", "a:two", "|", "a:one", "|"},
       3 * a1.size() + 2 * a2.size(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> written;
    std::size_t left = c.refuseAt;
    // A run holds at most two frames here, so five frames of one channel come as runs of 2, 2 and
    // 1.
    const RunsTaken t = TakeDataRuns<2>(
        c.bytes,
        [](const DataView* first, const DataView& next) {
          // A null first means that a new run is being opened, and any frame may open it.
          return first == nullptr || next.ChannelId == first->ChannelId;
        },
        [&](std::span<const DataView> run) {
          std::size_t whole = 0;
          for (const DataView& v : run) {
            written.push_back(std::string(v.ChannelId) + ":" + std::string(v.Data.begin(), v.Data.end()));
            // Once left is used up, frames are still logged but no longer counted. With refuseAt 1
            // and the run a1, a2 this returns 1, so only a1's bytes are taken and b1 is never
            // offered.
            if (left > 0) {
              --left;
              ++whole;
            }
          }
          written.push_back("|");
          return whole;
        });
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(t.bytes, c.taken);
    EXPECT_EQ(t.restIsPart, c.restIsPart);
  }
}

}  // namespace
}  // namespace raziviz::protol
