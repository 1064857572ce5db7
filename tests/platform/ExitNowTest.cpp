#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/ExitNow.h"

namespace raziviz::platform {
namespace {

// changeStatus is an exit handler that would turn any end it takes part in
// into status 99.
void changeStatus() { std::_Exit(99); }

// endFromWorker is the window program's case: the process ends on one
// thread (the control connection's pump) while another (the window's) is
// blocked on something that never comes. Output still buffered is written
// out, exit handlers do not run (one would change the status), and the
// status is the one given.
[[noreturn]] void endFromWorker(int status) {
  static char buffer[256];
  std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  std::fprintf(stderr, "buffered before the end");
  std::atexit(changeStatus);
  std::mutex m;
  std::condition_variable never;
  std::thread worker([status] { ExitNow(status); });
  std::unique_lock<std::mutex> lock(m);
  for (;;) never.wait(lock);
}

TEST(ExitNowDeathTest, EndsTheWholeProcessFromAnyThreadWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int status : {0, 1, 7}) {
    SCOPED_TRACE(status);
    EXPECT_EXIT(endFromWorker(status), testing::ExitedWithCode(status), "buffered before the end");
  }
}

}  // namespace
}  // namespace raziviz::platform
