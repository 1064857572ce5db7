#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace raziviz::platform {

// FontFinder finds a font file that can show the window's Chinese texts.
//
// Listing walks each font folder recursively, every directory's entries in
// lexical (byte) order, and keeps the files whose names end in ".ttf", ".ttc"
// or ".otf" in any letter case. Missing or unreadable folders contribute
// nothing. Paths are UTF-8.
class FontFinder {
 public:
  // FontFolders is this platform's system font folder, then the user's.
  static std::vector<std::filesystem::path> FontFolders();

  // PreferredNames are the texts a chosen path contains (case-sensitive,
  // anywhere in the path); they carry no ranking among themselves.
  static const std::vector<std::string_view>& PreferredNames();

  // ListFonts lists the font files below folders, folder by folder.
  static std::vector<std::string> ListFonts(const std::vector<std::filesystem::path>& folders);

  // Choose logs each path as one diagnostic record, in order, and stops at
  // the first that contains one of names. Returns that path, or nothing when
  // none matches (every path has then been logged).
  static std::optional<std::string> Choose(const std::vector<std::string>& paths,
                                           const std::vector<std::string_view>& names);

  // FindSystemFont is Choose over ListFonts(FontFolders()) with this
  // platform's preferred names.
  static std::optional<std::string> FindSystemFont();

  // MonospaceNames are the file names of the fixed-pitch faces the message
  // log's Latin text is drawn with, best first: ones that ship with Windows
  // and ones from the common Linux font packages.
  static const std::vector<std::string_view>& MonospaceNames();

  // ChooseByFileName returns the first path whose file name equals
  // names[0] (ASCII letter case ignored), else the first for names[1], and
  // so on; nothing when no file name matches. Logs nothing.
  static std::optional<std::string> ChooseByFileName(const std::vector<std::string>& paths,
                                                     const std::vector<std::string_view>& names);

  // FindMonospaceFont is ChooseByFileName over ListFonts(FontFolders())
  // with MonospaceNames().
  static std::optional<std::string> FindMonospaceFont();
};

}  // namespace raziviz::platform
