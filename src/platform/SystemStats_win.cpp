#include "platform/SystemStats.h"

#include <cstdint>

#include <windows.h>
#include <malloc.h>

namespace raziviz::platform {

namespace {

// FILETIME counts 100-nanosecond intervals.
double seconds(const FILETIME& ft) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7;
}

}  // namespace

Result<MemoryStatus> QueryMemoryStatus() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return Error{"GlobalMemoryStatusEx failed"};
  return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
}

Result<std::vector<CpuTimes>> QueryCpuTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return Error{"GetSystemTimes failed"};
  CpuTimes t;
  t.Idle = seconds(idle);
  t.User = seconds(user);
  // Kernel time includes the idle time.
  t.System = seconds(kernel) - t.Idle;
  return std::vector<CpuTimes>{t};
}

Result<ProcessMemory> QueryProcessMemory() {
  ProcessMemory m;
  // Obtained: the private memory committed to the process (heaps, thread
  // stacks, the allocator's own structures), summed over its address space.
  // The process memory counters would give the same as PrivateUsage, but
  // Wine fills that counter with the swap in use.
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  auto* at = static_cast<const char*>(system.lpMinimumApplicationAddress);
  const auto* end = static_cast<const char*>(system.lpMaximumApplicationAddress);
  MEMORY_BASIC_INFORMATION region{};
  while (at < end && VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) m.Obtained += region.RegionSize;
    at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  }
  if (m.Obtained == 0) return Error{"VirtualQuery failed"};

  // Allocated: the busy blocks of the C runtime's heap, the one malloc and
  // operator new use. Windows keeps no running total, so this walks the
  // heap under its lock; the report is built only when registering and on
  // the server's notices, and this process's heap is small.
  HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  if (heap == nullptr || !HeapLock(heap)) return m;
  PROCESS_HEAP_ENTRY entry{};
  entry.lpData = nullptr;
  std::uint64_t allocated = 0;
  while (HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) allocated += entry.cbData;
  }
  HeapUnlock(heap);
  m.Allocated = allocated;
  return m;
}

}  // namespace raziviz::platform
