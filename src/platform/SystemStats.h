#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/Result.h"

namespace raziviz::platform {

// MemoryStatus is the machine's physical memory, bytes.
struct MemoryStatus {
  std::uint64_t Total = 0;
  std::uint64_t Available = 0;
};

// CpuTimes is one record of cumulative processor time since the system
// started, seconds, summed over all processors. Times a platform does not
// keep are 0.
struct CpuTimes {
  double User = 0;
  double System = 0;
  double Idle = 0;
  double Nice = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;
  double Guest = 0;
  double GuestNice = 0;
};

// ProcessMemory is this process's own memory, bytes: Obtained is what it
// got from the system for its heap, Allocated what its heap has handed out
// to objects and not yet had back.
struct ProcessMemory {
  std::uint64_t Obtained = 0;
  std::uint64_t Allocated = 0;
};

// QueryMemoryStatus asks the system for its physical memory. Returns an
// error when the system does not answer.
Result<MemoryStatus> QueryMemoryStatus();

// QueryCpuTimes gives the system-wide processor times: one record, not one
// per processor. Returns an error when the system does not answer.
Result<std::vector<CpuTimes>> QueryCpuTimes();

// QueryProcessMemory takes a snapshot of the process's heap statistics.
// Returns an error when the platform keeps none.
Result<ProcessMemory> QueryProcessMemory();

// ParseMeminfo reads physical memory from the text of Linux's /proc/meminfo:
// MemTotal and MemAvailable (kernels before 3.14 lack the latter; then free
// memory plus buffers and page cache stands in). Returns an error when
// MemTotal is missing.
Result<MemoryStatus> ParseMeminfo(std::string_view text);

// ParseProcStat reads the aggregate "cpu" line of Linux's /proc/stat, whose
// fields count ticks of ticksPerSecond; fields an older kernel does not
// write are 0. Returns an error when the line or its first four fields are
// missing.
Result<std::vector<CpuTimes>> ParseProcStat(std::string_view text, double ticksPerSecond);

}  // namespace raziviz::platform
