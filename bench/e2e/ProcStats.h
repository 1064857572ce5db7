#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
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

// StackLimitKiB is pid's soft stack limit, the size glibc gives each new
// thread's stack (8 MiB unless changed).
inline std::int64_t StackLimitKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max stack size", 0) == 0) {
      std::istringstream f(line.substr(14));
      std::string soft;
      f >> soft;
      return soft == "unlimited" ? -1 : std::atoll(soft.c_str()) / 1024;
    }
  }
  return -1;
}

// StackRssKiB is the resident part of pid's thread stacks: private
// anonymous mappings of a thread stack's size less its guard page, or right
// above a guard page of their own (threads started with a stack of another
// size); the main thread's stack is named and not counted. Tells thread
// cost from heap cost.
inline std::int64_t StackRssKiB(pid_t pid) {
  const std::int64_t stackKiB = StackLimitKiB(pid);
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::int64_t sum = 0;
  bool stack = false;
  // guardEnd is where the last mapping ended when it was an anonymous
  // inaccessible page (a thread stack's guard), else 0.
  unsigned long long guardEnd = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') > line.find('-')) {
      // A mapping's header: "start-end perms offset dev inode [name]".
      std::istringstream h(line);
      std::string range, perms, offset, dev, inode, name;
      h >> range >> perms >> offset >> dev >> inode >> name;
      auto dash = range.find('-');
      const auto start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
      const auto end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
      const auto kib = static_cast<std::int64_t>((end - start) / 1024);
      const bool anonymous = inode == "0" && name.empty();
      stack = perms == "rw-p" && anonymous &&
              ((kib <= stackKiB && kib >= stackKiB - 64) || (guardEnd != 0 && guardEnd == start));
      guardEnd = perms == "---p" && anonymous && kib == 4 ? end : 0;
      continue;
    }
    if (stack && line.rfind("Rss:", 0) == 0) sum += std::atoll(line.c_str() + 4);
  }
  return sum;
}

// KernelStackKiB is the machine's kernel memory for thread stacks (every
// thread has one, counted in no process's resident size).
inline std::int64_t KernelStackKiB() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("KernelStack:", 0) == 0) return std::atoll(line.c_str() + 12);
  }
  return -1;
}

}  // namespace raziviz::bench
