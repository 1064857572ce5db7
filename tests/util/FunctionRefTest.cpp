#include "util/FunctionRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace raziviz::util {
namespace {

using Fill = FunctionRef<std::size_t(std::span<std::uint8_t>)>;

// A FunctionRef is an address and a call, whatever the callable holds: it
// has nowhere to put a copy of the callable's state, so it never allocates.
static_assert(sizeof(Fill) == 2 * sizeof(void*));

std::size_t fillTwice(const Fill& fill, std::span<std::uint8_t> room) { return fill(room) + fill(room.subspan(1)); }

// Filler has more state than std::function keeps inline (a source, a
// limit, a result and a count, as the in-place read has) and counts the
// copies made of it.
struct Filler {
  const std::array<std::uint8_t, 4>* source;
  std::size_t limit;
  std::size_t filled = 0;
  int* copies;

  Filler(const std::array<std::uint8_t, 4>& s, std::size_t l, int& c) : source(&s), limit(l), copies(&c) {}
  Filler(const Filler& other) : source(other.source), limit(other.limit), filled(other.filled), copies(other.copies) {
    ++*copies;
  }
  Filler& operator=(const Filler&) = delete;

  std::size_t operator()(std::span<std::uint8_t> into) {
    const std::size_t n = std::min({into.size(), source->size(), limit});
    std::copy_n(source->begin(), n, into.begin());
    filled += n;
    return n;
  }
};

// The callee calls the caller's own callable, never a copy: what each call
// leaves in it the next call and the caller see.
TEST(FunctionRef, CallsTheCallersOwnCallableAndNeverCopiesIt) {
  static_assert(sizeof(Filler) > 16, "more state than std::function keeps inline");
  const std::array<std::uint8_t, 4> source{1, 2, 3, 4};
  int copies = 0;
  Filler filler(source, 3, copies);
  std::array<std::uint8_t, 8> room{};

  EXPECT_EQ(fillTwice(filler, room), 6u);
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(filler.filled, 6u);
  EXPECT_EQ(room, (std::array<std::uint8_t, 8>{1, 1, 2, 3, 0, 0, 0, 0}));
}

// A callable that cannot be copied at all (it owns what it captures) is
// passed all the same, which a std::function could not take.
TEST(FunctionRef, TakesACallableThatCannotBeCopied) {
  auto owned = std::make_unique<int>(40);
  auto add = [held = std::move(owned)](int n) { return *held += n; };
  FunctionRef<int(int)> ref(add);
  EXPECT_EQ(ref(1), 41);
  EXPECT_EQ(ref(1), 42);
}

}  // namespace
}  // namespace raziviz::util
