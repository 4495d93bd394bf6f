/*
 * Checks the cleaning of suggested names and the reserving of files in a temporary home folder.
 * The reservation tests put files in place first, then compare both the returned paths and the old
 * contents, so an overwrite would show.
 */
#include "host/downloads.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/error.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::host {
namespace {

namespace fs = std::filesystem;
using tolk::testing::TempEnvTest;
using tolk::testing::write_file;

// A file that cannot be opened reads as "", so a lost file fails the content checks.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DownloadFileName, KeepsOnlyAPlainName) {
  const struct {
    const char* suggested;
    std::string name;
  } cases[] = {
      {"wifi-keeps-dropping.md", "wifi-keeps-dropping.md"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b\\notes.md", "notes.md"},
      {"line\nbreak\t.md", "linebreak.md"},
      {"  spaced.md  ", "spaced.md"},
      {"...", "download"},
      {"", "download"},
      {"folder/", "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(download_file_name(c.suggested), c.name);
  }
  // A long name is cut below 200 bytes, never inside a character.
  std::string long_name;
  // Each "é" takes two bytes, so the name is 300 bytes plus ".md"; the cut at 200 falls after
  // exactly 100 characters and the extension is lost.
  for (int i = 0; i < 150; ++i) long_name += "é";
  const std::string cut = download_file_name(long_name + ".md");
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, long_name.substr(0, 200));
}

class DownloadsTest : public TempEnvTest {};

TEST_F(DownloadsTest, ANewNameEveryTimeAndNothingInTheFolderIsReplaced) {
  const fs::path dir = downloads_dir();
  EXPECT_EQ(dir, home() / "Downloads");
  write_file(dir / "notes.md", "mine");
  write_file(dir / "notes (2).md", "mine too");

  // A set collapses repeats, so three elements prove three different names; numbering starts at 3
  // because the plain name and 2 are taken.
  std::set<fs::path> got;
  for (int i = 0; i < 3; ++i) got.insert(reserve_download(dir, "notes.md"));
  EXPECT_EQ(got, (std::set<fs::path>{dir / "notes (3).md", dir / "notes (4).md", dir / "notes (5).md"}));
  const fs::path plain = reserve_download(dir, "README");
  EXPECT_EQ(plain, dir / "README");
  // Without an extension the number goes at the very end.
  EXPECT_EQ(reserve_download(dir, "README"), dir / "README (2)");

  // Nothing lost: the user's own files are as they were.
  EXPECT_EQ(read(dir / "notes.md"), "mine");
  EXPECT_EQ(read(dir / "notes (2).md"), "mine too");
}

TEST_F(DownloadsTest, TheFolderIsMadeWhenMissingAndAFailureNamesIt) {
  const fs::path dir = home() / "Downloads";
  ASSERT_FALSE(fs::exists(dir));
  EXPECT_EQ(reserve_download(dir, "a.md"), dir / "a.md");

  // A file where the folder should be: the error says which.
  write_file(home() / "blocked", "x");
  try {
    reserve_download(home() / "blocked", "a.md");
    // FAIL returns from the test rather than throwing, so the handler below cannot swallow it.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find((home() / "blocked").string()), std::string::npos) << e.message();
  }
  EXPECT_EQ(read(home() / "blocked"), "x");
}

}  // namespace
}  // namespace tolk::host
