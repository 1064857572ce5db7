#pragma once

#include <cstdint>

namespace raziviz::bean {

// SysInfo is the machine report sent when registering the device and in
// answer to every notice. A figure whose query failed stays 0.
struct SysInfo {
  // TotalMem is the machine's physical memory, bytes.
  std::uint64_t TotalMem = 0;
  // UseMem is physical memory in use: total minus available, bytes.
  std::uint64_t UseMem = 0;
  // CpuRate is the busy share of processor time since the system started,
  // percent.
  double CpuRate = 0;
  // PlixTotalMem is the memory this process obtained from the system, bytes.
  double PlixTotalMem = 0;
  // PlixUseMem is the heap memory this process has allocated, bytes.
  double PlixUseMem = 0;
};

}  // namespace raziviz::bean
