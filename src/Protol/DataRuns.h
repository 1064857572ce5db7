#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "Protol/Protol.h"

namespace raziviz::protol {

// RunsTaken is what TakeDataRuns took from the start of some bytes.
struct RunsTaken {
  std::size_t bytes = 0;    // the bytes of the frames written whole
  bool restIsPart = false;  // what is left is only the start of a frame
};

// TakeDataRuns hands the plain DATA frames that lie whole at the start of
// bytes to write, a run at a time: up to kMaxRun frames, the first of which
// joins(nullptr, frame) accepts and each further one joins(&first, frame).
// write returns how many of the run's frames it wrote whole. Taking ends at
// a run not written whole, at a frame no run takes (anything but plain DATA
// among them) and at the end of the whole frames; in the last case
// restIsPart tells whether what is left is the start of a frame. The views
// write gets point into bytes.
template <std::size_t kMaxRun, class Joins, class Write>
RunsTaken TakeDataRuns(std::span<const std::uint8_t> bytes, Joins joins, Write write) {
  RunsTaken take;
  std::array<DataView, kMaxRun> views;
  std::array<std::size_t, kMaxRun> sizes;
  for (;;) {
    std::size_t count = 0;
    std::span<const std::uint8_t> rest = bytes;
    while (count < kMaxRun) {
      std::size_t frameSize = 0;
      if (!PeekData(rest, views[count], frameSize) || !joins(count == 0 ? nullptr : &views[0], views[count])) {
        break;
      }
      sizes[count++] = frameSize;
      rest = rest.subspan(frameSize);
    }
    if (count == 0) break;
    const std::size_t whole = write(std::span<const DataView>(views.data(), count));
    for (std::size_t i = 0; i < whole && i < count; ++i) {
      take.bytes += sizes[i];
      bytes = bytes.subspan(sizes[i]);
    }
    if (whole < count) return take;
  }
  take.restIsPart = FramePart(bytes);
  return take;
}

}  // namespace raziviz::protol
