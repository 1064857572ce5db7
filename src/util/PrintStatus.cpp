#include "util/PrintStatus.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace raziviz::util {

namespace {

using platform::AmbiguousWidth;
using platform::DisplayWidth;

constexpr std::size_t kColumns = 4;
constexpr std::array<std::string_view, kColumns> kHeaders = {"远端服务", "内网服务", "映射类型", "状态"};
constexpr std::string_view kNoRoutes = "暂无穿配置";

// kWrapLimit is the widest a cell may grow before its words are wrapped;
// a single word wider than this still stays whole.
constexpr std::size_t kWrapLimit = 30;
constexpr std::size_t kOverfullPenalty = 100000;

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// lineCost is what one line of a layout costs: the squared slack for every
// line but the last, and a penalty for being wider than the limit.
std::size_t lineCost(std::size_t width, std::size_t limit, bool last) {
  const std::size_t slack = width > limit ? width - limit : limit - width;
  return (last ? 0 : slack * slack) + (width > limit ? kOverfullPenalty : 0);
}

// wrap breaks a cell into its display lines. Lines of the text are joined
// into one paragraph, then re-broken into lines no wider than the widest
// original line (at most kWrapLimit, at least the widest word) with the
// least raggedness: the sum of the squared slack of every line but the
// last. Among equal sums the layout whose first differing line has fewer
// words wins.
std::vector<std::string> wrap(std::string_view text, AmbiguousWidth mode) {
  std::size_t limit = 0;
  std::string joined;
  bool first = true;
  for (std::string_view line : split(text, '\n')) {
    limit = std::max(limit, DisplayWidth(line, mode));
    if (!first) joined.push_back(' ');
    joined.append(line);
    first = false;
  }
  limit = std::min(limit, kWrapLimit);

  std::vector<std::string_view> words;
  // start[k] is the width of words[0..k) each followed by one space.
  std::vector<std::size_t> start{0};
  for (std::string_view word : split(joined, ' ')) {
    if (word.empty()) continue;
    const std::size_t width = DisplayWidth(word, mode);
    words.push_back(word);
    start.push_back(start.back() + width + 1);
    limit = std::max(limit, width);
  }
  if (words.empty() || DisplayWidth(joined, mode) <= limit) return {joined};

  // best[i] is the least cost of laying out words[i..]; next[i] is where the
  // first line of that layout ends.
  const std::size_t n = words.size();
  auto widthOf = [&](std::size_t i, std::size_t j) { return start[j] - start[i] - 1; };
  std::vector<std::size_t> best(n + 1, 0);
  std::vector<std::size_t> next(n + 1, n);
  for (std::size_t i = n; i-- > 0;) {
    best[i] = std::numeric_limits<std::size_t>::max();
    for (std::size_t j = i + 1; j <= n; ++j) {
      const std::size_t width = widthOf(i, j);
      const std::size_t cost = lineCost(width, limit, j == n);
      // Past the limit a longer non-final line only costs more; only putting
      // all the remaining words on the last line can still win.
      if (j < n && width > limit && cost >= best[i]) j = n;
      const std::size_t total = j == n ? lineCost(widthOf(i, n), limit, true) : cost + best[j];
      if (total < best[i]) {
        best[i] = total;
        next[i] = j;
      }
    }
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < n; i = next[i]) {
    std::string line;
    for (std::size_t k = i; k < next[i]; ++k) {
      if (k > i) line.push_back(' ');
      line.append(words[k]);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

using Cells = std::array<std::vector<std::string>, kColumns>;

void appendPadded(std::string& out, std::string_view text, std::size_t before, std::size_t after) {
  out.append(before, ' ');
  out.append(text);
  out.append(after, ' ');
}

void appendBorder(std::string& out, const std::array<std::size_t, kColumns>& widths) {
  out.push_back('+');
  for (std::size_t w : widths) {
    out.append(w + 2, '-');
    out.push_back('+');
  }
  out.push_back('\n');
}

// appendRow writes one row, as tall as its tallest cell; shorter cells are
// filled with blank lines. Headers are centred (the odd column of slack goes
// after), body cells left-aligned.
void appendRow(std::string& out, const Cells& cells, const std::array<std::size_t, kColumns>& widths, bool centred,
               AmbiguousWidth mode) {
  std::size_t height = 0;
  for (const auto& cell : cells) height = std::max(height, cell.size());
  for (std::size_t line = 0; line < height; ++line) {
    out.push_back('|');
    for (std::size_t c = 0; c < kColumns; ++c) {
      std::string_view text = line < cells[c].size() ? std::string_view(cells[c][line]) : std::string_view();
      const std::size_t slack = widths[c] - DisplayWidth(text, mode);
      const std::size_t before = centred ? slack / 2 : 0;
      out.push_back(' ');
      appendPadded(out, text, before, slack - before);
      out.append(" |");
    }
    out.push_back('\n');
  }
}

std::string_view connectTypeCell(const bean::ConnectType& type) {
  if (type == "TCP" || type == "UDP" || type == "TCP_UDP") return type;
  return {};
}

}  // namespace

std::string PrintStatus(const bean::RouteList& routes, AmbiguousWidth mode) {
  std::vector<Cells> rows;
  rows.reserve(routes.size());
  for (const auto& route : routes) {
    if (!route) continue;
    rows.push_back({
        wrap(route->ServerIp + ":" + std::to_string(route->ServerPort), mode),
        wrap(route->LocalIp + ":" + std::to_string(route->LocalPort), mode),
        wrap(connectTypeCell(route->ConnectType), mode),
        wrap(route->Status.load() ? "true" : "false", mode),
    });
  }
  if (rows.empty()) return std::string(kNoRoutes);

  Cells header;
  for (std::size_t c = 0; c < kColumns; ++c) header[c] = wrap(kHeaders[c], mode);

  std::array<std::size_t, kColumns> widths{};
  auto widen = [&](const Cells& cells) {
    for (std::size_t c = 0; c < kColumns; ++c) {
      for (const std::string& line : cells[c]) widths[c] = std::max(widths[c], DisplayWidth(line, mode));
    }
  };
  widen(header);
  for (const Cells& row : rows) widen(row);

  std::string out = "\r\n";
  appendBorder(out, widths);
  appendRow(out, header, widths, true, mode);
  appendBorder(out, widths);
  for (const Cells& row : rows) appendRow(out, row, widths, false, mode);
  appendBorder(out, widths);
  return out;
}

std::string PrintStatus(const bean::RouteList& routes) {
  return PrintStatus(routes, platform::ProcessAmbiguousWidth());
}

}  // namespace raziviz::util
