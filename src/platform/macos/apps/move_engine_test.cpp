// The safe move engine on real files: /tmp (the temporary HOME) and /dev/shm are two file
// systems, so moves between them take the copied and verified road.
#include "platform/macos/apps/move_engine.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/error.hpp"
#include "platform/macos/apps/move_test_fixture.hpp"

namespace tolk::platform::macos::apps {
namespace {

namespace fs = std::filesystem;
using namespace safe_move;

std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// A process id that no longer runs.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(MoveTextTest, BytesAndPathsAsText) {
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 bytes"},           {1, "1 bytes"},          {1023, "1023 bytes"},
      {1024, "1.0 KB"},         {1280, "1.2 KB"},        {1'048'575, "1024.0 KB"},
      {1'048'576, "1.0 MB"},    {1'073'741'824, "1.0 GB"}, {2ull << 40, "2048.0 GB"}};
  for (const auto& [n, text] : bytes) {
    SCOPED_TRACE(n);
    EXPECT_EQ(human_bytes(n), text);
  }
  const std::pair<std::uint64_t, std::uint64_t> margins[] = {
      {0, 1'048'576},
      {100ull << 20, 105ull << 20},
      {10ull << 30, (10ull << 30) + (256ull << 20)},
      {UINT64_MAX - 5, UINT64_MAX}};
  for (const auto& [n, needed] : margins) {
    SCOPED_TRACE(n);
    EXPECT_EQ(space_needed(n), needed);
  }
  struct Row {
    const char* path;
    std::optional<std::string> last;
    const char* parent;
  };
  const Row rows[] = {{"/a/Docs", "Docs", "/a"},  {"/a/Docs/", "Docs", "/a"}, {"/a/Docs/.", "Docs", "/a"},
                      {"Docs", "Docs", "."},      {"/Docs", "Docs", "/"},     {"/a/..", std::nullopt, "/a"},
                      {"/", std::nullopt, "."},   {"", std::nullopt, "."},    {"a//b//", "b", "a"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(last_component(r.path), r.last);
    EXPECT_EQ(parent_or_dot(r.path), r.parent);
  }
}

class MoveEngineTest : public MoveFixture {
 protected:
  // home/Docs: a.txt, sub/b.bin, sub/empty/, link -> a.txt
  fs::path make_docs() {
    const fs::path docs = home() / "Docs";
    testing::write_file(docs / "a.txt", "alpha");
    testing::write_file(docs / "sub" / "b.bin", std::string(70'000, 'b'));
    fs::create_directories(docs / "sub" / "empty");
    fs::create_symlink("a.txt", docs / "link");
    return docs;
  }
};

TEST_F(MoveEngineTest, MeasureCountsEntriesAndBytesWithoutFollowingLinks) {
  const fs::path docs = make_docs();
  fs::create_symlink("/usr", docs / "far");
  track_fixture();
  const Measurement single = measure((docs / "a.txt").string());
  EXPECT_EQ(single.entries, 1u);
  EXPECT_EQ(single.bytes, 5u);
  const Measurement tree = measure(docs.string());
  EXPECT_EQ(tree.entries, 7u);
  EXPECT_EQ(tree.bytes, 70'005u);
  // The same names, types and sizes made in another order give the same fingerprint.
  const fs::path again = root() / "again";
  fs::create_directories(again);
  fs::create_symlink("x", again / "far");
  testing::write_file(again / "sub" / "b.bin", std::string(70'000, 'c'));
  fs::create_directories(again / "sub" / "empty");
  fs::create_symlink("y", again / "link");
  testing::write_file(again / "a.txt", "omega");
  EXPECT_EQ(measure(again.string()), tree);
  testing::write_file(again / "a.txt", "omega!");
  EXPECT_NE(measure(again.string()).fingerprint, tree.fingerprint);
}

TEST_F(MoveEngineTest, EveryRefusalComesBeforeAnythingIsTouched) {
  const fs::path docs = make_docs();
  fs::create_directories(home() / "Archive");
  fs::create_directories(home() / "Backups" / "Docs");
  testing::write_file(home() / "file.txt", "f");
  fs::create_symlink("missing", home() / "dangling");
  fs::create_symlink(docs / "sub", home() / "alias");
  // A file that claims a terabyte and holds nothing: no volume here has room for its copy.
  // (Outside the tracked tree: the check would read the terabyte.)
  const fs::path sparse = root() / "sparse.img";
  testing::write_file(sparse, "");
  fs::resize_file(sparse, 1ull << 40);
  track_fixture();

  const std::string h = home().string();
  struct Row {
    std::string source, destination, starts, ends;
  };
  const Row rows[] = {
      {h + "/nope", h + "/Archive", "source '" + h + "/nope' does not exist: ", ""},
      {"", h + "/Archive", "source '' does not exist: ", ""},
      {docs.string(), h + "/Backups/Docs",
       "'" + h + "/Backups/Docs' already exists \u2014 refusing to put 'Docs' inside it", ""},
      {docs.string(), h + "/file.txt", "'" + h + "/file.txt' already exists \u2014 refusing to overwrite it", ""},
      {docs.string(), h + "/dangling", "'" + h + "/dangling' already exists \u2014 refusing to overwrite it", ""},
      {docs.string(), h + "/missing/Docs",
       "destination folder '" + h + "/missing' does not exist \u2014 create it first, then move", ""},
      {docs.string(), docs.string() + "/sub",
       "'" + docs.string() + "/sub/Docs' lies inside '" + docs.string() +
           "' \u2014 a folder is never moved or copied into itself", ""},
      {docs.string() + "/", docs.string() + "/sub/Docs2", "'" + docs.string() + "/sub/Docs2' lies inside", ""},
      {docs.string(), h + "/alias", "'" + h + "/alias/Docs' lies inside '" + docs.string() + "'", ""},
      {docs.string(), docs.string(), "'" + docs.string() + "' already exists \u2014 refusing to put 'Docs' inside it",
       ""},
      {"/dev/shm", h + "/Archive",
       "'/dev/shm' is a mounted volume, not a folder on one \u2014 move its contents instead", ""},
      {sparse.string(), shm_.string(), "'" + shm_.string() + "' has ", "free, and the move needs 1024.2 GB \u2014 free up space first"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.source + " -> " + r.destination);
    const std::string text = refusal([&] { (void)plan(r.source, r.destination); });
    EXPECT_TRUE(text.starts_with(r.starts)) << text;
    EXPECT_TRUE(text.ends_with(r.ends)) << text;
  }
  // Putting an item back never nests it into a folder that now stands at its old path.
  EXPECT_EQ(refusal([&] { (void)plan((home() / "file.txt").string(), (home() / "Archive").string(), {true}); }),
            "'" + h + "/Archive' is now a different folder, so '" + h +
                "/file.txt' was not put back inside it \u2014 move or rename that folder first, then put the item back");
  EXPECT_TRUE(staging_left(home()).empty());
}

TEST_F(MoveEngineTest, WithinOneVolumeAMoveIsOneRename) {
  const fs::path docs = make_docs();
  fs::create_directories(home() / "Archive");
  track_fixture();
  struct stat before {};
  ASSERT_EQ(::lstat(docs.c_str(), &before), 0);
  const Plan p = plan(docs.string(), (home() / "Archive").string());
  EXPECT_EQ(p.target, (home() / "Archive" / "Docs").string());
  EXPECT_FALSE(p.cross_volume);
  EXPECT_EQ(p.entries, 6u);
  execute_move(p);
  nothing_lost_.add_undo({{"source", p.target}, {"destination", docs.string()}});
  struct stat after {};
  ASSERT_EQ(::lstat(p.target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(exists(docs));
}

TEST_F(MoveEngineTest, AcrossVolumesTheOriginalGoesOnlyOnceTheCopyIsProven) {
  const fs::path docs = make_docs();
  testing::write_file(home() / "note.txt", "one file");
  track_fixture();
  for (const fs::path& source : {docs, home() / "note.txt"}) {
    SCOPED_TRACE(source);
    const Plan p = plan(source.string(), shm_.string());
    EXPECT_TRUE(p.cross_volume);
    execute_move(p);
    nothing_lost_.add_undo({{"source", p.target}, {"destination", source.string()}});
    EXPECT_FALSE(exists(source));
    EXPECT_TRUE(exists(p.target));
  }
  EXPECT_EQ(fs::read_symlink(shm_ / "Docs" / "link"), "a.txt");
  EXPECT_TRUE(fs::is_directory(shm_ / "Docs" / "sub" / "empty"));
  EXPECT_TRUE(staging_left(shm_).empty());
  EXPECT_TRUE(nothing_lost_.lost().empty());
  // And the road back, which a plain rename cannot take.
  for (const char* name : {"Docs", "note.txt"}) execute_move(plan((shm_ / name).string(), home().string()));
  EXPECT_TRUE(staging_left(home()).empty());
}

TEST_F(MoveEngineTest, ACopyLeavesTheOriginalAndTakesTheSameRoadOnOneVolume) {
  const fs::path docs = make_docs();
  fs::create_directories(home() / "Archive");
  track_fixture();
  for (const fs::path& to : {shm_, home() / "Archive"}) {
    SCOPED_TRACE(to);
    const Plan p = plan(docs.string(), to.string());
    execute_copy(p);
    EXPECT_EQ(read(to / "Docs" / "sub" / "b.bin"), std::string(70'000, 'b'));
    EXPECT_EQ(measure(p.target), measure(docs.string()));
    EXPECT_TRUE(staging_left(to).empty());
  }
}

// A copy needs its room, with the margin, on its own volume as on another; a move within one
// volume is a rename and needs none. Tried on a small memory disk mounted for the test.
TEST_F(MoveEngineTest, ACopyNeedsItsRoomOnItsOwnVolumeToo) {
  const fs::path small = root() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755") != 0) {
    GTEST_SKIP() << "cannot mount a 4 MiB tmpfs here (" << std::strerror(errno)
                 << "), so a copy on a small volume is not tried";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  testing::write_file(small / "big.bin", std::string(2u << 20, 'b'));
  testing::write_file(small / "note.txt", "a note");
  fs::create_directories(small / "sub");
  struct Row {
    std::string source, destination;
    bool copy;
    std::string ends;  // the refusal's end; empty: it is planned
  };
  const Row rows[] = {
      {(small / "big.bin").string(), (small / "big2.bin").string(), true,
       ", and the copy needs 3.0 MB \u2014 free up space first"},
      {(small / "note.txt").string(), (small / "note2.txt").string(), true, ""},
      {(small / "big.bin").string(), (small / "sub").string(), false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.destination);
    PlanOptions options;
    options.copy = r.copy;
    const std::string text = refusal([&] {
      const Plan p = plan(r.source, r.destination, options);
      r.copy ? execute_copy(p) : execute_move(p);
    });
    if (r.ends.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(text.starts_with("'" + small.string() + "' has ")) << text;
      EXPECT_TRUE(text.ends_with(r.ends)) << text;
    }
  }
  EXPECT_FALSE(exists(small / "big2.bin"));
  EXPECT_EQ(read(small / "note2.txt"), "a note");
  EXPECT_EQ(fs::file_size(small / "sub" / "big.bin"), 2u << 20);
  EXPECT_TRUE(staging_left(small).empty());
}

// What a copier or another writer does while the copy is made, and what the move says.
TEST_F(MoveEngineTest, AnythingChangedDuringTheCopyKeepsTheOriginalWhole) {
  struct Row {
    std::string name, before, after, expected;
    bool content_changed;
  };
  const std::string a = "\"$src/a.txt\"";
  const Row rows[] = {
      // The same length, and the old modification time put back: only the content tells.
      {"changed at the same length", "",
       "touch -r " + a + " \"$src.stamp\"; printf OMEGA | dd of=" + a +
           " conv=notrunc status=none; touch -r \"$src.stamp\" " + a + "; rm \"$src.stamp\"",
       "' changed while it was being copied, so the copy was discarded and the original is untouched \u2014 what "
       "differed: 'a.txt' has different content than its copy",
       true},
      {"added during the copy", "", "printf new > \"$src/sub/new.txt\"",
       "' changed while it was being copied, so the copy was discarded and the original is untouched \u2014 what "
       "differed: 'sub' had entries added or removed; 'sub/new.txt' was added",
       false},
      {"changed before it was read", "printf OMEGA | dd of=" + a + " conv=notrunc status=none", "",
       "what differed: 'a.txt' was modified", true},
      {"a copier that drops a file", "", "rm \"$dst/sub/b.bin\"",
       "the copy does not match the original (3 items / 5 bytes vs 4 items / 68.4 KB), so nothing was moved and "
       "the original is untouched",
       false},
      {"a copier that fails", "", "echo 'first' >&2; echo 'disk full' >&2; exit 1",
       "' failed, so nothing was moved and the original is untouched: first / disk full", false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path docs = home() / ("row" + std::to_string(n++)) / "Docs";
    testing::write_file(docs / "a.txt", "alpha");
    testing::write_file(docs / "sub" / "b.bin", std::string(70'000, 'b'));
    // Old times, so that a write now shows however coarse the file system's clock.
    for (const fs::path& p : {docs / "a.txt", docs / "sub"}) {
      const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }
    nothing_lost_.track(docs.parent_path());
    use_copier(r.before, r.after);
    const Plan p = plan(docs.string(), shm_.string());
    const std::string text = refusal([&] { execute_move(p); });
    EXPECT_NE(text.find(r.expected), std::string::npos) << text;
    EXPECT_FALSE(exists(shm_ / "Docs"));
    EXPECT_TRUE(staging_left(shm_).empty());
    // The original stays whole, with what was written during the copy.
    EXPECT_EQ(read(docs / "a.txt"), r.content_changed ? "OMEGA" : "alpha");
    EXPECT_EQ(read(docs / "sub" / "b.bin"), std::string(70'000, 'b'));
    if (r.content_changed) testing::write_file(docs / "a.txt", "alpha");
    EXPECT_TRUE(nothing_lost_.lost().empty()) << ::testing::PrintToString(nothing_lost_.lost());
  }
}

TEST_F(MoveEngineTest, ACopierPastItsDeadlineIsStoppedAndItsCopyRemoved) {
  testing::write_file(home() / "note.txt", "note");
  track_fixture();
  use_copier("", "exec sleep 600");
  CopyLimits limits;
  limits.base = std::chrono::milliseconds(50);
  limits.per_gib = {};
  const Plan p = plan((home() / "note.txt").string(), shm_.string());
  EXPECT_EQ(refusal([&] { execute_move(p, limits); }),
            "copy of '" + (home() / "note.txt").string() +
                "' failed, so nothing was moved and the original is untouched: ditto did not finish in time and was "
                "stopped");
  EXPECT_TRUE(staging_left(shm_).empty());
  EXPECT_FALSE(exists(shm_ / "note.txt"));
}

TEST_F(MoveEngineTest, AnOriginalReplacedDuringTheCopyIsLeftAlone) {
  const fs::path docs = make_docs();
  track_fixture();
  use_copier("", "mv \"$src\" \"$src.old\" && cp -a \"$src.old\" \"$src\"");
  const Plan p = plan(docs.string(), shm_.string());
  EXPECT_EQ(refusal([&] { execute_move(p); }),
            "'" + docs.string() + "' changed while it was being copied, so the original was left alone \u2014 the copy is at '" +
                p.target + "' and the two must be reconciled by hand");
  EXPECT_EQ(read(shm_ / "Docs" / "a.txt"), "alpha");
  EXPECT_EQ(read(docs / "a.txt"), "alpha");
  EXPECT_TRUE(exists(home() / "Docs.old" / "a.txt"));
}

TEST_F(MoveEngineTest, TheNextCopySweepsOnlyStagingFoldersOfEndedProcesses) {
  testing::write_file(home() / "note.txt", "note");
  const std::string dead = std::to_string(ended_pid());
  const std::string own = std::to_string(::getpid());
  const std::string prefix(kStagingPrefix);
  struct Row {
    std::string name;
    bool dir;
    bool other_owner;
    bool swept;
  };
  std::vector<Row> rows = {{prefix + dead + "-0", true, false, true},
                           {prefix + "+" + dead, true, false, true},
                           {prefix + own + "-0", true, false, false},
                           {prefix + dead + "-1", false, false, false},
                           {prefix + "abc-0", true, false, false},
                           {prefix + "-5", true, false, false}};
  if (::geteuid() == 0) rows.push_back({prefix + dead + "-2", true, true, false});
  for (const Row& r : rows) {
    const fs::path p = shm_ / r.name;
    if (r.dir) {
      testing::write_file(p / "partial", "left over");
      if (r.other_owner) {
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
      }
    } else {
      testing::write_file(p, "a file");
    }
  }
  nothing_lost_.track(home());  // what the sweep may remove was never the user's
  const Plan p = plan((home() / "note.txt").string(), shm_.string());
  execute_copy(p);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(exists(shm_ / r.name), !r.swept);
  }
}

TEST_F(MoveEngineTest, SixtyFourTakenStagingNamesEndTheCopy) {
  testing::write_file(home() / "note.txt", "note");
  for (int n = 0; n < 64; ++n)
    fs::create_directories(shm_ / (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" + std::to_string(n)));
  track_fixture();
  const Plan p = plan((home() / "note.txt").string(), shm_.string());
  EXPECT_EQ(refusal([&] { execute_move(p); }), "could not reserve a staging folder in '" + shm_.string() + "'");
  EXPECT_FALSE(exists(shm_ / "note.txt"));
}

TEST_F(MoveEngineTest, RenamingNeverReplacesWhatIsThere) {
  testing::write_file(home() / "a", "a");
  testing::write_file(home() / "b", "b");
  track_fixture();
  const std::string a = (home() / "a").string(), b = (home() / "b").string(), c = (home() / "c").string();
  EXPECT_EQ(rename_no_clobber(a, b), std::errc::file_exists);
  EXPECT_EQ(rename_no_clobber_fallback(a, b), std::errc::file_exists);
  EXPECT_EQ(read(b), "b");
  EXPECT_FALSE(rename_no_clobber_fallback(a, c));
  nothing_lost_.add_undo({{"source", c}, {"destination", a}});
  EXPECT_EQ(read(c), "a");
  EXPECT_EQ(rename_no_clobber(std::string("x\0y", 3), c), std::errc::invalid_argument);
}

TEST_F(MoveEngineTest, RemovingATreeNeverFollowsALinkOrLeavesItsVolume) {
  testing::write_file(home() / "keep.txt", "keep");
  track_fixture();
  const fs::path doomed = root() / "doomed";
  testing::write_file(doomed / "x" / "y.txt", "y");
  fs::create_symlink(home(), doomed / "x" / "home");
  struct stat st {};
  ASSERT_EQ(::lstat(doomed.c_str(), &st), 0);
  EXPECT_EQ(refusal([&] { remove_tree_on_one_device(doomed.string(), static_cast<std::int64_t>(st.st_dev) + 1); }),
            "'" + doomed.string() + "' is no longer on the volume it was measured on \u2014 not deleting it");
  EXPECT_TRUE(exists(doomed / "x" / "y.txt"));
  remove_tree_on_one_device(doomed.string(), static_cast<std::int64_t>(st.st_dev));
  EXPECT_FALSE(exists(doomed));
  remove_tree_on_one_device(doomed.string(), 0);  // already gone: nothing to do
}

// The last guard of a move: the original's entries are deleted only while they are as planned.
// (What matches the plan may go: a real move has its verified copy by then.)
TEST_F(MoveEngineTest, TheOriginalIsDeletedOnlyWhereItIsAsPlanned) {
  struct Row {
    const char* name;
    const char* file;
    std::string error;
  };
  const Row rows[] = {
      {"a file grew", "sub/b.bin", "/sub/b.bin' changed after the copy was made \u2014 not deleting it"},
      {"a file appeared", "sub/late.txt", "/sub/late.txt' appeared after the copy was made \u2014 not deleting it"},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path docs = root() / ("doomed" + std::to_string(n++));
    testing::write_file(docs / "sub" / "b.bin", "bytes");
    testing::write_file(docs / "sub" / "c.bin", "more bytes");
    const Plan p = plan(docs.string(), shm_.string());
    // The folder keeps its planned time, so only the entry itself can tell.
    struct stat sub {};
    ASSERT_EQ(::lstat((docs / "sub").c_str(), &sub), 0);
    testing::write_file(docs / r.file, "written after the copy");
    const struct timespec times[2] = {sub.st_atim, sub.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (docs / "sub").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const std::string text = refusal([&] { remove_planned_source(p); });
    EXPECT_TRUE(text.ends_with(r.error)) << text;
    EXPECT_EQ(read(docs / r.file), "written after the copy");
  }
}

}  // namespace
}  // namespace tolk::platform::macos::apps
