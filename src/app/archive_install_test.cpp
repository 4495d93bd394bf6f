#include "app/archive_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/update_fixtures.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "tests/support/errors.hpp"

namespace tolk::app::archive_install {
namespace {

namespace fs = std::filesystem;
using testing::run_ok;
using testing::TarWriter;
using tolk::testing::TempDir;
using tolk::testing::write_file;

using tolk::testing::error_of;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// A tree the way a release is laid out, archived by the tar tool in the given format.
std::string archived_tree(const fs::path& work, const std::string& format) {
  fs::path src = work / "src";
  std::string deep = "share/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/notes.txt";  // > 100 bytes
  write_file(src / "bin/tolk", "#!/bin/sh\necho tolk\n");
  fs::permissions(src / "bin/tolk", fs::perms(0755));
  write_file(src / deep, "deep");
  write_file(src / "share/empty.txt", "");
  fs::create_directories(src / "share/cache");
  fs::create_symlink("../bin/tolk", src / "share/tolk-link");
  fs::path tar = work / ("release-" + format + ".tar");
  run_ok("tar", {"--format=" + format, "-cf", tar.string(), "-C", src.string(), "."});
  return read_file(tar).value_or("");
}

TEST(ArchiveInstall, ArchivesOfTheTarToolUnpackWithModesLinksAndLongNames) {
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    TempDir work;
    std::string archive = archived_tree(work.path(), format);
    auto entries = read_tar(archive);
    fs::path out = work.path() / "out";
    fs::create_directory(out);
    unpack(entries, out);

    EXPECT_EQ(read_file(out / "bin/tolk"), "#!/bin/sh\necho tolk\n");
    EXPECT_EQ(mode_of(out / "bin/tolk"), 0755u);
    EXPECT_EQ(read_file(out / "share/empty.txt"), "");
    EXPECT_EQ(read_file(out / ("share/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/notes.txt")), "deep");
    EXPECT_TRUE(fs::is_directory(out / "share/cache"));
    EXPECT_EQ(fs::read_symlink(out / "share/tolk-link"), "../bin/tolk");
  }
}

TEST(ArchiveInstall, UnsafeOrMalformedArchivesAreRefusedBeforeAnythingIsWritten) {
  std::string good = TarWriter().file("a.txt", "a").bytes();
  std::string bad_checksum = good;
  bad_checksum[0] = 'b';
  std::string truncated = TarWriter().file("a.txt", std::string(2000, 'a')).bytes().substr(0, 1500);

  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"absolute path", TarWriter().file("/etc/passwd", "x").bytes(), "absolute path /etc/passwd"},
      {"dot-dot", TarWriter().file("../outside", "x").bytes(), "path with \"..\": ../outside"},
      {"dot-dot inside", TarWriter().file("a/../../outside", "x").bytes(), "path with \"..\": a/../../outside"},
      {"dot-dot folder", TarWriter().dir("a/..").bytes(), "path with \"..\": a/.."},
      {"link to an absolute path", TarWriter().symlink("bin/sh", "/bin/sh").bytes(),
       "link bin/sh points to an absolute path"},
      {"link climbing out", TarWriter().symlink("a/up", "../../x").bytes(), "link a/up points outside the archive"},
      {"link climbing after descending", TarWriter().symlink("up", "a/../..").bytes(),
       "link up points outside the archive"},
      {"link climbing after its own folder", TarWriter().symlink("a/up", "b/../../..").bytes(),
       "link a/up points outside the archive"},
      {"entry below a link", TarWriter().symlink("lib", "share").file("lib/x", "x").bytes(),
       "entry lib/x lies below a link"},
      {"entry below a link listed later", TarWriter().file("lib/x", "x").symlink("lib", ".").bytes(),
       "entry lib/x lies below a link"},
      {"duplicate", TarWriter().file("a", "1").file("./a", "2").bytes(), "duplicate entry a"},
      {"hard link", TarWriter().entry("h", '1', "", "a").bytes(), "hard link h is not supported"},
      {"fifo", TarWriter().entry("f", '6', "", "").bytes(), "entry f has an unsupported type '6'"},
      {"device", TarWriter().entry("d", '3', "", "").bytes(), "entry d has an unsupported type '3'"},
      {"bad checksum", bad_checksum, "bad header checksum"},
      {"truncated", truncated, "archive is truncated"},
      {"empty", std::string(1024, '\0'), "archive is empty"},
      {"nothing", "", "archive is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { read_tar(c.archive); }), std::string("update archive rejected: ") + c.error);
  }
}

TEST(ArchiveInstall, LinksThatStayInsideAndRootEntriesAreAccepted) {
  auto entries = read_tar(TarWriter()
                              .dir("./")
                              .dir("bin")
                              .file("bin/tolk", "x", 04755)
                              .symlink("current", "bin/tolk")
                              .symlink("bin/self", "../bin/./tolk")
                              .symlink("share/up", "..")
                              .bytes());
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].mode, 0755u);  // set-id bits are never taken over
}

class ReplaceDirectory : public ::testing::Test {
 protected:
  fs::path target() const { return dir_.path() / "Tolk"; }
  std::vector<std::string> siblings() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }
  TempDir dir_;
};

TEST_F(ReplaceDirectory, TheNewTreeTakesThePlaceOfTheOldOneWhole) {
  write_file(target() / "bin/tolk", "old");
  write_file(target() / "old-only.txt", "gone after the update");
  replace_directory(TarWriter().dir("bin").file("bin/tolk", "new", 0755).bytes(), target());
  EXPECT_EQ(read_file(target() / "bin/tolk"), "new");
  EXPECT_FALSE(fs::exists(target() / "old-only.txt"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"Tolk"});  // nothing left beside it
}

TEST_F(ReplaceDirectory, AMissingInstallationIsCreated) {
  replace_directory(TarWriter().file("bin/tolk", "new").bytes(), target());
  EXPECT_EQ(read_file(target() / "bin/tolk"), "new");
}

TEST_F(ReplaceDirectory, AFailureLeavesTheInstalledTreeAsItWas) {
  write_file(target() / "bin/tolk", "old");
  // Refused while reading.
  EXPECT_NE(error_of([&] { replace_directory(TarWriter().file("../escape", "x").bytes(), target()); }), "<no error>");
  // Refused while writing: a file where a folder has to go.
  EXPECT_NE(error_of([&] { replace_directory(TarWriter().file("a", "x").file("a/b", "y").bytes(), target()); }),
            "<no error>");
  EXPECT_EQ(read_file(target() / "bin/tolk"), "old");
  EXPECT_EQ(siblings(), std::vector<std::string>{"Tolk"});
  EXPECT_FALSE(fs::exists(dir_.path() / "escape"));
}

}  // namespace
}  // namespace tolk::app::archive_install
