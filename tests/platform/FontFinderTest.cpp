#include "platform/FontFinder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FilePath.h"

namespace raziviz::platform {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string_view> kWindowsNames{"Arial Unicode.ttf", "msyh.ttf", "simhei.ttf", "simsun.ttc",
                                                  "simkai.ttf"};

// FontTree is a throw-away pair of font folders: "system" and "user".
class FontTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("raziviz-fonts-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // add makes the file rel ("folder/name" in UTF-8, '/' on every system)
  // and returns its path as the system writes it, in UTF-8.
  std::string add(const std::string& rel) {
    fs::path p = root_ / PathFromUtf8(rel).make_preferred();
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return Utf8FromPath(p);
  }
  fs::path dir(const std::string& rel) const { return root_ / rel; }

  // logged runs Choose and returns the paths it wrote to the diagnostic log.
  static std::vector<std::string> logged(const std::vector<std::string>& paths, std::optional<std::string>* chosen) {
    ::testing::internal::CaptureStderr();
    *chosen = FontFinder::Choose(paths, kWindowsNames);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < err.size()) {
      std::size_t end = err.find('\n', start);
      std::string record = err.substr(start, end - start);
      // Each record is "YYYY/MM/DD HH:MM:SS " and the path.
      out.push_back(record.size() > 20 ? record.substr(20) : record);
      start = end == std::string::npos ? err.size() : end + 1;
    }
    return out;
  }

  fs::path root_;
};

TEST_F(FontTree, ListsFontFilesRecursivelyInLexicalOrder) {
  const std::string a = add("system/Arial.TTF");
  const std::string b = add("system/b/zz.otf");
  const std::string c = add("system/b/a.Ttc");
  const std::string d = add("system/c.ttf");
  const std::string e = add("user/0.ttf");
  add("system/notes.txt");
  add("system/old.ttf.bak");
  add("system/ttf");

  // The missing folder adds nothing and is no error. Extensions match in any letter case, but
  // "old.ttf.bak" and a file named just "ttf" have none that fits. Files below b/ come between
  // Arial.TTF and c.ttf, where the folder itself sorts.
  auto list = FontFinder::ListFonts({dir("system"), dir("missing"), dir("user")});
  EXPECT_EQ(list, (std::vector<std::string>{a, c, b, d, e}));
}

TEST_F(FontTree, ListsFoldersAndFilesWithChineseNames) {
  // Users' font folders sit under their profile, whose name may be Chinese;
  // a file may have a Chinese extension, too (not a font).
  const std::string a = add("system/字体/微软雅黑.ttf");
  const std::string b = add("system/字体/Ёлка.otf");
  add("system/字体/说明.字体");
  auto list = FontFinder::ListFonts({dir("system")});
  // Lexical order of names: Cyrillic before CJK in UTF-8 as in UTF-16.
  EXPECT_EQ(list, (std::vector<std::string>{b, a}));
  std::optional<std::string> chosen;
  EXPECT_EQ(logged(list, &chosen), list);
}

TEST_F(FontTree, ChoosesTheFirstPreferredNameCaseSensitively) {
  const std::string upper = add("system/MSYH.TTF");
  const std::string before = add("system/arial.ttf");
  const std::string simsun = add("system/simsun.ttc");
  add("system/zz/msyh.ttf");  // later in the order: never reached
  add("user/simhei.ttf");

  auto paths = FontFinder::ListFonts({dir("system"), dir("user")});
  std::optional<std::string> chosen;
  auto log = logged(paths, &chosen);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, simsun);
  // Upper case sorts first; every path up to the chosen one is logged.
  EXPECT_EQ(log, (std::vector<std::string>{upper, before, simsun}));
}

TEST_F(FontTree, NoMatchLogsEveryPathAndChoosesNothing) {
  const std::string a = add("system/DejaVuSans.ttf");
  const std::string b = add("user/MSYH.TTF");
  // Starts with a value, so the test proves that Choose hands back an empty result.
  std::optional<std::string> chosen = "unset";
  auto log = logged(FontFinder::ListFonts({dir("system"), dir("user")}), &chosen);
  EXPECT_FALSE(chosen.has_value());
  EXPECT_EQ(log, (std::vector<std::string>{a, b}));
}

TEST_F(FontTree, NameMatchesAnywhereInThePath) {
  // The name is looked for in the whole path, folders included.
  const std::string odd = add("system/simsun.ttc.d/plain.ttf");
  std::optional<std::string> chosen;
  logged(FontFinder::ListFonts({dir("system")}), &chosen);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, odd);
}

// Rank is the position in MonospaceNames: consola.ttf wins although it is listed last of three.
// Unlike in Choose, letter case is ignored and a folder named consola.ttf.d does not count.
TEST(FontFinderTest, MonospaceFaceGoesByRankThenListingOrderAndWholeFileName) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    int chosen;  // index into paths, -1 for none
  };
  const Case cases[] = {
      {"rank beats listing order", {"/f/a/cour.ttf", "/f/b/DejaVuSansMono.ttf", "/f/c/consola.ttf"}, 2},
      {"file name letter case is ignored", {"/f/a/COUR.TTF"}, 0},
      {"earlier path wins for one name", {"/f/a/DejaVuSansMono.ttf", "/f/b/DejaVuSansMono.ttf"}, 0},
      {"the whole file name must match", {"/f/DejaVuSansMono-Bold.ttf", "/f/consola.ttf.d/x.ttf", "/f/xcour.ttf"}, -1},
      {"Windows folder separators", {"C:\\Windows\\Fonts\\arial.ttf", "C:\\Windows\\Fonts\\consola.ttf"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = FontFinder::ChooseByFileName(c.paths, FontFinder::MonospaceNames());
    if (c.chosen < 0) {
      // The message is evaluated only when the check fails, which is when chosen holds a value.
      EXPECT_FALSE(chosen.has_value()) << *chosen;
    } else {
      ASSERT_TRUE(chosen.has_value());
      EXPECT_EQ(*chosen, c.paths[static_cast<std::size_t>(c.chosen)]);
    }
  }
}

TEST(FontFinderTest, PlatformNamesIncludeTheWindowsOnes) {
  const auto& names = FontFinder::PreferredNames();
  for (std::string_view n : kWindowsNames) {
    SCOPED_TRACE(n);
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end());
  }
  // Asks only that folders are named, not that they exist on this machine.
  EXPECT_FALSE(FontFinder::FontFolders().empty());
}

}  // namespace
}  // namespace raziviz::platform
