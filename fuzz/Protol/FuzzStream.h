#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Protol/MemorySource.h"
#include "platform/BufferedReader.h"

namespace raziviz::fuzz {

// PiecedSource serves the stream of an input whose first byte's low 7 bits
// are the most a read returns (0: everything at once); the rest of the input
// is the stream. The input must not be empty.
inline testing::MemorySource PiecedSource(const std::uint8_t* data, std::size_t size) {
  return testing::MemorySource(std::vector<std::uint8_t>(data + 1, data + size),
                               (data[0] & 0x7f) == 0 ? SIZE_MAX : (data[0] & 0x7f));
}

// The first input byte says how the stream arrives: its low 7 bits as for
// PiecedSource, its top bit picks a 16-byte reader instead of the 4096-byte
// one. The rest is the stream.
struct FuzzStream {
  FuzzStream(const std::uint8_t* data, std::size_t size)
      : source(PiecedSource(data, size)),
        reader(source, (data[0] & 0x80) != 0 ? 16 : platform::BufferedReader::kDefaultSize),
        total(size - 1) {}

  // Consumed is how many stream bytes the decoder has taken so far.
  std::size_t Consumed() const { return total - source.Remaining() - reader.Buffered(); }

  testing::MemorySource source;
  platform::BufferedReader reader;
  std::size_t total;
};

// Check stops the run when an invariant fails; libFuzzer keeps the input.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// kMaxFramesPerInput bounds one input's work.
inline constexpr int kMaxFramesPerInput = 10000;

}  // namespace raziviz::fuzz
