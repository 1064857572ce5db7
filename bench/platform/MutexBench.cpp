// Cost of platform::Mutex, MutexLock and CondVar against std::mutex,
// std::lock_guard and std::condition_variable doing the same in the same
// run: a lock and unlock around an increment, uncontended and shared by
// four threads, and a notify with nobody waiting. Prints the ratios at the
// end; the wrapper is meant to cost nothing, a ratio of 1.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/Mutex.h"

namespace {

using raziviz::platform::CondVar;
using raziviz::platform::Mutex;
using raziviz::platform::MutexLock;

// Shared by the threads of a run; each benchmark has its own.
struct StdShared {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;
};
struct OurShared {
  Mutex mu;
  CondVar cv;
  std::uint64_t count GUARDED_BY(mu) = 0;
};

StdShared stdLock;
OurShared ourLock;
StdShared stdNotify;
OurShared ourNotify;

void BM_StdLock(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(stdLock.mu);
    benchmark::DoNotOptimize(++stdLock.count);
  }
}
BENCHMARK(BM_StdLock)->Threads(1)->Threads(4);

void BM_OurLock(benchmark::State& state) {
  for (auto _ : state) {
    MutexLock lock(ourLock.mu);
    benchmark::DoNotOptimize(++ourLock.count);
  }
}
BENCHMARK(BM_OurLock)->Threads(1)->Threads(4);

void BM_StdNotify(benchmark::State& state) {
  for (auto _ : state) {
    {
      std::lock_guard lock(stdNotify.mu);
      benchmark::DoNotOptimize(++stdNotify.count);
    }
    stdNotify.cv.notify_one();
  }
}
BENCHMARK(BM_StdNotify);

void BM_OurNotify(benchmark::State& state) {
  for (auto _ : state) {
    {
      MutexLock lock(ourNotify.mu);
      benchmark::DoNotOptimize(++ourNotify.count);
    }
    ourNotify.cv.NotifyOne();
  }
}
BENCHMARK(BM_OurNotify);

// MedianReporter prints the usual table and keeps each run's CPU time per
// iteration: the median when repetitions were asked for, else the single
// run.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.threads.empty()) name += "/" + run.run_name.threads;
      cpu_[name] = run.GetAdjustedCPUTime();
    }
  }
  double Get(const std::string& name) const {
    auto it = cpu_.find(name);
    return it == cpu_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The C library takes a shorter way to a lock while a process has never
  // had a second thread; the client always has many. One thread started
  // and joined first makes every run here count as the client's do (else
  // whatever runs before the first threaded run looks cheaper).
  std::thread([] {}).join();
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  const struct {
    const char* what;
    const char* ours;
    const char* theirs;
  } rows[] = {{"lock+unlock, one thread", "BM_OurLock/threads:1", "BM_StdLock/threads:1"},
              {"lock+unlock, four threads", "BM_OurLock/threads:4", "BM_StdLock/threads:4"},
              {"lock+unlock+notify, nobody waiting", "BM_OurNotify", "BM_StdNotify"}};
  for (const auto& row : rows) {
    const double ours = reporter.Get(row.ours);
    const double theirs = reporter.Get(row.theirs);
    if (ours <= 0 || theirs <= 0) continue;
    std::printf("ratio platform::Mutex / std::mutex, %s: %.2f by CPU time (%.1f ns against %.1f ns)\n", row.what,
                ours / theirs, ours, theirs);
  }
  return 0;
}
