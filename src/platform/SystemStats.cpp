#include "platform/SystemStats.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

// The parsers of Linux's /proc texts: plain text work, built everywhere.
namespace raziviz::platform {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view skipSpaces(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// nextNumber takes the unsigned decimal at the start of s (after blanks).
std::optional<std::uint64_t> nextNumber(std::string_view& s) {
  s = skipSpaces(s);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return v;
}

// findLine returns the first line of text (without its newline) that
// matches, or nothing.
template <class Match>
std::optional<std::string_view> findLine(std::string_view text, Match matches) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (matches(line)) return line;
    pos = end + 1;
  }
  return std::nullopt;
}

// meminfoValue finds "<name>: <number> [kB]" and returns it in bytes.
std::optional<std::uint64_t> meminfoValue(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found = findLine(text, [name](std::string_view line) {
    return line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':';
  });
  if (!found) return std::nullopt;
  std::string_view line = found->substr(name.size() + 1);
  std::optional<std::uint64_t> v = nextNumber(line);
  if (!v) return std::nullopt;
  line = skipSpaces(line);
  if (line.starts_with("kB")) return *v * 1024;
  return v;
}

}  // namespace

Result<MemoryStatus> ParseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total = meminfoValue(text, "MemTotal");
  if (!total) return Error{"meminfo: no MemTotal"};
  std::optional<std::uint64_t> available = meminfoValue(text, "MemAvailable");
  if (!available) {
    std::uint64_t sum = 0;
    for (std::string_view name : {"MemFree", "Buffers", "Cached"}) sum += meminfoValue(text, name).value_or(0);
    available = sum;
  }
  return MemoryStatus{*total, *available};
}

Result<std::vector<CpuTimes>> ParseProcStat(std::string_view text, double ticksPerSecond) {
  if (!(ticksPerSecond > 0)) return Error{"stat: no tick rate"};
  std::optional<std::string_view> found = findLine(
      text, [](std::string_view line) { return line.size() >= 4 && line.starts_with("cpu") && isSpace(line[3]); });
  if (!found) return Error{"stat: no cpu line"};
  std::string_view line = found->substr(3);
  CpuTimes t;
  // The kernel's order: user nice system idle iowait irq softirq steal
  // guest guest_nice.
  double* const fields[] = {&t.User, &t.Nice,    &t.System, &t.Idle,  &t.Iowait,
                            &t.Irq,  &t.Softirq, &t.Steal,  &t.Guest, &t.GuestNice};
  int read = 0;
  for (double* field : fields) {
    std::optional<std::uint64_t> v = nextNumber(line);
    if (!v) break;
    *field = static_cast<double>(*v) / ticksPerSecond;
    ++read;
  }
  if (read < 4) return Error{"stat: short cpu line"};
  return std::vector<CpuTimes>{t};
}

}  // namespace raziviz::platform
