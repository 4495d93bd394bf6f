// What an interrupted run leaves behind, made for real: child processes killed with SIGKILL in
// the middle of a copy, of a move's removal of its source and between a Trash note and its
// move, and leftovers laid out by hand. Start-up's recovery must name each one with where its
// items are, clean up only what is safe, tell it once, and lose nothing.
#include "app/start_recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/fs.hpp"
#include "core/sys_paths.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "platform/macos/apps/move_engine.hpp"
#include "platform/macos/apps/staging.hpp"
#include "platform/macos/apps/trash.hpp"
#include "platform/macos/uninstall/undo_record.hpp"
#include "tests/support/nothing_lost.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app::start_recovery {
namespace {

namespace fs = std::filesystem;
namespace safe_move = platform::macos::safe_move;
using ::testing::HasSubstr;

// symlink_status looks at the link itself, so a symbolic link whose target is gone still counts as
// present.
bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Each line gets its own newline, so a substring check on the result can match in any line but not
// across two of them.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A process id that no process has now.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or flushing the output buffers it
  // inherited from the test process; a plain exit could print buffered test output twice.
  if (pid == 0) ::_exit(0);
  // The wait is what frees the id: until it is reaped, an ended child remains a zombie and its id
  // still belongs to a process.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Holds what the tests share: a home, a data folder and a Trash under the temporary root, and a
// second folder in /dev/shm. A test lays out or provokes leftovers, calls recover_now() once for
// each start it wants to play through, and looks at the notices, the disk and the journal. What
// passes from one start to the next is what is on disk, since the journal is opened afresh each
// time.
class StartRecoveryTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir());
    fs::create_directories(home());
    // /dev/shm is normally a memory file system of its own, so a move from home to here cannot be
    // a plain rename. It has to copy first and then delete the source, and that gives a test a
    // moment to kill it between the two.
    std::string shm = "/dev/shm/tolk-recovery-XXXXXX";
    // mkdtemp writes the random suffix over the X's in this same string, so shm_ may take its
    // value only afterwards.
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    shm_ = shm;
    sys_paths::set("ditto", std::string(TOLK_SOURCE_DIR) + "/standin/macos/ditto");
  }
  void TearDown() override {
    // Checked before shm_ is deleted below: track() covers that folder too, and a file moved there
    // must still be found when the check runs.
    const auto lost = nothing_lost_.lost();
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
    // With an error code a failed removal is ignored; the other overload would throw out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(shm_, ec);
  }

  std::string db_path() const { return (data_dir() / "journal.db").string(); }
  fs::path trash_dir() const { return root() / "xdg/Trash"; }
  // The default age of zero makes a note old enough the moment it is written. Tests of a young
  // note pass 3600 seconds, far more than a test run takes, so none has to wait or change file
  // times.
  Setting setting(std::chrono::seconds note_min_age = std::chrono::seconds(0)) const {
    return Setting{home().string(), {trash_dir().string()}, note_min_age, data_dir().string()};
  }
  // What the record of told notices holds: its entries' paths.
  std::vector<std::string> told_paths() const {
    std::vector<std::string> out;
    const auto text = read_file(data_dir() / kSeenFileName);
    // A missing record reads as an empty list, so callers cannot tell "never written" from
    // "nothing told". A record that is there but malformed makes parse() or at() throw, which
    // fails the test.
    if (!text) return out;
    const json record = json::parse(*text);
    for (const json& e : record.at("reported")) out.push_back(e.at("path").get<std::string>());
    return out;
  }
  // Table tests run several cases inside one fixture, so each case begins by emptying these
  // folders. The data folder holds both the journal and the record of told notices, so neither
  // carries over into the next case. Folders elsewhere, such as shm_ or another one under root(),
  // are left as they are.
  void reset_folders() {
    std::error_code ec;
    for (const fs::path& p : {home(), trash_dir(), data_dir()}) {
      fs::remove_all(p, ec);
      fs::create_directories(p);
    }
  }
  // Writes the row a tool call leaves before it starts its work, and nothing more. As no one
  // finishes it, the row stays "planned", just as after a kill. The handle goes out of scope on
  // return, before recover_now() opens the same file.
  static void plan(const std::string& db_file, const std::string& tool, const json& input) {
    journal::Db db = journal::init_db(db_file);
    (void)journal::record_planned_change(db, "s1", tool, "Planned: " + input.dump(), input);
  }
  // One call is one start of the program. Two calls in a row show what the second start makes of
  // the marks and records the first one left.
  std::vector<Notice> recover_now(const Setting& s) {
    journal::Db db = journal::init_db(db_path());
    return recover(db, s);
  }
  // Call this once the test's files are written and before anything is moved or killed, so that
  // the check in TearDown has the starting state to compare with.
  void track() {
    nothing_lost_.track(home());
    nothing_lost_.track(shm_);
    nothing_lost_.watch_trash(trash_dir());
  }

  // Runs `work` in a child process that must end by SIGKILL; `watch` runs in this process
  // while the child works and may kill it itself.
  void run_killed(const std::function<void()>& work, const std::function<void(pid_t)>& watch = nullptr) {
    // SIGKILL cannot be caught, so the child runs no destructors and no clean-up code, and the
    // disk stays exactly as it was at that moment. The child has its own copy of memory: settings
    // made before the fork reach it, and what it sets itself does not come back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // An exception must not leave this block: it would unwind into the test runner, and the
      // child would carry on as a second copy of the test program.
      try {
        work();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(0);
    }
    // The child is reaped after watch returns, so its id cannot pass to another process while
    // watch may still send it a signal.
    if (watch) watch(child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that returns or throws fails here, because the state under test was then never
    // produced. The message prints the raw wait status: on Linux an exit code of 2, the one for an
    // exception, shows as 512.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
  }

  // The pointers point into the caller's vector, so keep the result of recover_now() in a variable
  // that outlives them; a temporary would leave them dangling.
  std::vector<const Notice*> of_kind(const std::vector<Notice>& notices, std::string_view kind) {
    std::vector<const Notice*> out;
    for (const Notice& n : notices)
      if (n.kind == kind) out.push_back(&n);
    return out;
  }

  sys_paths::Scoped paths_;
  fs::path shm_;
  // For tests with a single scenario, checked in TearDown. Table tests that need the check make
  // their own object for each case, because reset_folders() deletes the previous case's files on
  // purpose and this one would count them as lost.
  testing::NothingLost nothing_lost_;
};

// ---- Leftovers laid out by hand, one kind at a time.

TEST_F(StartRecoveryTest, EachLeftoverIsNamedWithWhereItIsAndCleanedOnlyWhereSafe) {
  // lay_out runs when the case's turn comes, after the folders are emptied. The texts in said are
  // looked for as parts of the joined lines, so a line may say more. after looks at the disk and
  // the records between the first and the second start.
  struct Case {
    std::string name;
    std::function<void()> lay_out;
    Setting setting;
    std::string kind;
    bool cleaned;
    std::vector<std::string> said;  // in the notice's lines
    std::function<void()> after;
  };
  // The hidden folder's name carries a process id. With the id of a process that has ended, the
  // folder can only be a leftover and not a copy still being made.
  const std::string dead = std::to_string(dead_pid());
  const fs::path staging = home() / "Archive" / (".tolk-move-" + dead + "-0");
  // The destination is the folder the item goes into, not its final path. For Documents going to
  // Archive, the hidden copy therefore lies at Archive/.tolk-move-<pid>-0/Documents.
  auto planned_move = [&](const fs::path& source, const fs::path& destination, const char* operation) {
    journal::Db db = journal::init_db(db_path());
    (void)journal::record_planned_change(
        db, "s1", "mac_move_file", "Planned: move",
        json{{"destination", destination.string()}, {"operation", operation}, {"source", source.string()}});
  };
  const std::vector<Case> cases = {
      {"a copy cut short while its original stays",
       [&] {
         // The copy holds "orig", the first half of "original". The whole text is still at its
         // place, so removing the copy loses nothing.
         testing::write_file(home() / "Documents/a.txt", "original");
         testing::write_file(staging / "Documents/a.txt", "orig");
         planned_move(home() / "Documents", home() / "Archive", "copy");
       },
       setting(),
       "interrupted_copy",
       true,
       {"Its unfinished copy '" + staging.string() + "' was removed; the original '" + (home() / "Documents").string() +
        "' is still at its place."},
       [&] { EXPECT_FALSE(present(staging)); }},
      {"a move cut short after its original went",
       [&] {
         // No Pictures folder is made in home, so the staged file is the last one left and
         // removing it would lose the user's data.
         testing::write_file(staging / "Pictures/p.jpg", "the only copy");
         planned_move(home() / "Pictures", home() / "Archive", "move");
       },
       setting(),
       "interrupted_copy",
       false,
       {"The original is no longer at '" + (home() / "Pictures").string() + "', so the copy at '" + staging.string() +
        "' was kept"},
       [&] {
         EXPECT_TRUE(present(staging / "Pictures/p.jpg"));
         // A kept copy is recorded by the path of its hidden folder, not of the item inside. That
         // entry keeps the second start below silent although the copy is still there.
         EXPECT_THAT(told_paths(), ::testing::ElementsAre(staging.string()));
       }},
      {"an old Trash note whose item never moved",
       [&] {
         testing::write_file(home() / "old.txt", "notes");
         testing::write_file(
             trash_dir() / "info/old.txt.trashinfo",
             "[Trash Info]\nPath=" + (home() / "old.txt").string() + "\nDeletionDate=2026-01-01T10:00:00\n");
         // The Trash has its files/ folder but no old.txt in it, which is what makes the note
         // stray.
         fs::create_directories(trash_dir() / "files");
       },
       setting(),
       "stray_trash_note",
       true,
       {"'" + (home() / "old.txt").string() + "' is still at its place.", "pointed at nothing and was removed"},
       [&] { EXPECT_FALSE(present(trash_dir() / "info/old.txt.trashinfo")); }},
      {"a Trash note too young to be sure of",
       [&] {
         // Neither the item nor anything in files/ is laid out, so the notice can only say where
         // the item is not. The note is seconds old against a limit of an hour and has to stay.
         testing::write_file(
             trash_dir() / "info/gone.txt.trashinfo",
             "[Trash Info]\nPath=" + (home() / "gone.txt").string() + "\nDeletionDate=2026-01-01T10:00:00\n");
       },
       setting(std::chrono::seconds(3600)),
       "stray_trash_note",
       false,
       {"'" + (home() / "gone.txt").string() + "' is not at its place, and not in the Trash."},
       [&] { EXPECT_TRUE(present(trash_dir() / "info/gone.txt.trashinfo")); }},
      {"an uninstall that died after one of its moves",
       [&] {
         testing::write_file(home() / "Applications/Acme.app/Contents/Info.plist", "<plist/>");
         // The item and its note are both there, so this is a finished Trash move and not a stray
         // note. The Path line is the link from the name in the Trash back to the original place.
         testing::write_file(trash_dir() / "files/com.acme.plist", "<plist>agent</plist>");
         testing::write_file(trash_dir() / "info/com.acme.plist.trashinfo",
                             "[Trash Info]\nPath=" + (home() / "Library/LaunchAgents/com.acme.plist").string() +
                                 "\nDeletionDate=2026-01-01T10:00:00\n");
         // The results are empty although r2 has already moved: the run died before it could write
         // that down. Recovery has to find each item by looking: r1 at its place, r2 through its
         // note in the Trash, and r4 nowhere.
         const json record = {
             {"app", {{"name", "Acme"}}},
             {"planned",
              {{{"class", "app"}, {"id", "r1"}, {"path", (home() / "Applications/Acme.app").string()}},
               {{"class", "background"},
                {"id", "r2"},
                {"path", (home() / "Library/LaunchAgents/com.acme.plist").string()}},
               {{"class", "cache"}, {"id", "r4"}, {"path", (home() / "Library/Caches/com.acme").string()}}}},
             {"results", json::array()},
             {"run_id", "run-1"},
             {"state", "in_progress"}};
         ASSERT_FALSE(uninstall::undo::create(uninstall::undo::record_path(home().string(), "run-1"), record));
       },
       setting(),
       "unfinished_uninstall",
       false,
       {"'" + (home() / "Applications/Acme.app").string() + "' is still at its place.",
        "'" + (home() / "Library/LaunchAgents/com.acme.plist").string() + "' is in the Trash at '" +
            (trash_dir() / "files/com.acme.plist").string() + "'.",
        "'" + (home() / "Library/Caches/com.acme").string() +
            "' is no longer at its place, and Tolk could not find where it went."},
       [&] {
         const auto text = read_file(uninstall::undo::record_path(home().string(), "run-1"));
         ASSERT_TRUE(text);
         EXPECT_EQ(json::parse(*text)["state"], "interrupted");
         EXPECT_EQ(uninstall::undo::incomplete_runs(home().string()).size(), 1u);  // its staging is still kept
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_folders();
    c.lay_out();
    const auto notices = recover_now(c.setting);
    const auto found = of_kind(notices, c.kind);
    // One notice of this kind is required, but others may come with it: a planned copy or move is
    // also told as an "unfinished_change".
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(to_json(notices).dump(2));
    EXPECT_EQ(found[0]->cleaned, c.cleaned);
    const std::string where = joined(found[0]->where);
    for (const std::string& s : c.said) EXPECT_THAT(where, HasSubstr(s));
    c.after();
    // Told once: the next start finds nothing left to say about it.
    EXPECT_TRUE(recover_now(c.setting).empty());
    // An interrupted change stays in the change log, marked so.
    journal::Db db = journal::init_db(db_path());
    // The move and copy cases plan a journal row. For the others the list is empty and the loop
    // has nothing to check.
    for (const auto& e : journal::get_changes(db, "s1"))
      EXPECT_THAT(e.undo_note.value_or(""), HasSubstr("Interrupted"));
  }
}

// ---- Children killed with SIGKILL part-way through a change.

TEST_F(StartRecoveryTest, AKillDuringACopyLeavesAHiddenCopyThatStartUpRemoves) {
  // The sizes run from an empty f0 to 1900 bytes for f19, so the copy includes an empty file.
  for (int i = 0; i < 20; ++i)
    testing::write_file(home() / "Documents" / ("f" + std::to_string(i)), std::string(i * 100, 'd'));
  fs::create_directories(home() / "Backup");
  track();
  // The copier finishes its copy, then kills the process that asked for it.
  const fs::path copier = root() / "copier/ditto";
  // If the real copy fails, the script exits with its status and kills no one, and run_killed()
  // then reports that the child ended on its own. $PPID is the process that started the script, so
  // this works as long as the mover starts its copier directly, with no shell in between.
  testing::write_file(copier, "#!/bin/sh\n'" + std::string(TOLK_SOURCE_DIR) +
                                  "/standin/macos/ditto' \"$@\" || exit $?\nkill -KILL $PPID\n");
  fs::permissions(copier, fs::perms::owner_all);
  // Set before the fork, so the child inherits it.
  sys_paths::set("ditto", copier.string());

  run_killed([&] {
    journal::Db db = journal::init_db(db_path());
    const json input = {{"destination", (home() / "Backup").string()},
                        {"operation", "copy"},
                        {"source", (home() / "Documents").string()}};
    (void)journal::record_planned_change(db, "s1", "mac_move_file", "Planned: copy", input);
    safe_move::execute_copy(safe_move::plan((home() / "Documents").string(), (home() / "Backup").string()));
  });
  std::vector<std::string> left;
  // The hidden folder's name holds the child's process id and a number, so it is searched for by
  // its prefix.
  for (const auto& e : fs::directory_iterator(home() / "Backup"))
    if (e.path().filename().string().starts_with(safe_move::kStagingPrefix)) left.push_back(e.path().string());
  ASSERT_EQ(left.size(), 1u) << "the kill came before the copy was staged";

  const auto notices = recover_now(setting());
  ASSERT_EQ(of_kind(notices, "unfinished_change").size(), 1u);
  const auto copies = of_kind(notices, "interrupted_copy");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0]->cleaned);
  EXPECT_FALSE(present(left[0]));
  // Empty means that the copy never got its final name either: the kill came after the copying and
  // before that last step.
  EXPECT_TRUE(fs::is_empty(home() / "Backup"));
}

TEST_F(StartRecoveryTest, AKillWhileAMoveRemovesItsSourceLosesNothingAndIsNamed) {
  const fs::path source = home() / "Documents";
  // With 3000 files the removal takes long enough for the kill to land while part of the source is
  // still there.
  for (int i = 0; i < 3000; ++i) testing::write_file(source / ("n" + std::to_string(i)), "note " + std::to_string(i));
  track();
  const fs::path target = shm_ / "Documents";
  // This describes the move back, so the roles are swapped: "source" is where the item lies after
  // the move and "destination" is where it came from.
  nothing_lost_.add_undo({{"destination", source.string()}, {"source", target.string()}});

  // The watch is in place before the fork, so even the first removal is seen. IN_CLOEXEC keeps the
  // descriptor out of programs the child starts.
  const int watch_fd = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  // IN_DELETE on a folder reports entries removed directly from it. The notes lie flat in this
  // folder, so the first one deleted gives an event.
  ASSERT_GE(::inotify_add_watch(watch_fd, source.c_str(), IN_DELETE), 0);
  run_killed(
      [&] {
        journal::Db db = journal::init_db(db_path());
        const json input = {{"destination", shm_.string()}, {"operation", "move"}, {"source", source.string()}};
        (void)journal::record_planned_change(db, "s1", "mac_move_file", "Planned: move", input);
        safe_move::execute_move(safe_move::plan(source.string(), shm_.string()));
        // Finished before the kill landed: it waits for it.
        for (;;) ::pause();
      },
      [&](pid_t child) {
        // The first removal of the source is the moment to kill.
        pollfd fds[1] = {{watch_fd, POLLIN, 0}};
        // Waits at most two minutes. The kill follows whatever the outcome, since a child left
        // alive in pause() would make the wait in run_killed() hang; a timeout is reported after
        // it.
        const int ready = ::poll(fds, 1, 120'000);
        ::kill(child, SIGKILL);
        EXPECT_EQ(ready, 1) << "the move never began removing its source";
      });
  ::close(watch_fd);
  std::size_t still_there = 0;
  for (const auto& e : fs::directory_iterator(source)) (void)e, ++still_there;
  // Fewer than 3000 shows that the kill came after the removal had begun.
  EXPECT_LT(still_there, 3000u);
  // The copy already stands under its final name while the source is being removed. That is why no
  // "interrupted_copy" is expected below.
  EXPECT_TRUE(present(target / "n0"));

  const auto notices = recover_now(setting());
  const auto changes = of_kind(notices, "unfinished_change");
  ASSERT_EQ(changes.size(), 1u);
  const std::string where = joined(changes[0]->where);
  EXPECT_THAT(where, HasSubstr("'" + target.string() + "' holds the moved item"));
  // The advice to compare makes sense only while both places hold something. If the child got
  // through the whole source before it died, there is nothing to compare.
  if (still_there > 0) {
    EXPECT_THAT(where, HasSubstr("compare the two before removing either"));
  }
  EXPECT_TRUE(of_kind(notices, "interrupted_copy").empty());
}

TEST_F(StartRecoveryTest, AKillBeforeTheTrashMoveLeavesANoteThatStartUpRemoves) {
  testing::write_file(home() / "Downloads/big.iso", "image");
  track();
  run_killed([&] {
    journal::Db db = journal::init_db(db_path());
    (void)journal::record_planned_change(db, "s1", "mac_move_to_trash", "Planned: trash",
                                         json{{"paths", {(home() / "Downloads/big.iso").string()}}});
    // The hook runs once the note is written and before the item moves. It is set in the child, so
    // the test process never has it.
    platform::macos::apps::after_trash_note = [] { ::raise(SIGKILL); };
    (void)platform::macos::apps::trash().trash_item((home() / "Downloads/big.iso").string());
  });
  // Without the note the kill missed its moment and the rest would prove nothing.
  ASSERT_TRUE(present(trash_dir() / "info/big.iso.trashinfo"));
  EXPECT_FALSE(present(trash_dir() / "files/big.iso"));

  const auto notices = recover_now(setting());
  ASSERT_EQ(of_kind(notices, "unfinished_change").size(), 1u);
  const auto notes = of_kind(notices, "stray_trash_note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0]->cleaned);
  EXPECT_THAT(joined(notes[0]->where),
              HasSubstr("'" + (home() / "Downloads/big.iso").string() + "' is still at its place."));
  EXPECT_FALSE(present(trash_dir() / "info/big.iso.trashinfo"));
  EXPECT_TRUE(present(home() / "Downloads/big.iso"));
}

// ---- A batch of moves to the Trash, or set-asides, cut short.

// A move of 40 files to the Trash killed after 4 moved, as the mover leaves it: f1–f4 in the
// Trash with their notes, the fifth file's note created but never written, f5–f40 in place.
TEST_F(StartRecoveryTest, ABatchKilledPartWayNamesEveryItemAndItsEmptyNoteGoesOnce) {
  struct Case {
    std::string name;
    std::chrono::seconds note_min_age;
    bool note_gone_at_first_start;
  };
  const std::vector<Case> cases = {
      {"the note is old enough at the first start", std::chrono::seconds(0), true},
      {"the note is young: it goes at the second start", std::chrono::seconds(3600), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_folders();
    std::vector<std::string> paths;
    for (int i = 1; i <= 40; ++i) {
      // paths[i] is the file f(i+1): paths[0] is f1 and paths[4] is f5.
      paths.push_back((home() / "Downloads" / ("f" + std::to_string(i))).string());
      testing::write_file(paths.back(), "file " + std::to_string(i));
    }
    testing::NothingLost nothing_lost;
    nothing_lost.track(home());
    nothing_lost.watch_trash(trash_dir());
    plan(db_path(), "mac_move_to_trash", json{{"paths", paths}});
    // These go through the real Trash code, so their notes are the ones recovery meets in
    // practice.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(platform::macos::apps::trash().trash_item(paths[i]).moved);
    const fs::path empty_note = trash_dir() / "info/f5.trashinfo";
    testing::write_file(empty_note, "");

    const auto first = recover_now(setting(c.note_min_age));
    const auto changes = of_kind(first, "unfinished_change");
    ASSERT_EQ(changes.size(), 1u) << to_json(first).dump(2);
    std::vector<std::string> expected;
    // The lines must match exactly, in the order of the input. For i = 3, f4 is in the Trash; for
    // i = 4, f5 is still at its place, although a note bearing its name exists.
    for (int i = 0; i < 40; ++i) {
      const std::string name = "f" + std::to_string(i + 1);
      expected.push_back(i < 4 ? "'" + paths[i] + "' is in the Trash at '" + (trash_dir() / "files" / name).string() +
                                     "'."
                               : "'" + paths[i] + "' is still at its place.");
    }
    EXPECT_EQ(changes[0]->where, expected);
    const auto notes = of_kind(first, "stray_trash_note");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->cleaned, c.note_gone_at_first_start);
    // An empty note names no item, so the notice can give only the path of the note itself.
    EXPECT_THAT(joined(notes[0]->where), HasSubstr("'" + empty_note.string() + "' is empty"));
    EXPECT_EQ(present(empty_note), !c.note_gone_at_first_start);
    EXPECT_EQ(told_paths(),
              c.note_gone_at_first_start ? std::vector<std::string>{} : std::vector<std::string>{empty_note.string()});
    {
      journal::Db db = journal::init_db(db_path());
      const auto rows = journal::get_changes(db, "s1");
      ASSERT_EQ(rows.size(), 1u);
      // paths[3] is f4, the last file that moved: the journal keeps the places too, not just the
      // notice.
      EXPECT_THAT(rows[0].undo_note.value_or(""), HasSubstr("'" + paths[3] + "' is in the Trash at"));
    }

    // The second start tells nothing, and the note the first one kept is gone now.
    const auto second = recover_now(setting(c.note_min_age));
    EXPECT_TRUE(second.empty()) << to_json(second).dump(2);
    EXPECT_FALSE(present(empty_note));
    EXPECT_TRUE(told_paths().empty());
    EXPECT_TRUE(recover_now(setting(c.note_min_age)).empty());

    const auto lost = nothing_lost.lost();
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
  }
}

TEST_F(StartRecoveryTest, EachItemOfAnInterruptedBatchIsNamedWhereItIsNow) {
  const fs::path library = root() / "Library";
  // Points the Library folder into the temporary root, so the daemon's file below is not in the
  // machine's own. reset_folders() does not empty this folder.
  sys_paths::set("dir:library", library.string());
  struct Case {
    std::string name;
    std::string tool;
    // Lays the batch out as the killed call left it; gives its input and the lines expected.
    std::function<std::pair<json, std::vector<std::string>>(testing::NothingLost&)> lay_out;
  };
  // Moves the item for real and returns the line expected for it. It relies on an empty Trash,
  // where the item keeps its own name.
  auto in_trash = [&](const fs::path& p) {
    EXPECT_TRUE(platform::macos::apps::trash().trash_item(p.string()).moved);
    return "'" + p.string() + "' is in the Trash at '" + (trash_dir() / "files" / p.filename()).string() + "'.";
  };
  auto in_place = [](const fs::path& p) { return "'" + p.string() + "' is still at its place."; };
  auto nowhere = [](const fs::path& p) {
    return "'" + p.string() + "' is no longer at its place, and Tolk could not find where it went.";
  };
  // Does by hand what a staged removal does to one item, and tells the loss check where the item
  // went, since it leaves its place without a Trash note.
  auto set_aside = [](testing::NothingLost& lost, const fs::path& p, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::rename(p, at);
    lost.add_undo({{"original", p.string()}, {"staged", at.string()}});
    return "'" + p.string() + "' is in Tolk's staging folder at '" + at.string() + "'.";
  };
  const std::vector<Case> cases = {
      {"a move to the Trash: moved, not yet moved, and gone elsewhere", "mac_move_to_trash",
       [&](testing::NothingLost& lost) {
         const fs::path h = home();
         for (const char* n : {"a", "b"}) testing::write_file(h / n, n);
         lost.track(h);  // "c" is not there: the user removed it since
         // Named twice and once not as a text: each item is told once.
         const json input = {
             {"paths", {(h / "a").string(), 7, (h / "b").string(), (h / "c").string(), (h / "a").string()}}};
         // Five entries give three lines: the number 7 is skipped and the second "a" adds nothing.
         // The elements of a braced list are evaluated from left to right, so the lines keep the
         // order of the input.
         return std::pair{input, std::vector<std::string>{in_trash(h / "a"), in_place(h / "b"), nowhere(h / "c")}};
       }},
      {"a staged removal: in the Trash, set aside in the user's and in root's run folder, in place, neither",
       "mac_staged_remove",
       [&](testing::NothingLost& lost) {
         testing::write_file(library / "LaunchDaemons/com.acme.plist", "daemon");
         // canonical() throws for a path that does not exist, so the daemon's file, and with it
         // the Library folder, is written first.
         const fs::path h = fs::canonical(home());
         const fs::path lib = fs::canonical(library);
         for (const char* n : {"a", "b", "c"}) testing::write_file(h / "Stuff" / n, n);
         lost.track(h);
         lost.track(lib);
         // The planned row is written only after this function returns. The stamp is set a second
         // ahead so that the run folder is still later than its row, as in a real call.
         const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (clock().now() + std::chrono::seconds(1)).time_since_epoch())
                             .count();
         // The label "Acme App" has its space turned into an underscore in the folder's name.
         const std::string stamp = "Acme_App-" + std::to_string(ns);
         const fs::path run = h / "Library/.tolk_staged_remove" / stamp;
         // An earlier run of the same label holds an item of that name too: not this call's.
         testing::write_file(h / "Library/.tolk_staged_remove/Acme_App-1/2__b", "older");
         // The second path does not resolve, so it takes no index.
         const json input = {
             {"dry_run", false},
             {"label", "Acme App"},
             {"paths",
              {" " + (h / "Stuff/a").string(), (h / "Gone/x").string(), (h / "Stuff/b").string(),
               (h / "Stuff/c").string(), (h / "Stuff/d").string(), (lib / "LaunchDaemons/com.acme.plist").string()}}};
         // The first path was given with a leading space and is expected without it. The indexes
         // are a = 0, none for Gone/x, b = 1, c = 2, d = 3 and the daemon = 4: d is missing too,
         // but its folder exists, so it still takes a number.
         std::vector<std::string> said = {in_trash(h / "Stuff/a"), nowhere(h / "Gone/x"),
                                          set_aside(lost, h / "Stuff/b", run / "1__b"), in_place(h / "Stuff/c"),
                                          nowhere(h / "Stuff/d")};
         said.push_back(
             set_aside(lost, lib / "LaunchDaemons/com.acme.plist",
                       fs::path(platform::macos::apps::root_staging_folder()) / stamp / "4__com.acme.plist"));
         return std::pair{input, said};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_folders();
    testing::NothingLost nothing_lost;
    nothing_lost.watch_trash(trash_dir());
    // The case registers its files with nothing_lost itself, after writing them and before moving
    // them.
    auto [input, expected] = c.lay_out(nothing_lost);
    plan(db_path(), c.tool, input);
    // The planned row is written before the call runs; its items move after.
    const auto notices = recover_now(setting());
    const auto changes = of_kind(notices, "unfinished_change");
    ASSERT_EQ(changes.size(), 1u) << to_json(notices).dump(2);
    EXPECT_EQ(changes[0]->where, expected);
    // The row was marked by the first start, so it is no longer "planned" and is not told again.
    EXPECT_TRUE(recover_now(setting()).empty());
    const auto lost = nothing_lost.lost();
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
  }
}

// ---- Told once.

TEST_F(StartRecoveryTest, AStrayNoteIsToldOnceAndCleanedWhenThatIsSafe) {
  struct Case {
    std::string name;
    std::string content;  // of the note; its item never arrives
    std::chrono::seconds note_min_age;
    std::function<void(const fs::path& note)> between;  // between the two starts
    bool told_again;
    bool there_after_first;
    bool there_after_second;
  };
  // A complete note for x.txt, which stays in home throughout. Since it names an item, being
  // unchanged at the next start is not enough to remove it; it has to reach the minimum age.
  const std::string named =
      "[Trash Info]\nPath=" + (home() / "x.txt").string() + "\nDeletionDate=2026-01-01T10:00:00\n";
  const auto young = std::chrono::seconds(3600);
  auto nothing = [](const fs::path&) {};
  // The last two cases break the link to the first start in different ways. Writing to the note
  // changes its size, so it no longer matches its entry and counts as new. The cut-off JSON cannot
  // be read, so nothing shows that the empty note was there before. In both, the second start
  // tells it again and leaves it.
  const std::vector<Case> cases = {
      {"an empty note, old enough", "", std::chrono::seconds(0), nothing, false, false, false},
      {"an empty note, too young: the next start removes it", "", young, nothing, false, true, false},
      {"a note that names nothing, too young", "[Trash Info]\nDeletionDate=2026-01-01T10:00:00\n", young, nothing,
       false, true, false},
      {"a note naming its item, too young: kept, told once", named, young, nothing, false, true, true},
      {"an empty note written to since it was told", "", young,
       [&](const fs::path& note) { testing::write_file(note, named); }, true, true, true},
      {"an empty note whose record was damaged", "", young,
       [&](const fs::path&) { testing::write_file(data_dir() / kSeenFileName, "{\"reported\": ["); }, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_folders();
    testing::write_file(home() / "x.txt", "x");
    testing::NothingLost nothing_lost;
    nothing_lost.track(home());
    const fs::path note = trash_dir() / "info/x.txt.trashinfo";
    testing::write_file(note, c.content);
    fs::create_directories(trash_dir() / "files");

    const auto first = recover_now(setting(c.note_min_age));
    ASSERT_EQ(of_kind(first, "stray_trash_note").size(), 1u);
    EXPECT_EQ(present(note), c.there_after_first);
    // A note that was removed leaves no entry; the record lists what is still there.
    EXPECT_EQ(told_paths(), c.there_after_first ? std::vector<std::string>{note.string()} : std::vector<std::string>{});

    c.between(note);
    const auto second = recover_now(setting(c.note_min_age));
    EXPECT_EQ(of_kind(second, "stray_trash_note").size(), c.told_again ? 1u : 0u);
    EXPECT_EQ(present(note), c.there_after_second);
    // What is still there stays in the record; the third start tells nothing.
    EXPECT_EQ(told_paths(),
              c.there_after_second ? std::vector<std::string>{note.string()} : std::vector<std::string>{});
    // The third start finds the entry the second one wrote, so it is silent even in the two cases
    // that were told twice.
    EXPECT_TRUE(recover_now(setting(c.note_min_age)).empty());
    EXPECT_TRUE(present(home() / "x.txt"));
    const auto lost = nothing_lost.lost();
    EXPECT_TRUE(lost.empty()) << ::testing::PrintToString(lost);
  }
}

}  // namespace
}  // namespace tolk::app::start_recovery
