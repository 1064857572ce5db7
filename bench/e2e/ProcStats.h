#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// What /proc says about the processes under measurement: CPU time (whole
// process, its live descendants, single threads) and memory.
namespace raziviz::bench {

struct StatLine {
  pid_t Ppid = 0;
  double CpuSeconds = 0;  // utime + stime
};

// ReadStat parses /proc/<path>/stat; the command name may hold spaces and
// parentheses, so fields are counted from the last ')'.
inline std::optional<StatLine> ReadStat(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string s; fields >> s;) f.push_back(s);
  // f[0] is field 3 (state): ppid is field 4, utime 14, stime 15.
  if (f.size() < 13) return std::nullopt;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  StatLine line;
  line.Ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
  line.CpuSeconds = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  return line;
}

// TreeCpuSeconds is the CPU time of pid and of every live process below it
// (an OpenSSH server does its work in children of the listener).
inline double TreeCpuSeconds(pid_t root) {
  std::map<pid_t, StatLine> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (auto s = ReadStat("/proc/" + std::string(e->d_name) + "/stat")) all[static_cast<pid_t>(pid)] = *s;
    }
    ::closedir(d);
  }
  double sum = 0;
  for (const auto& [pid, line] : all) {
    // Walk up the parents; the chain ends at pid 1 or a process gone.
    for (pid_t p = pid; p > 1;) {
      if (p == root) {
        sum += line.CpuSeconds;
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.Ppid;
    }
  }
  return sum;
}

// ThreadCpuSeconds is the CPU time of each thread of pid, by thread id.
inline std::map<pid_t, double> ThreadCpuSeconds(pid_t pid) {
  std::map<pid_t, double> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long tid = std::strtol(e->d_name, &end, 10);
      if (tid <= 0 || *end != '\0') continue;
      if (auto s = ReadStat(dir + "/" + e->d_name + "/stat")) threads[static_cast<pid_t>(tid)] = s->CpuSeconds;
    }
    ::closedir(d);
  }
  return threads;
}

// ContextSwitches is the sum over pid's live threads of the voluntary
// switches (the thread blocked: a wait on a lock, a queue, a socket) and
// the involuntary ones (the scheduler took the core away).
struct Switches {
  std::int64_t Voluntary = 0;
  std::int64_t Involuntary = 0;
};

inline Switches ContextSwitches(pid_t pid) {
  Switches sum;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(dir + "/" + e->d_name + "/status");
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum.Voluntary += std::atoll(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) sum.Involuntary += std::atoll(line.c_str() + 27);
      }
    }
    ::closedir(d);
  }
  return sum;
}

struct Memory {
  std::int64_t RssKiB = -1;
  std::int64_t Threads = -1;
};

// ReadMemory gives VmRSS and the thread count of pid (-1 when gone).
inline Memory ReadMemory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.RssKiB = std::atoll(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) m.Threads = std::atoll(line.c_str() + 8);
  }
  return m;
}

}  // namespace raziviz::bench
