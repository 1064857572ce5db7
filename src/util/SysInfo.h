#pragma once

#include <string>
#include <vector>

#include "bean/SysInfo.h"
#include "platform/SystemStats.h"

namespace raziviz::util {

// SysInfo builds the machine report sent with the registration and with
// every answer to a notice: one JSON object with "total", "useMem",
// "cpuRate", "plixTotalMem" and "plixUseMem", without spaces. A figure whose
// query fails is 0. Gives the empty text when the processor figure cannot
// be computed (no records, or records that sum to no time at all), as a
// report with a non-number in it cannot be written. Never fails otherwise.
std::string SysInfo();

// CollectSysInfo asks the platform for the report's figures.
bean::SysInfo CollectSysInfo();

// CpuRate is the mean busy share of the records, in percent: for each,
// (total - idle) / total over all its times. NaN when there are no records
// or a record's times sum to 0.
double CpuRate(const std::vector<platform::CpuTimes>& records);

// FormatSysInfo writes the report's JSON text; the empty text when one of
// the figures is NaN or infinite.
std::string FormatSysInfo(const bean::SysInfo& info);

}  // namespace raziviz::util
