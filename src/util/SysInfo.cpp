#include "util/SysInfo.h"

#include <cmath>
#include <limits>
#include <string>

#include "util/NumberFormat.h"

namespace raziviz::util {

double CpuRate(const std::vector<platform::CpuTimes>& records) {
  double shares = 0;
  for (const platform::CpuTimes& t : records) {
    const double total =
        t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal + t.Guest + t.GuestNice;
    shares += (total - t.Idle) / total;
  }
  if (records.empty()) return std::numeric_limits<double>::quiet_NaN();
  return shares / static_cast<double>(records.size()) * 100;
}

bean::SysInfo CollectSysInfo() {
  bean::SysInfo info;
  if (Result<platform::MemoryStatus> mem = platform::QueryMemoryStatus(); mem.ok()) {
    info.TotalMem = mem->Total;
    // Available can exceed total only in a torn read; never report a wrapped
    // figure.
    info.UseMem = mem->Total > mem->Available ? mem->Total - mem->Available : 0;
  }
  if (Result<std::vector<platform::CpuTimes>> cpu = platform::QueryCpuTimes(); cpu.ok()) {
    info.CpuRate = CpuRate(cpu.value());
  }
  if (Result<platform::ProcessMemory> own = platform::QueryProcessMemory(); own.ok()) {
    info.PlixTotalMem = static_cast<double>(own->Obtained);
    info.PlixUseMem = static_cast<double>(own->Allocated);
  }
  return info;
}

std::string FormatSysInfo(const bean::SysInfo& info) {
  for (double figure : {info.CpuRate, info.PlixTotalMem, info.PlixUseMem}) {
    if (!std::isfinite(figure)) return {};
  }
  std::string out = "{\"total\":";
  out += std::to_string(info.TotalMem);
  out += ",\"useMem\":";
  out += std::to_string(info.UseMem);
  out += ",\"cpuRate\":";
  // std::to_string would turn 12.5 into 12.500000 and cut small values to six decimals.
  out += FormatNumber(info.CpuRate);
  out += ",\"plixTotalMem\":";
  out += FormatNumber(info.PlixTotalMem);
  out += ",\"plixUseMem\":";
  out += FormatNumber(info.PlixUseMem);
  out += '}';
  return out;
}

std::string SysInfo() { return FormatSysInfo(CollectSysInfo()); }

}  // namespace raziviz::util
