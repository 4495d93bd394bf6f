// The cache reclaim runs for real: a temporary HOME and applications folder, a PATH of
// stand-in package managers that note it if they are ever run (they never are), and after
// every run a check that nothing outside the caches it was asked to clear has changed.
#include "platform/macos/cache_reclaim.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "platform/macos/apps/move_file.hpp"
#include "tests/support/nothing_lost.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_user.hpp"

namespace tolk::platform::macos {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

// Every entry of a tree: kind, size and contents (files) or target (links).
using Tree = std::map<std::string, std::string>;

// Records a tree as a map from full path to a signature, so two snapshots can be compared entry by
// entry. The root itself is not an entry, and a missing root gives an empty map, so a tree that
// was deleted whole shows up as its entries being gone.
Tree snapshot(const fs::path& root) {
  Tree t;
  if (!fs::exists(fs::symlink_status(root))) return t;
  // A folder a test made unreadable shows as it is, without its contents.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // symlink_status looks at the link itself. With plain status a link to a folder would be
    // recorded as "dir", and a link swapped for a real folder would go unnoticed. The iterator
    // does not descend into linked folders either.
    const auto st = fs::symlink_status(p);
    std::string sig;
    if (fs::is_symlink(st)) {
      sig = "link:" + fs::read_symlink(p).string();
    } else if (fs::is_directory(st)) {
      sig = "dir";
    } else {
      // A file that cannot be read gets a fixed text instead of failing the test, so it compares
      // equal as long as it stays unreadable.
      sig = "file:" + read_file(p).value_or("<unreadable>");
    }
    t[p.string()] = sig;
  }
  return t;
}

// Paths that differ between two snapshots and lie outside every allowed prefix.
std::vector<std::string> changed_outside(const Tree& before, const Tree& after, const std::vector<fs::path>& allowed) {
  // The slash added to the prefix keeps a sibling with a longer name outside: allowing
  // .npm/_cacache covers .npm/_cacache/index/blob but would not cover .npm/_cacache2.
  auto inside = [&](const std::string& p) {
    for (const fs::path& a : allowed) {
      const std::string s = a.string();
      if (p == s || p.starts_with(s + "/")) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const auto& [p, sig] : before) {
    auto it = after.find(p);
    if ((it == after.end() || it->second != sig) && !inside(p)) out.push_back("changed or gone: " + p);
  }
  // The first pass already reported paths that vanished or changed, so this one looks just for
  // paths missing from the earlier snapshot, and no path is listed twice.
  for (const auto& [p, sig] : after)
    if (!before.contains(p) && !inside(p)) out.push_back("new: " + p);
  return out;
}

// Writes the script and then sets its mode, because a freshly written file is not executable.
// Tests call it again on the same path to change how a program answers partway through.
void make_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Sets the time of the named entry itself, not of what is inside it. Call it after the contents
// are written: creating an entry directly in a folder renews that folder's modification time and
// would undo the ageing.
void set_age_days(const fs::path& p, int days) {
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
  fs::last_write_time(p, when);
}

// Gives each test its own temporary home, applications folder and search path, and points the
// tool's lookups of pgrep, df and tmutil at scripts there. Tests fill the home, call reclaim()
// with the paths that may change, then check what is gone and what the result says.
class ReclaimTest : public ::testing::Test {
 protected:
  ReclaimTest() {
    fs::create_directories(home());
    fs::create_directories(apps());
    fs::create_directories(bin());
    fs::create_directories(root() / "tools");
    // The search path set below holds just bin and tools, with no system folders, so a system
    // program that should be found by name has to be linked in here. The test with hanging
    // programs adds sleep the same way.
    fs::create_symlink("/usr/bin/rm", root() / "tools" / "rm");
    // Each stand-in package manager notes it when it runs: the reclaim never runs one, it only
    // looks for it on the search path.
    for (const char* pm : {"npm", "pnpm", "yarn", "uv", "pip3", "cargo", "go", "brew"})
      make_script(bin() / pm, std::string("echo \"") + pm + " $*\" >> \"" + log().string() + "\"\nexit 0");
    not_running();
    // XDG_CACHE_HOME is removed so that a value from the developer's shell cannot move the cache
    // folders away from the temporary home.
    env_ = std::make_unique<ScopedEnv>(
        std::map<std::string, std::optional<std::string>>{{"HOME", home().string()},
                                                          {"PATH", bin().string() + ":" + (root() / "tools").string()},
                                                          {"XDG_CACHE_HOME", std::nullopt}});
    sys_paths::set("dir:applications", apps().string());
    sys_paths::set("pgrep", (root() / "pgrep").string());
    // No script exists at this path until a test writes one, so by default there is no list of
    // local snapshots to read.
    sys_paths::set("tmutil", (root() / "no-tmutil").string());
    // Free space that other programs on this machine cannot move.
    make_script(root() / "df", "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                               "echo '/dev/disk1s1 488245288 15000000 2097152 6% /'");
    // The fourth field, 2,097,152 KiB, is 2.0 GB. The script gives the same figure before and
    // after a run, so the change in free space is 0 however much was deleted, unless a test
    // replaces the script.
    sys_paths::set("df", (root() / "df").string());
  }

  fs::path root() const { return tmp_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path apps() const { return root() / "Applications"; }
  fs::path bin() const { return root() / "bin"; }
  fs::path log() const { return root() / "pm.log"; }
  fs::path h(const std::string& rel) const { return home() / rel; }

  // pgrep exits with 1 when no process matches and with 0 when one does. Other exit codes mean it
  // could not tell, which the installer test uses later.
  void not_running() { make_script(root() / "pgrep", "exit 1"); }
  // Says yes to the exact-name query for Xcode and no to other queries, so the check for a running
  // installer still gets "not running".
  void xcode_running() { make_script(root() / "pgrep", "[ \"$1 $2\" = \"-x Xcode\" ] && exit 0\nexit 1"); }

  // Runs the tool and checks that only `allowed` changed under the temporary root.
  tools::ToolResult reclaim(const json& input, const std::vector<fs::path>& allowed, ReclaimLimits limits = {},
                            std::optional<fs::path> journal = std::nullopt) {
    // Never the developer's own folders.
    EXPECT_EQ(home_dir(), home().string());
    // Whole trees are compared, not just the caches a test names, so a stray deletion anywhere in
    // the home or applications folder fails the test. An empty allowed list therefore asserts that
    // nothing there changed at all. Being on the list does not prove that a path was deleted;
    // tests check that separately. The journal, the log and the scripts lie outside both trees and
    // are not compared.
    const Tree before = snapshot(home());
    const Tree apps_before = snapshot(apps());
    tools::ToolResult r = MacClearCaches(limits, journal).execute(input);
    EXPECT_EQ(changed_outside(before, snapshot(home()), allowed), std::vector<std::string>{});
    EXPECT_EQ(changed_outside(apps_before, snapshot(apps()), allowed), std::vector<std::string>{});
    return r;
  }

  // A missing log reads as an empty string, and the package-manager scripts append a line when
  // they run, so "" means none of them ran.
  std::string pm_log() const { return read_file(log()).value_or(""); }

  // Moves an item with mac_move_file, its journal row written ahead and completed as the
  // harness writes it; gives the move's undo input.
  json move_by_tolk(const fs::path& source, const fs::path& destination, const fs::path& journal_file) {
    // The journal's folder has to exist before the database file can be created in it. The row is
    // then written as planned, the move is made, and the same row is completed through its id, so
    // the tool under test meets a journal in its usual finished form.
    fs::create_directories(journal_file.parent_path());
    journal::Db db = journal::init_db(journal_file.string());
    const json input = {{"destination", destination.string()}, {"operation", "move"}, {"source", source.string()}};
    const std::string id = journal::record_planned_change(db, "s1", "mac_move_file", "Planned: move", input);
    const tools::ToolResult moved = apps::MacMoveFile().execute(input);
    journal::complete_planned_change(db, id, "s1", "mac_move_file", moved.changes,
                                     journal::outcome_of_run("mac_move_file", input, moved.data, home().string()));
    // at(0) throws if the move reported no change, which ends the test here instead of letting it
    // go on without a moved item.
    return moved.changes.at(0).undo_input;
  }

  // Members are destroyed in reverse order, so the environment and path overrides go before the
  // temporary folder they point into. env_ is a pointer because it is filled in the constructor
  // body, after the folders have been made.
  testing::TempDir tmp_;
  sys_paths::Scoped paths_;
  std::unique_ptr<ScopedEnv> env_;
};

// Returns a reference into r.data, so the result must outlive it. An unknown key records a failure
// and returns a null value, which is static because a reference to a local would dangle.
const json& group(const tools::ToolResult& r, std::string_view key) {
  for (const json& g : r.data["categories"])
    if (g["category"] == key) return g;
  static const json none;
  ADD_FAILURE() << "no group " << key;
  return none;
}

// An empty input asks for no group, so the four recoverable ones run. The caches are set beside
// things that must survive: settings, source code, a backup, unsaved work and an installer.
TEST_F(ReclaimTest, TheDefaultRunClearsTheRecoverableCachesAndNothingElse) {
  write_file(h("Library/Caches/com.example.app/data.bin"), std::string(100'000, 'x'));
  write_file(h("Library/Caches/.tolk_backup_1700000000/cache.db"), "undo");
  write_file(h("Library/Caches/Adobe InDesign/Version 19.0/InDesign Recovery/doc"), "unsaved work");
  // This link is an entry inside a cache, so it is removed as a link while the Documents folder it
  // points to stays. The link made further down sits where the tool expects a folder of its own
  // table and is left in place.
  fs::create_symlink(h("Documents"), h("Library/Caches/linked"));
  write_file(h("Library/Application Support/Slack/Cache/f1"), std::string(5000, 's'));
  write_file(h("Library/Application Support/Slack/storage/keep"), "settings");
  write_file(h("Library/Developer/Xcode/DerivedData/Proj/Build/x.o"), std::string(9000, 'o'));
  write_file(h("Documents/precious/thesis.txt"), "years of work");
  fs::create_directories(h("Library/Developer/Xcode"));
  fs::create_symlink(h("Documents/precious"), h("Library/Developer/Xcode/iOS DeviceSupport"));
  write_file(h(".npm/_cacache/index/blob"), std::string(70'000, 'n'));
  write_file(h(".npm/settings.json"), "{}");
  write_file(h("go/pkg/mod/cache/x"), std::string(3000, 'g'));
  write_file(h("go/src/mine/main.go"), "package main");
  write_file(apps() / "Install macOS Ventura.app/Contents/Info.plist", "old installer");
  // At 40 days the installer is well past the 14-day limit, so it stays for one reason: its group
  // was not asked for. It is missing from the allowed list, so reclaim() fails if it goes.
  set_age_days(apps() / "Install macOS Ventura.app", 40);

  // For the application cache the file f1 is allowed, not the Cache folder, because that folder is
  // emptied but kept. Changing the tool to remove the folder as well would fail here.
  const auto r = reclaim(json::object(), {h("Library/Caches/com.example.app"), h("Library/Caches/linked"),
                                          h("Library/Application Support/Slack/Cache/f1"),
                                          h("Library/Developer/Xcode/DerivedData"), h(".npm/_cacache"), h("go/pkg/mod")});
  EXPECT_FALSE(fs::exists(h("Library/Caches/com.example.app")));
  // Plain exists() follows a link and answers for its target. Asking through symlink_status tells
  // whether the link itself is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(h("Library/Caches/linked"))));
  EXPECT_TRUE(fs::exists(h("Documents/precious/thesis.txt")));
  EXPECT_TRUE(fs::exists(h("Library/Application Support/Slack/Cache")));

  EXPECT_EQ(r.output.rfind("Deleted ", 0), 0u);
  EXPECT_NE(r.output.find(" (verified gone).\n- Package-manager caches (npm, yarn, cargo, go, brew, pip, uv): ~"),
            std::string::npos);
  EXPECT_NE(r.output.find("\nFree space: "), std::string::npos);
  const std::vector<std::string> order = {"package_managers", "app_caches", "xcode", "user_caches"};
  ASSERT_EQ(r.data["categories"].size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(r.data["categories"][i]["category"], order[i]);
  // The package-manager figure comes from how much the measured folders shrank, so it is marked as
  // not verified and shown with "~". The user-cache group is reported as verified.
  EXPECT_EQ(group(r, "package_managers")["verified"], false);
  EXPECT_GT(group(r, "package_managers")["deleted_bytes"].get<std::uint64_t>(), 70'000u);
  EXPECT_EQ(group(r, "user_caches")["verified"], true);
  EXPECT_GT(group(r, "user_caches")["deleted_bytes"].get<std::uint64_t>(), 100'000u);
  EXPECT_GT(group(r, "xcode")["deleted_bytes"].get<std::uint64_t>(), 9'000u);
  // One change is recorded for each group that deleted something, and its empty undo tool says the
  // deletion cannot be undone.
  EXPECT_EQ(r.changes.size(), 4u);
  for (const auto& c : r.changes) {
    EXPECT_EQ(c.description.rfind("Deleted ", 0), 0u);
    EXPECT_EQ(c.undo_tool, "");
  }

  // Left alone: the backup, the auto-recovery data and the link where a folder belongs.
  std::vector<std::string> left = r.data["left_alone"];
  std::sort(left.begin(), left.end());  // entries of one folder come in listing order
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].rfind(h("Library/Caches/.tolk_backup_1700000000").string() + " \u2014 left alone \u2014 this is Tolk's own backup", 0), 0u);
  EXPECT_EQ(left[1].rfind(h("Library/Caches/Adobe InDesign").string() + " \u2014 left alone \u2014 holds Adobe InDesign's auto-recovery data", 0), 0u);
  EXPECT_EQ(left[2].rfind(h("Library/Developer/Xcode/iOS DeviceSupport").string() + " \u2014 left alone \u2014 a symbolic link", 0), 0u);
  EXPECT_NE(r.output.find("\nLeft alone on purpose:\n- "), std::string::npos);
  // What the tool leaves on purpose goes in its own list, not among the things it failed to touch.
  EXPECT_EQ(r.output.find("Couldn't touch"), std::string::npos);
}

// Each manager's cache is emptied by Tolk itself, only of what the manager's own clean
// command removes, and no manager runs.
TEST_F(ReclaimTest, PackageManagersRunNeverAndLoseOnlyWhatTheirOwnCleanRemoves) {
  // Most managers get a file that their clean command removes next to one it keeps, such as
  // downloads beside api for brew. The kept ones are missing from the allowed list below, so
  // losing one fails the test.
  write_file(h("Library/Caches/Homebrew/downloads/abc--wget.bottle.tar.gz"), std::string(50'000, 'b'));
  write_file(h("Library/Caches/Homebrew/api/formula.jws.json"), "{}");
  write_file(h(".npm/_cacache/blob"), std::string(40'000, 'n'));
  write_file(h(".npm/settings.json"), "{}");
  write_file(h(".cache/uv/wheels-v5/w.whl"), std::string(20'000, 'u'));
  write_file(h(".cache/uv/notes.txt"), "mine");
  write_file(h(".cargo/registry/cache/crate.crate"), std::string(10'000, 'c'));
  write_file(h(".cargo/registry/index/config.json"), "{}");
  write_file(h(".cargo/bin/cargo-tool"), "installed");
  // Go keeps its module cache read-only; an ordinary user can still clear it.
  write_file(h("go/pkg/mod/golang.org/x/text@v0.1.0/doc.go"), std::string(10'000, 'g'));
  write_file(h("go/pkg/mod/cache/download/list"), "v0.1.0");
  write_file(h("go/pkg/mod/my-notes.txt"), "mine");
  write_file(h("go/bin/tool"), "installed");
  // Deleting a file needs write permission on its folder, so without that bit doc.go cannot go
  // until the permission is put back. The mode is set last because the file could not be created
  // afterwards.
  fs::permissions(h("go/pkg/mod/golang.org/x/text@v0.1.0"), fs::perms::owner_read | fs::perms::owner_exec);
  // pip's cache set in its own settings file.
  write_file(h(".config/pip/pip.conf"), "[global]\ncache-dir = ~/pip-here\n");
  // The settings file names the cache as ~/pip-here, so this also checks that "~" is expanded and
  // that the default pip folder is not assumed. Of the two entries, http-v2 is cleared and
  // selfcheck stays.
  write_file(h("pip-here/http-v2/a/blob"), std::string(30'000, 'p'));
  write_file(h("pip-here/selfcheck/x.json"), "{}");

  // Root ignores folder permissions, so the read-only module folder would prove nothing if the run
  // kept root's rights. The optional lets the test end the change of user before its checks.
  std::optional<testing::ScopedTestUser> user;
  user.emplace(std::vector<fs::path>{root()});
  const auto r =
      reclaim({{"categories", {"package_managers"}}},
              {h("Library/Caches/Homebrew/downloads"), h(".npm/_cacache"), h(".cache/uv/wheels-v5"),
               h(".cargo/registry/cache"), h("go/pkg/mod/golang.org"), h("go/pkg/mod/cache"), h("pip-here/http-v2")});
  user.reset();
  for (const char* gone : {"Library/Caches/Homebrew/downloads", ".npm/_cacache", ".cache/uv/wheels-v5",
                           ".cargo/registry/cache", "go/pkg/mod/golang.org", "go/pkg/mod/cache", "pip-here/http-v2"})
    EXPECT_FALSE(fs::exists(h(gone))) << gone;
  EXPECT_EQ(pm_log(), "");

  const json& g = group(r, "package_managers");
  // The large files add up to 50,000 + 40,000 + 20,000 + 10,000 + 10,000 + 30,000 = 160,000 bytes.
  // The upper bound leaves room for rounding up to whole disk blocks and for the folders
  // themselves.
  const std::uint64_t deleted = g["deleted_bytes"];
  EXPECT_GE(deleted, 160'000u) << r.output;
  EXPECT_LT(deleted, 400'000u);
  EXPECT_EQ(g["deleted"], "~" + size_text(deleted));
  EXPECT_EQ(g["verified"], false);
  EXPECT_EQ(g["failed"], json::array()) << r.output;
  std::vector<std::string> shrank;
  // The folder reported as shrunk is the cache root, pip-here, not the http-v2 entry that was
  // deleted in it.
  for (const json& f : g["shrank"]) shrank.push_back(f["path"]);
  EXPECT_NE(std::find(shrank.begin(), shrank.end(), h("pip-here").string()), shrank.end()) << r.output;
}

TEST_F(ReclaimTest, DeletedBytesThatFreeNoSpaceGetTheSnapshotNote) {
  write_file(h("Library/Caches/com.example/x"), std::string(8000, 'e'));
  // Bytes are deleted while df reports the same free space, which is what brings up the note. No
  // tmutil script exists yet, so the note cannot blame snapshots and gives the general reason.
  auto r = reclaim({{"categories", {"user_caches"}}}, {h("Library/Caches/com.example")});
  EXPECT_NE(
      r.output.find("\nFree space: 2.0 GB \u2192 2.0 GB (+0 bytes).\nDeleted bytes aren't showing as free space \u2014 "
                    "something else on the Mac is writing, or the blocks are still held. Not a failed cleanup; "
                    "don't re-run.\n"),
      std::string::npos)
      << r.output;
  EXPECT_EQ(r.data["free_delta_kb"], 0);

  // The heading line is not a snapshot, so the expected count is 2 although three lines are
  // printed. The script fails for any other arguments, so a changed tmutil call would show up
  // here.
  make_script(root() / "no-tmutil", "[ \"$1 $2\" = \"listlocalsnapshots /\" ] || exit 1\n"
                                    "echo 'Snapshots for disk /:'\n"
                                    "echo 'com.apple.TimeMachine.2026-12-16-101500.local'\n"
                                    "echo 'com.apple.TimeMachine.2026-12-16-111500.local'");
  // The first run deleted this file, so it is written again; with nothing to delete there would be
  // no note to check.
  write_file(h("Library/Caches/com.example/x"), std::string(8000, 'e'));
  r = reclaim({{"categories", {"user_caches"}}}, {h("Library/Caches/com.example")});
  EXPECT_NE(r.output.find("\nDeleted bytes aren't free space yet: 2 Time Machine local snapshot(s) still hold them."),
            std::string::npos)
      << r.output;

  // Nothing deleted: no note at all.
  r = reclaim({{"categories", {"user_caches"}}}, {});
  EXPECT_EQ(r.output.find("Deleted bytes aren't"), std::string::npos);
  // A group that ran and found nothing gives "0 bytes". A run in which the one group asked for was
  // skipped starts with "Deleted nothing." instead, as the Xcode test checks.
  EXPECT_EQ(r.output.rfind("Deleted 0 bytes (verified gone).\n", 0), 0u);
}

TEST_F(ReclaimTest, WhatTolkMovedIntoACacheFolderStaysAndTheRecordNamesWhatWent) {
  write_file(h("Library/Caches/desktop-old/family.jpg"), "photos");
  write_file(h("Library/Caches/archive/docs/thesis.txt"), "years of work");
  write_file(h("Library/Caches/com.example/x"), std::string(8000, 'e'));
  const fs::path db_path = root() / "data/journal.db";
  fs::create_directories(db_path.parent_path());
  {
    // Two kinds of journal row are covered. The move carries undo input whose source is the item's
    // present place; the copy has no undo at all, so its description is the one part of the row
    // that names where the copy went. The block ends the database handle's life before the tool
    // reads the file.
    journal::Db db = journal::init_db(db_path.string());
    (void)journal::record_change_with_outcome(
        db, "s1", "mac_move_file",
        {"Moved '" + h("Desktop").string() + "' to '" + h("Library/Caches/desktop-old").string() + "'", "mac_move_file",
         json{{"destination", h("Desktop").string()}, {"source", h("Library/Caches/desktop-old").string()}}},
        {});
    (void)journal::record_change_with_outcome(
        db, "s1", "mac_move_file",
        {"Copied '/x/docs' to '" + h("Library/Caches/archive/docs").string() + "'", "", nullptr}, {});
  }
  const auto r = reclaim({{"categories", {"user_caches"}}}, {h("Library/Caches/com.example")}, {}, db_path);
  ASSERT_FALSE(r.data.contains("error")) << r.output;
  EXPECT_TRUE(fs::exists(h("Library/Caches/desktop-old/family.jpg")));
  EXPECT_TRUE(fs::exists(h("Library/Caches/archive/docs/thesis.txt")));
  EXPECT_FALSE(fs::exists(h("Library/Caches/com.example")));
  std::vector<std::string> left = r.data["left_alone"];
  std::sort(left.begin(), left.end());
  // The two entries show two ways to be protected: desktop-old is itself a moved item, while
  // archive merely holds one, docs, and is left whole because deleting it would take docs along.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(h("Library/Caches/archive").string() +
                                  " \u2014 left alone \u2014 Tolk moved or "
                                  "copied " +
                                  h("Library/Caches/archive/docs").string()))
      << left[0];
  EXPECT_TRUE(left[1].starts_with(h("Library/Caches/desktop-old").string() + " \u2014 left alone \u2014 Tolk moved"))
      << left[1];
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_TRUE(r.changes[0].description.ends_with("from User app caches (~/Library/Caches): " +
                                                 h("Library/Caches/com.example").string()))
      << r.changes[0].description;
  EXPECT_EQ(group(r, "user_caches")["deleted_paths"], json::array({h("Library/Caches/com.example").string()}));

  // A journal that cannot be read cannot say what Tolk put there: nothing is touched.
  write_file(root() / "bad/journal.db", "this is not a database, it is plain text of some length");
  // Here no path is allowed to change, so a run that went ahead and treated the journal as empty
  // would fail, even if it deleted nothing but real cache files.
  const auto refused = reclaim({{"categories", {"user_caches"}}}, {}, {}, root() / "bad/journal.db");
  EXPECT_EQ(refused.data["error"], "journal_unreadable");
  EXPECT_TRUE(refused.changes.empty());
  EXPECT_TRUE(fs::exists(h("Library/Caches/desktop-old/family.jpg")));
}

TEST_F(ReclaimTest, APackageManagerWhoseCacheHoldsWhatTolkMovedThereIsLeftAlone) {
  write_file(h("Desktop/family.jpg"), "photos");
  write_file(h("Desktop/work/report.txt"), "quarterly figures");
  write_file(h(".cache/pip/http/a/blob"), std::string(30'000, 'p'));
  fs::create_directories(h(".cache/pip/http/d"));
  write_file(h(".npm/_cacache/blob"), std::string(40'000, 'n'));
  write_file(h("Library/Caches/com.example/x"), std::string(8000, 'e'));
  // The contents of Desktop have to be noted before the move, while they are still in their first
  // place. The undo input is kept so that the end of the test can put them back.
  testing::NothingLost nothing_lost;
  nothing_lost.track(h("Desktop"));
  const fs::path journal_file = root() / "data/journal.db";
  nothing_lost.add_undo(move_by_tolk(h("Desktop"), h(".cache/pip/http/d"), journal_file));
  ASSERT_TRUE(fs::exists(h(".cache/pip/http/d/Desktop/family.jpg")));

  // The pip cache is missing from the allowed list altogether. Even its ordinary blob must stay,
  // because one moved item holds back all of that manager's caches, while npm's is still cleared.
  const auto r = reclaim(json::object(), {h(".npm/_cacache"), h("Library/Caches/com.example")}, {}, journal_file);
  EXPECT_EQ(nothing_lost.lost(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(h(".cache/pip/http/a/blob")));
  EXPECT_FALSE(fs::exists(h(".npm/_cacache")));  // the other managers' caches are still cleared

  const std::string moved = h(".cache/pip/http/d/Desktop").string();
  const std::string why = "left alone \u2014 Tolk moved or copied " + moved +
                          " into this cache, and the clearing of pip's cache would delete it";
  const json& g = group(r, "package_managers");
  // The skipped entry names the manager's cache folder; the moved item inside it appears in the
  // reason.
  EXPECT_EQ(g["skipped"], json::array({{{"path", h(".cache/pip").string()}, {"reason", why}}}));
  EXPECT_GT(g["deleted_bytes"].get<std::uint64_t>(), 40'000u);
  EXPECT_NE(r.output.find("\nLeft alone on purpose:\n- " + h(".cache/pip").string() + " \u2014 " + why + "\n"),
            std::string::npos)
      << r.output;
  EXPECT_GT(group(r, "user_caches")["deleted_bytes"].get<std::uint64_t>(), 0u);
  // Surviving is not enough: the recorded undo must still bring the folder back after the reclaim.
  EXPECT_EQ(nothing_lost.restore_all(), std::vector<std::string>{});
}

TEST_F(ReclaimTest, WithNothingOfTolksInItsCacheItIsClearedAndCounted) {
  write_file(h(".cache/pip/http/a/blob"), std::string(30'000, 'p'));
  // Something Tolk moved elsewhere holds nothing back.
  write_file(h("Downloads/setup.zip"), "zip");
  // The folder exists before the move, so setup.zip is placed inside it and keeps its name.
  fs::create_directories(h("Archive"));
  const fs::path journal_file = root() / "data/journal.db";
  (void)move_by_tolk(h("Downloads/setup.zip"), h("Archive"), journal_file);

  const auto r = reclaim({{"categories", {"package_managers"}}}, {h(".cache/pip/http")}, {}, journal_file);
  EXPECT_FALSE(fs::exists(h(".cache/pip/http")));
  EXPECT_TRUE(fs::exists(h("Archive/setup.zip")));
  const json& g = group(r, "package_managers");
  EXPECT_EQ(g["skipped"], json::array());
  EXPECT_GT(g["deleted_bytes"].get<std::uint64_t>(), 30'000u);
  // One folder shrank, so its size equals the group's total. That is why the checks on the output
  // and the record below can use deleted_bytes for the folder's own figure.
  EXPECT_EQ(g["shrank"].size(), 1u);
  EXPECT_EQ(g["shrank"][0]["path"], h(".cache/pip").string());
  EXPECT_EQ(r.output.rfind("Deleted 0", 0), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n  - " + h(".cache/pip").string() + ": " + size_text(g["deleted_bytes"]) + "\n"),
            std::string::npos)
      << r.output;
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_TRUE(
      r.changes[0].description.ends_with(": " + h(".cache/pip").string() + " (" + size_text(g["deleted_bytes"]) + ")"))
      << r.changes[0].description;
}

// What cannot be measured or placed is said, never reported as 0 bytes.
TEST_F(ReclaimTest, WhatCannotBeMeasuredOrPlacedIsSaid) {
  write_file(h("custom-pip/http/blob"), std::string(30'000, 'p'));
  {
    // A relative path depends on the folder a program is started in, so it names no definite
    // place. The entry is listed under the program's name because there is no folder to show. The
    // override ends with this block, before the next one is set.
    ScopedEnv relative(std::map<std::string, std::optional<std::string>>{{"PIP_CACHE_DIR", "pip-cache"}});
    const auto r = reclaim({{"categories", {"package_managers"}}}, {});
    const json& g = group(r, "package_managers");
    EXPECT_EQ(g["unmeasured"], json::array({{{"path", "pip3"},
                                             {"reason",
                                              "its settings name a cache Tolk can't place (PIP_CACHE_DIR "
                                              "`pip-cache`), so nothing there is cleared or counted"}}}));
  }
  // Permissions stop an ordinary user only.
  ScopedEnv custom(std::map<std::string, std::optional<std::string>>{{"PIP_CACHE_DIR", h("custom-pip").string()}});
  std::optional<testing::ScopedTestUser> user(std::in_place, std::vector<fs::path>{root()});
  // If the process is still root after the attempt, the locked folder could be read anyway and the
  // expected "no permission" would not appear, so the test is skipped.
  if (!user->dropped() && ::geteuid() == 0) GTEST_SKIP() << "needs an ordinary user";
  fs::permissions(h("custom-pip"), fs::perms::none);
  const auto r = reclaim({{"categories", {"package_managers"}}}, {});
  // Access is given back before the checks, because looking up the blob inside a closed folder
  // would fail for an ordinary user.
  fs::permissions(h("custom-pip"), fs::perms::owner_all);
  user.reset();
  EXPECT_TRUE(fs::exists(h("custom-pip/http/blob")));
  const json& g = group(r, "package_managers");
  EXPECT_EQ(g["unmeasured"], json::array({{{"path", h("custom-pip").string()}, {"reason", "no permission"}}}));
  EXPECT_EQ(g["deleted_bytes"], 0);
  EXPECT_EQ(r.output.rfind("Deleted nothing.\n", 0), 0u) << r.output;
}

TEST_F(ReclaimTest, AFolderInsideAnotherMeasuredFolderCountsOnce) {
  // pnpm's store is set inside the one the table has; ~/.cache/pip is a link to the Mac's pip
  // cache folder.
  write_file(h(".npmrc"), "store-dir=~/Library/pnpm/store/v3\n");
  // The settings name store/v3, which lies inside the table's own pnpm/store. Measured separately,
  // this blob would be counted under both folders.
  write_file(h("Library/pnpm/store/v3/files/blob"), std::string(50'000, 's'));
  write_file(h("Library/Caches/pip/http/blob"), std::string(60'000, 'p'));
  fs::create_directories(h(".cache"));
  fs::create_directory_symlink(h("Library/Caches/pip"), h(".cache/pip"));

  const auto r =
      reclaim({{"categories", {"package_managers"}}}, {h("Library/pnpm/store/v3"), h("Library/Caches/pip/http")});
  EXPECT_FALSE(fs::exists(h("Library/Caches/pip/http")));
  const json& g = group(r, "package_managers");
  // The two blobs hold 50,000 + 60,000 = 110,000 bytes, the least a correct figure can be.
  const std::uint64_t deleted = g["deleted_bytes"];
  EXPECT_GE(deleted, 110'000u);
  EXPECT_LT(deleted, 200'000u);  // each file counted twice would be 220,000 at the least
  std::vector<std::string> shrank;
  for (const json& f : g["shrank"]) shrank.push_back(f["path"]);
  std::sort(shrank.begin(), shrank.end());
  // Of two nested folders the outer one is reported, and a linked folder is reported under the
  // path it leads to, so ~/.cache/pip does not appear.
  EXPECT_EQ(shrank, (std::vector<std::string>{h("Library/Caches/pip").string(), h("Library/pnpm/store").string()}));
}

TEST_F(ReclaimTest, ProgramsThatHangEndAtTheirDeadline) {
  fs::create_symlink("/usr/bin/sleep", root() / "tools" / "sleep");
  // exec replaces the shell with sleep, so ending the started process ends the sleep itself and
  // leaves no child holding the output open.
  for (const char* program : {"pgrep", "df", "no-tmutil"}) make_script(root() / program, "exec sleep 600");
  write_file(h("Library/Caches/com.apple.dt.Xcode/cache.db"), "x");
  write_file(h("Library/Caches/com.example/x"), std::string(8000, 'e'));
  ReclaimLimits limits;
  limits.program = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const auto r = reclaim({{"categories", {"xcode", "user_caches"}}}, {h("Library/Caches/com.example")}, limits);
  // The scripts would sleep for 600 seconds, so finishing within 30 shows that the 200 ms deadline
  // ended them. The wide margin allows for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // No answer about Xcode counts as a reason to keep its caches, as if it were running. The folder
  // lies in ~/Library/Caches, so the user-cache group has to respect this too.
  EXPECT_TRUE(fs::exists(h("Library/Caches/com.apple.dt.Xcode/cache.db")));
  EXPECT_NE(r.output.find("skipped \u2014 couldn't check whether Xcode is running"), std::string::npos) << r.output;
  // Without an answer from df the free space is shown as 0 bytes, and the run still completes.
  EXPECT_EQ(r.data["free_before"], "0 bytes");
}

TEST_F(ReclaimTest, WhileXcodeRunsItsCachesStay) {
  xcode_running();
  write_file(h("Library/Caches/com.apple.dt.Xcode/cache.db"), std::string(4000, 'x'));
  write_file(h("Library/Developer/Xcode/DerivedData/P/x"), "x");
  write_file(h("Library/Caches/com.example/x"), std::string(4000, 'e'));
  // The keys are given out of table order and with one repeated. The result has two groups with
  // xcode first, so duplicates are dropped and the table's order is used.
  const auto r = reclaim({{"categories", {"user_caches", "xcode", "xcode"}}}, {h("Library/Caches/com.example")});
  EXPECT_TRUE(fs::exists(h("Library/Caches/com.apple.dt.Xcode/cache.db")));
  ASSERT_EQ(r.data["categories"].size(), 2u);
  EXPECT_EQ(r.data["categories"][0]["category"], "xcode");
  EXPECT_NE(r.output.find("- Xcode DerivedData / DeviceSupport / simulator caches (rebuilds on next compile): nothing "
                          "removed \u2014 see \"couldn't touch\" below\n"),
            std::string::npos);
  EXPECT_NE(r.output.find("\nCouldn't touch:\n- Xcode DerivedData / DeviceSupport / simulator caches (rebuilds on next "
                          "compile) \u2014 skipped \u2014 Xcode is running\n"),
            std::string::npos);
  // A whole group that was skipped is listed under "Couldn't touch", while this single folder, met
  // by the user-cache group, is listed as left alone.
  EXPECT_NE(r.output.find("- " + h("Library/Caches/com.apple.dt.Xcode").string() + " \u2014 left alone \u2014 Xcode is running"),
            std::string::npos);

  // With nothing else to delete the first line says so.
  const auto only = reclaim({{"categories", {"xcode"}}}, {});
  EXPECT_EQ(only.output.rfind("Deleted nothing.\n", 0), 0u);
}

TEST_F(ReclaimTest, OldInstallersByAgeAndName) {
  write_file(apps() / "Install macOS Ventura.app/Contents/x", std::string(6000, 'v'));
  // Ventura meets all the conditions: the name, the .app ending and an age of 30 days against the
  // limit of 14. Each item below misses one: Sonoma is new, Notes is not an app, and Safari lacks
  // the name.
  set_age_days(apps() / "Install macOS Ventura.app", 30);
  write_file(apps() / "Install macOS Sonoma.app/Contents/x", "new");
  write_file(apps() / "Install macOS Notes.txt", "old but not an app");
  set_age_days(apps() / "Install macOS Notes.txt", 30);
  write_file(apps() / "Safari.app/Contents/x", "app");
  set_age_days(apps() / "Safari.app", 30);
  const json input = {{"categories", {"old_installers"}}};
  // What this group deletes is not rebuilt by its owner, so asking for it raises the tier from
  // SafeAction to NeedsApproval.
  EXPECT_EQ(MacClearCaches().safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
  const auto r = reclaim(input, {apps() / "Install macOS Ventura.app"});
  EXPECT_FALSE(fs::exists(apps() / "Install macOS Ventura.app"));
  EXPECT_EQ(group(r, "old_installers")["recoverable"], false);
  ASSERT_EQ(r.changes.size(), 1u);
  // The record names what it deleted, in the unit that fits.
  const std::string& said = r.changes[0].description;
  EXPECT_TRUE(said.starts_with("Deleted ")) << said;
  EXPECT_NE(said.find(" KB from Remove macOS installers older than 14 days (/Applications/Install macOS*.app): "),
            std::string::npos)
      << said;
  EXPECT_TRUE(said.ends_with(": " + (apps() / "Install macOS Ventura.app").string())) << said;

  // While an installer runs the group is skipped.
  make_script(root() / "pgrep", "[ \"$2\" = InstallAssistant ] && exit 0\nexit 1");
  // This installer is old enough to be deleted, so it stays in the next two runs just because the
  // group is skipped.
  write_file(apps() / "Install macOS Monterey.app/x", "x");
  set_age_days(apps() / "Install macOS Monterey.app", 30);
  const auto skipped = reclaim(input, {});
  EXPECT_NE(skipped.output.find("skipped \u2014 a macOS installer is running"), std::string::npos);
  // An exit code of 3 means neither "found" nor "not found". The group is skipped then as well,
  // with its own wording, since an installer might be running.
  make_script(root() / "pgrep", "exit 3");
  EXPECT_NE(reclaim(input, {}).output.find("skipped \u2014 couldn't check for a running macOS installer"), std::string::npos);
}

TEST_F(ReclaimTest, WithoutAUsableHomeNothingIsTouched) {
  write_file(h("Library/Caches/x/y"), "y");
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("/"),
                                                   std::optional<std::string>("relative/home"), std::optional<std::string>("")}) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv no_home({{"HOME", value}});
    // The tool is called directly because reclaim() expects HOME to be the temporary home. home()
    // is built from the temporary folder, not from HOME, so the snapshots still look at the right
    // tree.
    const Tree before = snapshot(home());
    const auto r = MacClearCaches().execute(json::object());
    EXPECT_EQ(snapshot(home()), before);
    EXPECT_EQ(r.output.rfind("Couldn't run reclaim: HOME is not set", 0), 0u);
    EXPECT_EQ(r.data["error"], "no_home");
    EXPECT_TRUE(r.changes.empty());
  }
}

TEST_F(ReclaimTest, InvalidCategoriesAreRefusedBeforeAnythingRuns) {
  write_file(h("Library/Caches/x/y"), "y");
  struct Case {
    json categories;
    const char* detail;
  };
  // The last case starts with a valid key, so it shows that one bad entry refuses the whole
  // request and the valid group does not run. It also shows that keys are case-sensitive.
  const Case cases[] = {
      {json::array({"all"}),
       "unknown category `all` \u2014 valid: package_managers, app_caches, xcode, user_caches, old_installers"},
      {"user_caches", "`categories` must be an array of category keys"},
      {json::array({1}), "`categories` entries must be strings"},
      {json::array({"user_caches", "User_Caches"}),
       "unknown category `User_Caches` \u2014 valid: package_managers, app_caches, xcode, user_caches, old_installers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.categories.dump());
    const json input = {{"categories", c.categories}};
    // Input that will be refused is rated NeedsApproval, so a request the tool cannot make sense
    // of does not pass as a safe action.
    EXPECT_EQ(MacClearCaches().safety_tier_for_input(input), tools::SafetyTier::NeedsApproval);
    const auto r = reclaim(input, {});
    EXPECT_EQ(r.output, std::string("Couldn't run reclaim: ") + c.detail);
    // The whole object is compared, so a refusal carries these two fields and no group results.
    EXPECT_EQ(r.data, (json{{"detail", c.detail}, {"error", "invalid_categories"}}));
  }
  // A missing list, a null and an empty array all mean that no group was asked for, which stands
  // for the recoverable ones.
  for (const json& input : {json::object(), json{{"categories", nullptr}}, json{{"categories", json::array()}},
                            json{{"categories", {"xcode", "user_caches"}}}}) {
    EXPECT_EQ(MacClearCaches().safety_tier_for_input(input), tools::SafetyTier::SafeAction);
  }
  EXPECT_TRUE(pm_log().empty());
}

TEST(ReclaimMeasureTest, AllocatedSizeWithoutFollowingLinksAndHardLinksOnce) {
  testing::TempDir dir;
  const fs::path t = dir.path() / "tree";
  write_file(t / "a", std::string(10'000, 'a'));
  fs::create_hard_link(t / "a", t / "a-again");
  write_file(dir.path() / "outside/big", std::string(1'000'000, 'b'));
  fs::create_directory_symlink(dir.path() / "outside", t / "link");
  struct stat st {};
  ::lstat((t / "a").c_str(), &st);
  // st_blocks counts units of 512 bytes whatever the file system's block size is. A 10,000-byte
  // file in 4 KiB blocks takes three of them, so st_blocks is 24 and the result is 12,288.
  const std::uint64_t file_bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
  const MeasureResult m = measure(t.string());
  ASSERT_EQ(m.kind, MeasureResult::Kind::Measured);
  EXPECT_FALSE(m.partial);
  EXPECT_GE(m.bytes, file_bytes);
  // With 12,288 bytes for the file the bound is 24,576 + 65,536 = 90,112, enough for the folder's
  // own blocks but far below the 1,000,000 bytes behind the link.
  EXPECT_LT(m.bytes, 2 * file_bytes + 64 * 1024);  // the link's target is not counted
  EXPECT_EQ(measure((dir.path() / "missing").string()).kind, MeasureResult::Kind::Absent);
  if (::geteuid() != 0) {
    fs::create_directories(t / "locked/inner");
    fs::permissions(t / "locked", fs::perms::none);
    // A locked folder deeper in the tree makes the figure partial, because the rest can still be
    // added up. When the locked folder is itself the starting point there is nothing to add, so it
    // is unmeasurable.
    EXPECT_TRUE(measure(t.string()).partial);
    EXPECT_EQ(measure((t / "locked").string()).kind, MeasureResult::Kind::Unmeasurable);
    fs::permissions(t / "locked", fs::perms::owner_all);
  }
}

TEST(ReclaimTextTest, SizesAndDfAvailable) {
  // The pairs sit on the edges between units: 1,023 stays in bytes and 1,024 becomes 1.0 KB. In
  // between, 12,800 / 1,024 gives 12.5 KB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {12'800, "12.5 KB"},
      {1024 * 1024, "1.0 MB"},
      {1023ull * 1024 * 1024, "1023.0 MB"},
      {1'610'612'736, "1.5 GB"},
      {1024ull * 1024 * 1024, "1.0 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
  const std::string header = "Filesystem 1024-blocks Used Available Capacity iused ifree %iused Mounted on\n";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> kb;
  };
  // The available figure is the fourth field, so extra columns after it and a carriage return at
  // the end do no harm. A line that is too short, a negative number, or no second line gives no
  // value, not 0.
  const Case cases[] = {
      {header + "/dev/disk1s1s1  488245288  15000000  250000000  6%  1 2 0%  /\n", 250000000},
      {header + "/dev/disk1s1s1 488245288 15000000 250000000 6% /\r\n", 250000000},
      {header + "/dev/disk1s1s1 488245288 15000000\n", std::nullopt},
      {header + "/dev/disk1s1s1 488245288 15000000 -12 6% /\n", std::nullopt},
      {header, std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_df_avail_kb(c.text), c.kb);
  }
  EXPECT_EQ(expand_home("~", "/Users/u"), "/Users/u");
  EXPECT_EQ(expand_home("~/Library", "/Users/u"), "/Users/u/Library");
  // "~other" means another user's home in a shell, so the tilde is replaced just when it stands
  // alone or is followed by a slash.
  EXPECT_EQ(expand_home("~other/x", "/Users/u"), "~other/x");
  EXPECT_EQ(expand_home("/Applications", "/Users/u"), "/Applications");
}

}  // namespace
}  // namespace tolk::platform::macos
