/*
 * Runs four threads that each build and then decode a private stream of 200 tunnel frames, all of
 * them encoding the same shared message. One frame in each stream is unparsable, so the threads
 * also write hex dumps to the one captured standard error. Each thread counts its results in its
 * own slot, and the checks run after the join, when nothing writes any more.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Protol/CmdProtol.h"
#include "Protol/FrameCodec.h"
#include "Protol/HexBytes.h"
#include "Protol/HexDump.h"
#include "Protol/MemorySource.h"
#include "Protol/Protol.h"

namespace raziviz::protol {
namespace {

using raziviz::testing::Cat;
using raziviz::testing::HexBytes;
using raziviz::testing::MemorySource;

// Every stream has its own reading thread, and all of them encode and decode
// at once, possibly the same message: results must be exactly those of one
// thread, and the hex dumps of bad payloads must not mix on standard error.
TEST(CodecThreadsTest, ReadersOnManyThreadsDoNotDisturbEachOther) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 200;
  rzv::PlixMessage shared;
  shared.set_type(rzv::PlixMessage::DATA);
  shared.mutable_metadata()->set_channelid("shared");
  shared.set_data(std::string(5000, 'd'));

  // badPayload differs per thread and spans several dump lines.
  auto badPayload = [](int t) {
    // The metaData field announces 0x30 = 48 bytes but only 43 follow, and 0xf8 + t never occurs
    // in UTF-8, so no thread's payload parses. The 45 bytes take three dump lines of 16, 16 and 13
    // bytes.
    return Cat(
        {HexBytes("12 30 1A 01"), {static_cast<std::uint8_t>(0xf8 + t)}, std::vector<std::uint8_t>(40, 'a' + t)});
  };

  // A thread touches only element t of these vectors, so the counters need no lock.
  std::vector<int> good(kThreads, 0);
  std::vector<int> bad(kThreads, 0);
  std::vector<int> cmdGood(kThreads, 0);
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::uint8_t> stream;
        for (int i = 0; i < kFrames; ++i) {
          std::vector<std::uint8_t> f = Encode(shared);
          if (i == kFrames / 2) {
            std::vector<std::uint8_t> p = badPayload(t);
            f = Cat({HexBytes("00 00 27 0F 00 00 00"), {static_cast<std::uint8_t>(p.size())}, p});
          }
          stream.insert(stream.end(), f.begin(), f.end());
        }
        MemorySource source(stream, 1000 + 97 * t);
        platform::BufferedReader reader(source);
        for (;;) {
          Decoded<rzv::PlixMessage> d = Decode(reader);
          if (d.message && d.message->data() == shared.data()) ++good[t];
          if (d.error && d.error->text == kUnparsablePayload) ++bad[t];
          // An unparsable payload uses up its frame and the loop reads on; another error, such as
          // the end of the stream, stops it.
          if (d.error && d.error->text != kUnparsablePayload) break;
        }
        rzv::CmdMessage tips;
        tips.set_type(rzv::CmdMessage::TIPS);
        tips.set_key("dev-" + std::to_string(t));
        MemorySource cmdSource(CmdEncode(tips));
        platform::BufferedReader cmdReader(cmdSource);
        Decoded<rzv::CmdMessage> c = CmdDecode(cmdReader);
        if (c.message && c.message->key() == tips.key()) ++cmdGood[t];
      });
    }
    for (auto& th : threads) th.join();
  }
  std::string err = ::testing::internal::GetCapturedStderr();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(good[t], kFrames - 1);
    EXPECT_EQ(bad[t], 1);
    EXPECT_EQ(cmdGood[t], 1);
    std::string dump = HexDump(badPayload(t)) + "\n";
    std::size_t at = err.find(dump);
    ASSERT_NE(at, std::string::npos) << "dump of thread " << t << " is missing or torn";
    // Taking out each dump leaves only text that belongs to none. The assertion must come first
    // because erase throws when given npos.
    err.erase(at, dump.size());
  }
  EXPECT_EQ(err, "") << "nothing but the dumps, each in one piece";
}

}  // namespace
}  // namespace raziviz::protol
