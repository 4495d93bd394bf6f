// Integrity facts, the staging clean-up (ages set with utimensat) and the cache clearing tool.
#include "platform/macos/apps/staging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "platform/macos/apps/clear_app_cache.hpp"
#include "platform/macos/apps/removal_fixture.hpp"

namespace tolk::platform::macos::apps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The entry's own modification time (a link's own, not its target's).
void set_mtime(const fs::path& p, std::int64_t secs) {
  // Access and modification time get the same value with no nanoseconds, so an age computed in
  // whole seconds is exact. The assertion ends only this helper, not the test that called it.
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Reads a link's own time, and gives -1 when the item cannot be read, so a check that a missing
// item is recent fails instead of passing.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

class StagingTest : public RemovalFixture {};

TEST_F(StagingTest, IntegrityFactsComeFromTheItemItself) {
  const fs::path dir = home() / "items";
  testing::write_file(dir / "tool", "#!/bin/sh\n");
  // The set-user-ID bit is included on purpose: 04755 must come back as the text "4755", which
  // shows that the special bits are recorded along with the ordinary permissions.
  fs::permissions(dir / "tool", static_cast<fs::perms>(04755));
  testing::write_file(dir / "empty", "");
  fs::create_symlink("tool", dir / "link");
  track_fixture();

  const json tool = staged_integrity((dir / "tool").string());
  EXPECT_EQ(tool.at("mode"), "4755");
  EXPECT_EQ(tool.at("sha256"), sha256_hex("#!/bin/sh\n"));
  // Nine visible characters and the newline make 10 bytes.
  EXPECT_EQ(tool.at("size"), 10u);
  EXPECT_EQ(tool.at("uid"), ::getuid());
  // An empty file is hashed like any other file, so a null hash means that there was no content to
  // hash, not that the content was empty.
  EXPECT_EQ(staged_integrity((dir / "empty").string()).at("sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const json link = staged_integrity((dir / "link").string());
  EXPECT_EQ(link.at("is_symlink"), true);
  // A link's size is the length of its target text, and "tool" has 4 characters. Following the
  // link would have given 10.
  EXPECT_EQ(link.at("size"), 4u);
  EXPECT_EQ(link.at("sha256"), nullptr);
  // A folder still has metadata, so only its hash is null. For the missing item on the next line
  // the whole result is null.
  EXPECT_EQ(staged_integrity(dir.string()).at("sha256"), nullptr);
  EXPECT_EQ(staged_integrity((dir / "missing").string()), nullptr);
  // The full text is compared so that the key order and the value types are fixed too: the mode is
  // text, while size, uid and gid are numbers. The JSON library sorts object keys by name.
  EXPECT_EQ(tool.dump(), R"({"gid":)" + std::to_string(::getgid()) +
                             R"(,"is_symlink":false,"mode":"4755","sha256":")" + sha256_hex("#!/bin/sh\n") +
                             R"(","size":10,"uid":)" + std::to_string(::getuid()) + "}");
}

TEST_F(StagingTest, TheCleanUpReapsOnlyWhatIsPastFourteenDays) {
  // A hand-set clock makes the age limit testable to the second. The number must equal `now`
  // below, from which the entries' times are worked out.
  ManualClock clock(from_unix_secs(1'800'000'000));
  const std::int64_t now = 1'800'000'000;
  const fs::path staged = home() / "Library" / ".tolk_staged_remove";
  const fs::path caches = home() / "Library" / "Caches";
  const fs::path backups = home() / "Library" / ".tolk_uninstall_backup";
  // `age` is in seconds before `now`, so a negative one puts the entry in the future. `reaped` is
  // the expected outcome.
  struct Entry {
    fs::path path;
    std::int64_t age;
    bool reaped;
  };
  // The root staging folder as a Linux run has it: made by an administrator step that ran
  // as the user, so the user may empty it.
  const fs::path rooted = root() / "Library" / "Application Support" / "Tolk" / "StagedRemove";
  // Both folders are handed to the fixture user because removing an entry needs write permission
  // on the folder that holds it. When the step as root is not available, the user creates the
  // folders directly.
  if (!testing::as_root([&] {
        fs::create_directories(rooted);
        for (const fs::path& p : {rooted.parent_path(), rooted})
          ASSERT_EQ(::chown(p.c_str(), testing::kFixtureUid, testing::kFixtureGid), 0);
      }))
    fs::create_directories(rooted);
  testing::write_file(home() / "target" / "kept.txt", "target");
  // The limit is strict. With `now` at 1,800,000,000, an entry changed at 1,798,790,400 is exactly
  // 1,209,600 seconds old and stays, while one changed a second earlier goes. Age alone is not
  // enough: the old entries marked false each fail another condition, such as a missing journal
  // row, a different identity, a recovery tree or a name without the backup prefix.
  const std::vector<Entry> entries = {
      {rooted / "Example-1", kStagingMaxAgeSeconds + 1, true},
      {rooted / "Example-2", kStagingMaxAgeSeconds, false},
      {staged / "items-1", kStagingMaxAgeSeconds + 1, true},
      {staged / "items-2", kStagingMaxAgeSeconds, false},
      {staged / "items-3", -100, false},
      {staged / "items-4", kStagingMaxAgeSeconds + 1, false},  // holds an item no journal row names
      {backups / "run-1", kStagingMaxAgeSeconds + 60, false},  // nothing Tolk writes goes there
      {caches / ".tolk_backup_com.example.app", kStagingMaxAgeSeconds + 1, true},
      {caches / ".tolk_backup_planted", kStagingMaxAgeSeconds + 1, false},
      {caches / ".tolk_backup_swapped", kStagingMaxAgeSeconds + 1, false},  // not the item its row recorded
      {caches / ".tolk_backup_com.example.app (2)", kStagingMaxAgeSeconds + 1, true},
      {caches / ".tolk_backup_", kStagingMaxAgeSeconds + 1, true},
      {caches / ".tolk_backup_Adobe InDesign", kStagingMaxAgeSeconds * 10, false},
      {caches / ".tolk_backup_Adobe InDesign (2)", kStagingMaxAgeSeconds * 10, false},
      {caches / "com.example.old", kStagingMaxAgeSeconds * 10, false},
  };
  // All content is written before any time is set, because creating a child renews the
  // modification time of its folder.
  for (const Entry& e : entries) testing::write_file(e.path / "data" / "file", "x");
  fs::create_directory_symlink(home() / "target", staged / "items-link");
  // Only the entry itself is made old. The files inside keep the time of their creation, so the
  // result depends on the entry's own time.
  for (const Entry& e : entries) set_mtime(e.path, now - e.age);
  // The link is one second past the limit by its own time. Its target is not touched.
  set_mtime(staged / "items-link", now - kStagingMaxAgeSeconds - 1);
  // Only entries expected to survive are tracked, together with the folder the link points to,
  // since the others are meant to disappear.
  for (const Entry& e : entries)
    if (!e.reaped) nothing_lost_.track(e.path);
  nothing_lost_.track(home() / "target");

  // What the journal says Tolk set aside: the items of run folders and the cache backups.
  SetAsideItems backed;
  // Rows name the items inside a run folder, not the run folder itself. The null stands for a row
  // without a recorded identity, which still backs its item. The second and third runs are backed
  // as well, so age alone is what keeps them.
  for (const char* run : {"items-1", "items-2", "items-3"}) backed[(staged / run / "data").string()] = nullptr;
  // This run folder contains "data" but the row names "other", so the folder holds something the
  // journal does not know and must stay whole.
  backed[(staged / "items-4" / "other").string()] = nullptr;
  // The identity is read after the folders exist, as device and inode belong to the folder now
  // standing at that path.
  for (const char* name : {".tolk_backup_com.example.app", ".tolk_backup_com.example.app (2)", ".tolk_backup_"})
    backed[(caches / name).string()] = recorded_item((caches / name).string());
  // The path is known to the journal but the identity differs from that of the folder there, as
  // when another folder has taken the name. A match by name alone must not be enough.
  backed[(caches / ".tolk_backup_swapped").string()] = {{"device", 1}, {"inode", 1}};

  const StagingCleanUp done = gc_staging_backups(home().string(), backed, clock);
  // Five entries of the table marked as reaped, plus the link.
  EXPECT_EQ(done.removed, 6u);
  // The order is part of the check: staged runs, then uninstall backups, then caches. The two
  // InDesign backups are old and have no row either, yet they are not reported, because the
  // recovery rule keeps them. Young entries are not reported.
  EXPECT_EQ(done.unbacked, (std::vector<std::string>{(staged / "items-4").string(), (backups / "run-1").string(),
                                                     (caches / ".tolk_backup_planted").string(),
                                                     (caches / ".tolk_backup_swapped").string()}));
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), !e.reaped) << e.path;
  // Asks about the link itself, so a link left behind would be noticed even if its target were
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged / "items-link")));
  EXPECT_TRUE(fs::exists(home() / "target" / "kept.txt"));  // a link is removed as the link
}

TEST_F(StagingTest, TheCleanUpNeverFollowsALinkedStagingPlace) {
  ManualClock clock(from_unix_secs(1'800'000'000));
  testing::write_file(home() / "elsewhere" / "old" / "f", "f");
  // Far past the limit, so its age would not protect it if the clean-up went through the link.
  set_mtime(home() / "elsewhere" / "old", 1'000);
  fs::create_directories(home() / "Library");
  fs::create_directory_symlink(home() / "elsewhere", home() / "Library" / ".tolk_staged_remove");
  track_fixture();
  EXPECT_EQ(gc_staging_backups(home().string(), {}, clock).removed, 0u);
  {
    // HOME is unset only inside this block. The call after it runs with HOME back in place, and
    // having no journal does not stop the run from counting as done.
    ScopedEnv no_home({{"HOME", std::nullopt}});
    EXPECT_FALSE(staging_gc_at_start(std::nullopt));
  }
  EXPECT_TRUE(staging_gc_at_start(std::nullopt));
}

class ClearAppCacheTest : public RemovalFixture {
 protected:
  // Runs the tool and hands back the message of the error it throws. If nothing is thrown, the
  // test is marked as failed and the empty text lets the caller go on to its own comparison.
  // Exceptions of other types are not caught here.
  std::string failure(const json& input) {
    try {
      (void)MacClearAppCache().execute(input);
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "the call did not fail";
    return "";
  }
  fs::path caches() const { return home() / "Library" / "Caches"; }
};

TEST_F(ClearAppCacheTest, ClearsIntoAFreshBackupThatTheCleanUpKeepsForItsDays) {
  testing::write_file(caches() / "com.example.app" / "blob", "cache");
  // An earlier backup already holds the plain name, which forces the tool to choose the name
  // ending in " (2)".
  testing::write_file(caches() / ".tolk_backup_com.example.app" / "old", "older clear");
  // A rename keeps a folder's modification time. Without a renewed time, this backup would count
  // as decades old and be due for removal at the next clean-up.
  set_mtime(caches() / "com.example.app", 1'000'000);
  track_fixture();

  const auto result = MacClearAppCache().execute({{"app_name", "com.example.app"}});
  record_undos(result.changes);
  const fs::path backup = caches() / ".tolk_backup_com.example.app (2)";
  EXPECT_FALSE(fs::exists(caches() / "com.example.app"));
  EXPECT_TRUE(fs::exists(backup / "blob"));
  EXPECT_FALSE(fs::exists(caches() / ".tolk_backup_com.example.app" / "com.example.app"));  // never nested
  EXPECT_TRUE(result.output.starts_with("Cleared cache for 'com.example.app' (was ")) << result.output;
  EXPECT_TRUE(result.output.ends_with(")).\nBackup saved to " + backup.string()) ||
              result.output.ends_with(").\nBackup saved to " + backup.string()))
      << result.output;
  EXPECT_EQ(result.data.at("backup_dir"), backup.string());
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].description,
            "Cleared cache for 'com.example.app' from " + (caches() / "com.example.app").string());
  EXPECT_EQ(result.changes[0].undo_tool, "mac_move_file");
  // The undo is the same move with the ends swapped: from the backup to the original cache folder.
  // The identity of the moved folder is added so that the undo can be tied to that very item.
  json undo = {
      {"destination", (caches() / "com.example.app").string()}, {"operation", "move"}, {"source", backup.string()}};
  undo[std::string(tools::kRecordedItemKey)] = recorded_item(backup.string());
  EXPECT_EQ(result.changes[0].undo_input, undo);
  // The backup's age has to start at the clearing, not at the cache's last change in 1970. The 600
  // seconds leave room for a slow run.
  EXPECT_GT(mtime_of(backup), unix_secs(clock().now()) - 600);
  // The journal's row names the backup and the item the clear left there.
  fs::create_directories(root() / "data");
  {
    // The inner block closes the journal before it is opened again for reading below.
    journal::Db db = journal::open_journal((root() / "data" / "journal.db").string());
    (void)journal::record_run_changes(db, "s1", "mac_clear_app_cache", result.changes, {});
  }
  const SetAsideItems backed = journaled_set_aside(root() / "data" / "journal.db");
  ASSERT_TRUE(backed.contains(backup.string()));
  EXPECT_EQ(backed.at(backup.string()), recorded_item(backup.string()));
  // The backup is backed by a row and its identity matches, so only its renewed time keeps it from
  // being removed.
  EXPECT_EQ(gc_staging_backups(home().string(), backed).removed, 0u);
}

TEST_F(ClearAppCacheTest, UnsavedWorkIsNeverMoved) {
  const fs::path cache = caches() / "Adobe InDesign";
  testing::write_file(cache / "Version 19" / "InDesign Recovery" / "doc.idlk", "recovery");
  track_fixture();
  const auto result = MacClearAppCache().execute({{"app_name", "Adobe InDesign"}});
  const std::string recovery = (cache / "Version 19" / "InDesign Recovery").string();
  EXPECT_EQ(result.output,
            "Not clearing Adobe InDesign's cache yet \u2014 there is unsaved work in it.\n\nAdobe InDesign keeps "
            "auto-recovery data for documents that were never saved in `" +
                recovery +
                "`, and it is not empty (1 item(s)). Clearing the cache moves that folder aside, and Adobe InDesign stops "
                "offering those documents once it has.\n\nAsk the user to open InDesign, which offers the recovered "
                "documents on launch, and save them somewhere real \u2014 then run this again and it will clear.");
  // Unsaved work is reported as an ordinary result with an error code, not thrown, and the count
  // of 1 is the single file in the recovery folder.
  EXPECT_EQ(result.data, json({{"entries", 1}, {"error", "unrecovered_work"}, {"path", cache.string()}, {"recovery_dir", recovery}}));
  EXPECT_TRUE(result.changes.empty());
  EXPECT_TRUE(fs::exists(recovery));

  // The recovery folder itself stays. Being empty, it no longer blocks the clearing.
  fs::remove(cache / "Version 19" / "InDesign Recovery" / "doc.idlk");
  // Tracking starts afresh because the test has just deleted one of the tracked files on purpose.
  nothing_lost_ = testing::NothingLost();
  track_fixture();
  const auto cleared = MacClearAppCache().execute({{"app_name", "Adobe InDesign"}});
  record_undos(cleared.changes);
  EXPECT_TRUE(fs::exists(caches() / ".tolk_backup_Adobe InDesign" / "Version 19"));
}

TEST_F(ClearAppCacheTest, NamesThatAreNotOneFolderAndMissingFoldersAndNoHome) {
  fs::create_directories(caches() / "real");
  fs::create_directory_symlink(caches() / "real", caches() / "linked");
  track_fixture();
  // Each name would lead out of the caches folder, into a deeper one, or to the caches folder
  // itself. The message ends with the name as given, even when that is empty.
  for (const std::string name : {"../Documents", "a/b", "", ".", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failure({{"app_name", name}}),
              "app_name must be the name of one folder directly inside ~/Library/Caches, not a path: " + name);
  }
  // A value of the wrong type is treated like an absent one.
  EXPECT_EQ(failure({{"app_name", 3}}), "Missing required parameter: app_name");
  const auto missing = MacClearAppCache().execute({{"app_name", "com.example.none"}});
  // A well-formed name without a folder gives a result with an error code, unlike the malformed
  // names above, which throw.
  EXPECT_EQ(missing.output, "Cache directory not found: " + (caches() / "com.example.none").string());
  EXPECT_EQ(missing.data, json({{"error", "directory_not_found"}, {"path", (caches() / "com.example.none").string()}}));
  {
    ScopedEnv no_home({{"HOME", std::nullopt}});
    EXPECT_TRUE(failure({{"app_name", "real"}}).starts_with("HOME is not set"));
  }
  // A cache folder that is a link moves as the link.
  const auto linked = MacClearAppCache().execute({{"app_name", "linked"}});
  record_undos(linked.changes);
  // The backup is still a link, and the folder it points to has not moved.
  EXPECT_TRUE(fs::is_symlink(caches() / ".tolk_backup_linked"));
  EXPECT_TRUE(fs::exists(caches() / "real"));
}

TEST_F(ClearAppCacheTest, ASizeDuCouldNotTellIsUnknownNeverBlank) {
  const fs::path silent = root() / "bin" / "du";
  testing::write_file(silent, "#!/bin/sh\necho 'du: cannot read' >&2\nexit 1\n");
  // A script must be readable as well as executable, because the shell opens it to run it.
  fs::permissions(silent, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    const char* name;
    std::string du;
  };
  // Two different failures must look the same to the user: a program that runs and reports an
  // error, and one that does not exist.
  const std::vector<Case> cases = {{"fails silently", silent.string()}, {"cannot start", (root() / "no-du").string()}};
  for (const Case& c : cases) testing::write_file(caches() / c.name / "blob", "cache");
  track_fixture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_paths::set("du", c.du);
    const auto result = MacClearAppCache().execute({{"app_name", c.name}});
    record_undos(result.changes);
    EXPECT_TRUE(result.output.starts_with("Cleared cache for '" + std::string(c.name) + "' (was unknown).\n"))
        << result.output;
    // The data carries the same word as the text, so a reader of either one never meets an empty
    // size.
    EXPECT_EQ(result.data.at("before_size"), "unknown");
  }
}

}  // namespace
}  // namespace tolk::platform::macos::apps
