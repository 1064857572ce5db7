#include "util/FunctionRef.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <numeric>
#include <span>
#include <string>

// Every allocation of this test program is counted per thread, so that a
// test can tell that a call allocated nothing.
namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace raziviz::util {
namespace {

using Fill = FunctionRef<std::size_t(std::span<std::uint8_t>)>;

std::size_t fillTwice(const Fill& fill, std::span<std::uint8_t> room) { return fill(room) + fill(room.subspan(1)); }

// A callback with more captures than std::function keeps inline (a reader,
// a result, a size and a writer, as the in-place read has) costs no
// allocation, and the callee works on the caller's own callable, not a copy.
TEST(FunctionRef, CallsTheCallersOwnCallableWithoutAllocating) {
  std::array<std::uint8_t, 8> room{};
  std::size_t calls = 0;
  std::size_t filled = 0;
  const std::array<std::uint8_t, 4> source{1, 2, 3, 4};
  std::string log;
  log.reserve(64);
  auto fill = [&, limit = std::size_t{3}](std::span<std::uint8_t> into) {
    ++calls;
    const std::size_t n = std::min({into.size(), source.size(), limit});
    std::copy_n(source.begin(), n, into.begin());
    filled += n;
    log += 'f';
    return n;
  };
  static_assert(sizeof(fill) > 16, "more captures than std::function holds inline");

  const std::size_t before = allocations;
  const std::size_t n = fillTwice(fill, room);
  EXPECT_EQ(allocations - before, 0u);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(calls, 2u);
  EXPECT_EQ(filled, 6u);
  EXPECT_EQ(log, "ff");
  EXPECT_EQ(room, (std::array<std::uint8_t, 8>{1, 1, 2, 3, 0, 0, 0, 0}));
}

// A function object that keeps state between calls is referred to, so
// what one call leaves the next one sees, and the caller sees it after.
TEST(FunctionRef, StateKeptByTheCallableOutlivesEachCall) {
  struct Counter {
    int total = 0;
    int operator()(int add) { return total += add; }
  } counter;
  FunctionRef<int(int)> ref(counter);
  EXPECT_EQ(ref(2), 2);
  EXPECT_EQ(ref(5), 7);
  EXPECT_EQ(counter.total, 7);
}

}  // namespace
}  // namespace raziviz::util
