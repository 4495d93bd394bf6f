/*
 * Checks folder resolution, migration and the small helpers against real files in temporary
 * folders. Resolution is table-driven, with the environment replaced for each row. The migration
 * tests build an old and a new folder side by side, run the move through one fixture method that
 * returns its log lines, and then inspect both the lines and what is left on disk. Links, pipes,
 * name clashes and deep trees get tests of their own, because there a plain recursive copy would
 * leave the folder, block or lose data.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/data_dir.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Vars = std::map<std::string, std::optional<std::string>>;

// One row of the resolution table. In env a variable without a value is unset, which differs from
// one set to the empty string.
struct DirCase {
  const char* name;
  Vars env;
  std::optional<std::string> expected;  // none: resolving fails
};

// The rows cover precedence and fallbacks: the override needs both variables non-empty, then an
// absolute XDG_DATA_HOME wins, then HOME.
TEST(DataDir, OverrideAndPlatformRules) {
  const std::string platform_xdg = "/x/data/app.tolkhq.desktop";
  const std::string platform_home = "/h/.local/share/app.tolkhq.desktop";
  const DirCase cases[] = {
      {"override active", {{"TOLK_APP_DIR", "/t/p"}, {"TOLK_TEST", "1"}, {"XDG_DATA_HOME", "/x/data"}}, "/t/p"},
      {"override taken unchanged", {{"TOLK_APP_DIR", "rel/../p "}, {"TOLK_TEST", "yes"}}, "rel/../p "},
      {"TOLK_TEST unset", {{"TOLK_APP_DIR", "/t/p"}, {"TOLK_TEST", std::nullopt}, {"XDG_DATA_HOME", "/x/data"}},
       platform_xdg},
      {"TOLK_TEST empty", {{"TOLK_APP_DIR", "/t/p"}, {"TOLK_TEST", ""}, {"XDG_DATA_HOME", "/x/data"}}, platform_xdg},
      {"TOLK_APP_DIR empty", {{"TOLK_APP_DIR", ""}, {"TOLK_TEST", "1"}, {"XDG_DATA_HOME", "/x/data"}}, platform_xdg},
      {"no XDG: HOME", {{"TOLK_APP_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", "/h"}},
       platform_home},
      {"empty XDG: HOME", {{"TOLK_APP_DIR", std::nullopt}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, platform_home},
      {"relative XDG ignored", {{"TOLK_APP_DIR", std::nullopt}, {"XDG_DATA_HOME", "data"}, {"HOME", "/h"}},
       platform_home},
      {"nothing to resolve", {{"TOLK_APP_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every variable that resolution reads starts out unset, so the values of the machine running
    // the tests cannot leak into a row. The row's own entries are then laid over this base.
    Vars env = {{"TOLK_APP_DIR", std::nullopt}, {"TOLK_TEST", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                {"HOME", std::nullopt}};
    for (const auto& [k, v] : c.env) env[k] = v;
    ScopedEnv scoped(env);
    if (c.expected) {
      // Compared as strings so that the override is seen to be unchanged: "rel/../p " must keep
      // its dots and its trailing space.
      EXPECT_EQ(tolk_app_dir().string(), *c.expected);
      EXPECT_EQ(try_tolk_app_dir()->string(), *c.expected);
    } else {
      EXPECT_THROW(tolk_app_dir(), Error);
      // The same failure that throws above must come back as an empty optional here.
      EXPECT_FALSE(try_tolk_app_dir());
    }
  }
}

// --- Migration ---

class MigrationTest : public ::testing::Test {
 protected:
  // The old and new folders are siblings under this root, because migration looks for the old one
  // beside the path it is given.
  fs::path root() const { return tmp_.path(); }
  fs::path old_dir() const { return root() / "com.belto.app"; }
  fs::path new_dir() const { return root() / "app.tolkhq.desktop"; }

  // Runs one migration, as a program start would, and returns what it logged. The lines are
  // declared before the sink so that they outlive the lambda referring to them.
  std::vector<std::string> migrate() {
    std::vector<std::string> lines;
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    migrate_old_data_dir(new_dir());
    return lines;
  }
  // A file that cannot be read yields a marker text, so the comparison fails with a clear message
  // instead of dereferencing an empty value.
  static std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }

  TempDir tmp_;
};

TEST_F(MigrationTest, NoOldDirectoryDoesNothingAndSaysNothing) {
  fs::create_directories(new_dir());
  EXPECT_TRUE(migrate().empty());
}

// The presence of journal.db alone decides: nothing is copied and the old folder stays as it was.
TEST_F(MigrationTest, NewDirectoryWithJournalOnlySkips) {
  write_file(old_dir() / "notes.txt", "old");
  write_file(new_dir() / "journal.db", "db");
  EXPECT_EQ(migrate(), (std::vector<std::string>{"[migrate] New data dir already has journal.db, skipping "
                                                 "migration from \"" + old_dir().string() + "\""}));
  EXPECT_FALSE(fs::exists(new_dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(old_dir() / "notes.txt"));
}

TEST_F(MigrationTest, CopiesMissingFilesKeepsExistingOnesAndRemovesTheOldDirectory) {
  write_file(old_dir() / "journal.db", "old db");
  write_file(old_dir() / "device_id.txt", "old id");
  write_file(old_dir() / "knowledge" / "a" / "note.md", "note");
  // The same name exists on both sides with different contents, so the check below shows which one
  // survives. The new folder has no journal.db, so migration still goes ahead.
  write_file(new_dir() / "device_id.txt", "new id");
  auto lines = migrate();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[migrate] Moving data from \"" + old_dir().string() + "\" to \"" + new_dir().string() + "\"",
                       "[migrate] Migration complete, old dir removed."}));
  // Missing files arrive, the clash keeps "new id", and the nested note shows that subfolders are
  // created on the way.
  EXPECT_EQ(read(new_dir() / "journal.db"), "old db");
  EXPECT_EQ(read(new_dir() / "device_id.txt"), "new id");
  EXPECT_EQ(read(new_dir() / "knowledge" / "a" / "note.md"), "note");
  EXPECT_FALSE(fs::exists(old_dir()));
  // Done once: the next start finds nothing to do.
  EXPECT_TRUE(migrate().empty());
}

// Covers a link to a folder, one to a file, one without a target and one back to the folder being
// copied.
TEST_F(MigrationTest, LinksAreCopiedAsLinksAndNeverFollowed) {
  const fs::path outside = root() / "outside";
  write_file(outside / "secret.txt", "secret");
  write_file(root() / "outside-file.txt", "x");
  write_file(old_dir() / "plain.txt", "plain");
  fs::create_directory_symlink(outside, old_dir() / "linked-dir");
  fs::create_symlink(root() / "outside-file.txt", old_dir() / "linked-file");
  fs::create_symlink("missing-target", old_dir() / "dangling");
  fs::create_directory_symlink(old_dir(), old_dir() / "loop");  // a cycle if followed

  auto lines = migrate();
  ASSERT_EQ(lines.back(), "[migrate] Migration complete, old dir removed.");
  for (const char* name : {"linked-dir", "linked-file", "dangling", "loop"}) {
    SCOPED_TRACE(name);
    // is_symlink examines the entry itself, so it also holds for the dangling link and for the
    // loop, whose target was removed with the old folder.
    EXPECT_TRUE(fs::is_symlink(new_dir() / name));
  }
  EXPECT_EQ(fs::read_symlink(new_dir() / "linked-dir"), outside);
  // The stored target is relative and must come through as it was written, not turned into an
  // absolute path.
  EXPECT_EQ(fs::read_symlink(new_dir() / "dangling"), "missing-target");
  // Removing the old directory removed the links, not what they point to.
  EXPECT_EQ(read(outside / "secret.txt"), "secret");
  EXPECT_EQ(read(new_dir() / "plain.txt"), "plain");
}

// A link under the old name is treated as if no old folder existed: no log line, no copy and no
// removal.
TEST_F(MigrationTest, ALinkStandingForTheOldDirectoryIsNotFollowed) {
  write_file(root() / "elsewhere" / "file.txt", "x");
  fs::create_directory_symlink(root() / "elsewhere", old_dir());
  EXPECT_TRUE(migrate().empty());
  EXPECT_FALSE(fs::exists(new_dir() / "file.txt"));
  EXPECT_TRUE(fs::exists(root() / "elsewhere" / "file.txt"));
}

TEST_F(MigrationTest, CopyErrorKeepsTheOldDirectoryAndTheNextStartRetries) {
  write_file(old_dir() / "a.txt", "a");
  write_file(old_dir() / "sub" / "b.txt", "b");
  // The old folder has a directory called sub, so creating it at the target fails on this file.
  write_file(new_dir() / "sub", "a file where the old folder has a folder");
  auto lines = migrate();
  // The two lines are the start of the move and the error. The order of directory entries is not
  // fixed, so the test does not assume whether a.txt was copied before the failure.
  ASSERT_EQ(lines.size(), 2u);
  // The middle of the message is the system's error text, which varies, so only the start and the
  // end are compared.
  EXPECT_EQ(lines[1].rfind("[migrate] Error copying data: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(". Old dir preserved."), std::string::npos);
  EXPECT_TRUE(fs::exists(old_dir() / "sub" / "b.txt"));

  // With the obstacle gone, the second run skips whatever the first already copied and finishes
  // the rest.
  fs::remove(new_dir() / "sub");
  lines = migrate();
  EXPECT_EQ(lines.back(), "[migrate] Migration complete, old dir removed.");
  EXPECT_EQ(read(new_dir() / "sub" / "b.txt"), "b");
}

TEST_F(MigrationTest, SpecialFilesAreSkippedNotRead) {
  write_file(old_dir() / "a.txt", "a");
  // Opening a pipe for reading blocks until a writer appears, so a copy that tried to read it
  // would hang this test.
  ASSERT_EQ(::mkfifo((old_dir() / "pipe").c_str(), 0600), 0);
  auto lines = migrate();
  // Only the last line is checked, because a notice about the skipped pipe comes before it.
  EXPECT_EQ(lines.back(), "[migrate] Migration complete, old dir removed.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(new_dir() / "pipe")));
  EXPECT_EQ(read(new_dir() / "a.txt"), "a");
}

// Tests both sides of the limit: 65 nested folders fail and exactly 64 succeed.
TEST(CopyDirRecursive, DepthIsBounded) {
  TempDir tmp;
  fs::path deep = tmp.path() / "src";
  for (int i = 0; i <= kMaxCopyDepth; ++i) deep /= "d";
  write_file(deep / "f.txt", "x");
  // The returned error code converts to true on failure, so EXPECT_TRUE here means that the copy
  // was refused.
  EXPECT_TRUE(copy_dir_recursive(tmp.path() / "src", tmp.path() / "dst"));

  TempDir ok;
  fs::path shallow = ok.path() / "src";
  for (int i = 0; i < kMaxCopyDepth; ++i) shallow /= "d";
  write_file(shallow / "f.txt", "x");
  EXPECT_FALSE(copy_dir_recursive(ok.path() / "src", ok.path() / "dst"));
}

TEST(CopyDirRecursive, NeverWritesThroughALinkInTheTarget) {
  TempDir tmp;
  write_file(tmp.path() / "src" / "sub" / "f.txt", "x");
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directories(tmp.path() / "dst");
  // dst/sub is a link to a real folder, so creating directories there would succeed and the file
  // would land in elsewhere if the link were not rejected first.
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "dst" / "sub");
  EXPECT_TRUE(copy_dir_recursive(tmp.path() / "src", tmp.path() / "dst"));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere" / "f.txt"));
}

// proxy.json is deliberately never written, so the first call already meets a missing file.
// device_id.txt must survive, as it is not a credential.
TEST(AuthFiles, ClearingDeletesTheThreeFilesAndIgnoresMissingOnes) {
  TempDir tmp;
  write_file(tmp.path() / "api_key.txt", "k");
  write_file(tmp.path() / "session.txt", "s");
  write_file(tmp.path() / "device_id.txt", "d");
  clear_auth_files(tmp.path());
  EXPECT_FALSE(fs::exists(tmp.path() / "api_key.txt"));
  EXPECT_FALSE(fs::exists(tmp.path() / "session.txt"));
  EXPECT_TRUE(fs::exists(tmp.path() / "device_id.txt"));
  // Even a folder that does not exist must not cause an exception.
  clear_auth_files(tmp.path() / "missing");
}

// The expected text is the name of this test's own executable, so renaming that binary means
// changing it here.
TEST(ProcName, IsTheExecutableFileName) { EXPECT_EQ(proc_name(), "tolk_app_test"); }

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("/a \"b\"\\c\n\x01"), "\"/a \\\"b\\\"\\\\c\\n\\u{1}\"");
}

}  // namespace
}  // namespace tolk::app
