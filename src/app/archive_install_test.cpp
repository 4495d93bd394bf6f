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
using testing::archive_of;
using testing::run_ok;
using testing::TarWriter;
using tolk::testing::error_of;
using tolk::testing::TempDir;
using tolk::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Keeps what went past it; can refuse at the end.
struct RecordingWitness final : ReadWitness {
  void update(std::string_view bytes) override { seen += bytes; }
  void finish() override {
    ++finished;
    if (refuse) throw Error("signature verification failed: the file does not match its signature");
  }
  std::string seen;
  int finished = 0;
  bool refuse = false;
};

// A tree the way a release is laid out, archived by the tar tool in the given format.
std::string archived_tree(const fs::path& work, const std::string& format) {
  fs::path src = work / "src";
  std::string deep = "share/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/notes.txt";  // > 100 bytes
  write_file(src / "bin/tolk", "#!/bin/sh\necho tolk\n");
  fs::permissions(src / "bin/tolk", fs::perms(0755));
  write_file(src / deep, "deep");
  write_file(src / "share/empty.txt", "");
  write_file(src / std::string(kInstallMarker), "");
  fs::create_directories(src / "share/cache");
  fs::create_symlink("../bin/tolk", src / "share/tolk-link");
  fs::path tar = work / ("release-" + format + ".tar");
  run_ok("tar", {"--format=" + format, "-cf", tar.string(), "-C", src.string(), "."});
  return read_file(tar).value_or("");
}

TEST(ArchiveInstall, ArchivesOfTheTarToolUnpackWithModesLinksAndLongNamesAndEveryByteIsWitnessed) {
  for (const std::string format : {"gnu", "pax", "ustar"}) {
    SCOPED_TRACE(format);
    TempDir work;
    const std::string bytes = archived_tree(work.path(), format) + "trailing bytes are signed too";
    fs::path out = work.path() / "out";
    fs::create_directory(out);
    RecordingWitness witness;
    unpack(*archive_of(bytes), out, &witness);

    EXPECT_EQ(read_file(out / "bin/tolk"), "#!/bin/sh\necho tolk\n");
    EXPECT_EQ(mode_of(out / "bin/tolk"), 0755u);
    EXPECT_EQ(read_file(out / "share/empty.txt"), "");
    EXPECT_EQ(read_file(out / ("share/" + std::string(60, 'd') + "/" + std::string(60, 'e') + "/notes.txt")), "deep");
    EXPECT_TRUE(fs::is_directory(out / "share/cache"));
    EXPECT_EQ(fs::read_symlink(out / "share/tolk-link"), "../bin/tolk");
    EXPECT_TRUE(witness.seen == bytes);  // the whole file, in order, whatever the reader needed
    EXPECT_EQ(witness.finished, 1);
  }
}

TEST(ArchiveInstall, LinksThatStayInsideAndRootEntriesAreAcceptedAndSetIdBitsDropped) {
  TempDir out;
  unpack(*archive_of(TarWriter()
                         .dir("./")
                         .dir("bin")
                         .file("bin/tolk", "x", 04755)
                         .symlink("current", "bin/tolk")
                         .symlink("bin/self", "../bin/./tolk")
                         .symlink("share/up", "..")
                         .bytes()),
         out.path());
  EXPECT_EQ(mode_of(out.path() / "bin/tolk"), 0755u);
  EXPECT_EQ(fs::read_symlink(out.path() / "share/up"), "..");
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
  replace_directory(*archive_of(TarWriter().marker().dir("bin").file("bin/tolk", "new", 0755).bytes()), target());
  EXPECT_EQ(read_file(target() / "bin/tolk"), "new");
  EXPECT_FALSE(fs::exists(target() / "old-only.txt"));
  EXPECT_EQ(siblings(), std::vector<std::string>{"Tolk"});  // nothing left beside it
}

TEST_F(ReplaceDirectory, AMissingInstallationIsCreated) {
  replace_directory(*archive_of(TarWriter().marker().file("bin/tolk", "new").bytes()), target());
  EXPECT_EQ(read_file(target() / "bin/tolk"), "new");
}

TEST_F(ReplaceDirectory, HostileOrMalformedArchivesAreRefusedAndLeaveNothingBehind) {
  std::string good = TarWriter().marker().file("a.txt", "a").bytes();
  std::string bad_checksum = good;
  bad_checksum[600] ^= 1;  // inside the second header
  std::string truncated = TarWriter().marker().file("a.txt", std::string(2000, 'a')).bytes().substr(0, 1500);
  // A pax record names the entry: the hostile name hides there, not in the header.
  std::string pax_escape = TarWriter().marker().entry("pax", 'x', "16 path=../evil\n", "").file("harmless", "x").bytes();

  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"absolute path", TarWriter().marker().file("/etc/passwd", "x").bytes(), "absolute path /etc/passwd"},
      {"dot-dot", TarWriter().marker().file("../outside", "x").bytes(), "path with \"..\": ../outside"},
      {"dot-dot inside", TarWriter().marker().file("a/../../outside", "x").bytes(), "path with \"..\": a/../../outside"},
      {"dot-dot folder", TarWriter().dir("a/..").bytes(), "path with \"..\": a/.."},
      {"dot-dot in a pax record", pax_escape, "path with \"..\": ../evil"},
      {"link to an absolute path", TarWriter().marker().symlink("bin/sh", "/bin/sh").bytes(),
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
      {"hard link", TarWriter().file("a", "1").entry("h", '1', "", "a").bytes(), "hard link h is not supported"},
      {"fifo", TarWriter().entry("f", '6', "", "").bytes(), "entry f is not a file, folder or link"},
      {"character device", TarWriter().entry("d", '3', "", "").bytes(), "entry d is not a file, folder or link"},
      {"block device", TarWriter().entry("b", '4', "", "").bytes(), "entry b is not a file, folder or link"},
      {"bad checksum", bad_checksum, "Damaged tar archive"},
      {"truncated", truncated, "Truncated tar archive"},
      {"empty", std::string(1024, '\0'), "archive is empty"},
      {"nothing", "", "archive is empty"},
      {"not an installation", TarWriter().file("bin/tolk", "x").bytes(),
       "it holds no .tolk-install, so it is not an installation of the application"},
  };
  write_file(target() / "bin/tolk", "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string msg = error_of([&] { replace_directory(*archive_of(c.archive), target()); });
    EXPECT_EQ(msg.rfind(std::string("update archive rejected: ") + c.error, 0), 0u) << msg;
    EXPECT_EQ(read_file(target() / "bin/tolk"), "old");
    EXPECT_EQ(siblings(), std::vector<std::string>{"Tolk"});
  }
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "evil"));
  EXPECT_FALSE(fs::exists(dir_.path() / "outside"));
}

TEST_F(ReplaceDirectory, NothingIsSwappedInUnlessTheWitnessAgreesAfterTheLastByte) {
  write_file(target() / "bin/tolk", "old");
  const std::string bytes = TarWriter().marker().file("bin/tolk", "new").bytes() + "appended";
  RecordingWitness refusing;
  refusing.refuse = true;
  EXPECT_EQ(error_of([&] { replace_directory(*archive_of(bytes), target(), &refusing); }),
            "signature verification failed: the file does not match its signature");
  EXPECT_TRUE(refusing.seen == bytes);
  EXPECT_EQ(read_file(target() / "bin/tolk"), "old");
  EXPECT_EQ(siblings(), std::vector<std::string>{"Tolk"});

  // Refused while writing: a file where a folder has to go.
  EXPECT_NE(error_of([&] {
              replace_directory(*archive_of(TarWriter().marker().file("a", "x").file("a/b", "y").bytes()), target());
            }),
            "<no error>");
  EXPECT_EQ(read_file(target() / "bin/tolk"), "old");
  EXPECT_EQ(siblings(), std::vector<std::string>{"Tolk"});
}

TEST(ArchiveFile, AppendsAndReadsBackAtAnyOffsetWithoutAName) {
  TempDir dir;
  auto file = ArchiveFile::create(dir.path());
  file->append("hello ");
  file->append("world");
  EXPECT_EQ(file->size(), 11u);
  char buf[16] = {};
  EXPECT_EQ(file->read_at(6, buf, sizeof buf), 5u);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing anyone else could open
  EXPECT_THROW(ArchiveFile::create(dir.path() / "missing"), Error);
}

}  // namespace
}  // namespace tolk::app::archive_install
