#include "platform/FontFinder.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/FilePath.h"
#include "platform/Log.h"

namespace raziviz::platform {

namespace {

bool isFontFile(const std::filesystem::path& p) {
  // As UTF-8: the narrow string() of a Windows path throws for letters
  // outside the ANSI code page (a file named 字体.字体, say).
  std::string ext = Utf8FromPath(p.extension());
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".ttf" || ext == ".ttc" || ext == ".otf";
}

// walk lists dir's entries in lexical order of their names, descending into
// subfolders where they fall in that order. Symbolic links to folders are not
// followed, so a link loop cannot trap the walk.
void walk(const std::filesystem::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::filesystem::directory_entry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return Utf8FromPath(a.path().filename()) < Utf8FromPath(b.path().filename());
  });
  for (const auto& e : entries) {
    std::error_code kindEc;
    if (e.is_directory(kindEc) && !e.is_symlink(kindEc)) {
      walk(e.path(), out);
    } else if (isFontFile(e.path())) {
      out.push_back(Utf8FromPath(e.path()));
    }
  }
}

}  // namespace

std::vector<std::string> FontFinder::ListFonts(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders) walk(folder, out);
  return out;
}

std::optional<std::string> FontFinder::Choose(const std::vector<std::string>& paths,
                                              const std::vector<std::string_view>& names) {
  // Paths form the outer loop, so the earliest path with any match wins: given "/f/a/simkai.ttf"
  // then "/f/b/msyh.ttf", the first is returned even if names lists "msyh.ttf" earlier.
  for (const auto& path : paths) {
    LogLine(path);
    for (std::string_view name : names) {
      if (path.find(name) != std::string::npos) return path;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FontFinder::FindSystemFont() { return Choose(ListFonts(FontFolders()), PreferredNames()); }

const std::vector<std::string_view>& FontFinder::MonospaceNames() {
  // Consolas and Courier New ship with Windows; DejaVu Sans Mono is in
  // nearly every Linux installation, Liberation and Noto in many.
  static const std::vector<std::string_view> names{
      "consola.ttf", "DejaVuSansMono.ttf", "LiberationMono-Regular.ttf", "NotoSansMono-Regular.ttf", "cour.ttf",
  };
  return names;
}

std::optional<std::string> FontFinder::ChooseByFileName(const std::vector<std::string>& paths,
                                                        const std::vector<std::string_view>& names) {
  const auto sameIgnoringCase = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  };
  // Names form the outer loop here, so "consola.ttf" beats "cour.ttf" even when the latter's path
  // comes first.
  for (std::string_view name : names) {
    for (const auto& path : paths) {
      // Either separator ends the folder part; a path with neither is compared whole.
      const std::size_t slash = path.find_last_of("/\\");
      const std::string_view file = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
      if (sameIgnoringCase(file, name)) return path;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FontFinder::FindMonospaceFont() {
  return ChooseByFileName(ListFonts(FontFolders()), MonospaceNames());
}

}  // namespace raziviz::platform
