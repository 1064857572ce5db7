// Cost of one relayed piece of data through the tunnel codec, against a plain
// copy of the same bytes measured in the same run. Prints the ratio at the
// end; the goal is encode+decode at most 4 times the copy.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "Protol/DataFrameWriter.h"
#include "Protol/Protol.h"
#include "platform/BufferedReader.h"

namespace {

using raziviz::platform::BufferedReader;
using raziviz::platform::ByteSource;
using raziviz::platform::IoResult;

constexpr std::size_t kDataSize = 4096;

// FrameSource hands out whatever frame was last put in, like a socket whose
// peer writes one frame at a time.
class FrameSource : public ByteSource {
 public:
  void Put(std::span<const std::uint8_t> frame) {
    frame_ = frame;
    pos_ = 0;
  }
  IoResult Read(std::span<std::uint8_t> buf) override {
    if (pos_ == frame_.size()) return IoResult::EndOfStream();
    std::size_t n = std::min(buf.size(), frame_.size() - pos_);
    std::memcpy(buf.data(), frame_.data() + pos_, n);
    pos_ += n;
    return IoResult::Bytes(n);
  }

 private:
  std::span<const std::uint8_t> frame_;
  std::size_t pos_ = 0;
};

rzv::PlixMessage dataMessage() {
  rzv::PlixMessage m;
  m.set_type(rzv::PlixMessage::DATA);
  m.mutable_metadata()->set_channelid("5f0c2d1e-8a43-4b7e-9d2f-1c3b5a7e9f01");
  std::string data(kDataSize, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  m.set_data(std::move(data));
  return m;
}

void BM_Memcpy4096(benchmark::State& state) {
  std::vector<std::uint8_t> src(kDataSize, 0x5a);
  std::vector<std::uint8_t> dst(kDataSize);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kDataSize);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_Memcpy4096);

void BM_EncodeData4096(benchmark::State& state) {
  const rzv::PlixMessage message = dataMessage();
  for (auto _ : state) {
    std::vector<std::uint8_t> frame = raziviz::protol::Encode(message);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_EncodeData4096);

void BM_DecodeData4096(benchmark::State& state) {
  const std::vector<std::uint8_t> frame = raziviz::protol::Encode(dataMessage());
  FrameSource source;
  BufferedReader reader(source);
  for (auto _ : state) {
    source.Put(frame);
    auto decoded = raziviz::protol::Decode(reader);
    if (!decoded.message) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded.message->data().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_DecodeData4096);

// The round trip of one relayed read: the local side's bytes become a frame,
// the far side takes the message out of its stream reader.
void BM_EncodeDecodeData4096(benchmark::State& state) {
  const rzv::PlixMessage message = dataMessage();
  FrameSource source;
  BufferedReader reader(source);
  for (auto _ : state) {
    std::vector<std::uint8_t> frame = raziviz::protol::Encode(message);
    source.Put(frame);
    auto decoded = raziviz::protol::Decode(reader);
    if (!decoded.message) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded.message->data().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_EncodeDecodeData4096);

// The same round trip as the tunnel's relay does it: the sender builds the
// frame with the channel's DataFrameWriter straight from the bytes read, the
// receiver decodes into the one message its stream reader keeps.
void BM_RelayData4096(benchmark::State& state) {
  const rzv::PlixMessage message = dataMessage();
  const std::string& data = message.data();
  const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  raziviz::protol::DataFrameWriter writer(message.metadata().channelid(),
                                          raziviz::protol::DataFrameWriter::Transport::Tcp);
  FrameSource source;
  BufferedReader reader(source);
  rzv::PlixMessage received;
  for (auto _ : state) {
    source.Put(writer.Build(payload));
    if (!raziviz::protol::DecodeInto(reader, received).filled) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(received.data().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_RelayData4096);

// RatioReporter prints the usual table and remembers each benchmark's time
// per iteration for the closing ratio: the median when repetitions were
// asked for, else the single run. CPU time is the figure that other work on
// the machine disturbs least; wall time is shown beside it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only for a terminal, so that a saved log stays plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  struct Times {
    double cpu = 0;
    double real = 0;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (median || single) {
        times_[run.run_name.function_name] = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
      }
    }
  }
  Times Get(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? Times{} : it->second;
  }

 private:
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  RatioReporter::Times copy = reporter.Get("BM_Memcpy4096");
  RatioReporter::Times roundTrip = reporter.Get("BM_EncodeDecodeData4096");
  RatioReporter::Times relay = reporter.Get("BM_RelayData4096");
  std::fflush(stdout);
  const struct {
    const char* what;
    RatioReporter::Times times;
  } rows[] = {{"Encode+Decode", roundTrip}, {"DataFrameWriter+DecodeInto (the relay's path)", relay}};
  for (const auto& row : rows) {
    if (copy.cpu <= 0 || row.times.cpu <= 0) continue;
    double ratio = row.times.cpu / copy.cpu;
    std::printf("ratio %s / memcpy of %zu bytes: %.2f by CPU time, %.2f by wall time (goal <= 4: %s)\n", row.what,
                kDataSize, ratio, row.times.real / copy.real, ratio <= 4.0 ? "met" : "missed");
  }
  return 0;
}
