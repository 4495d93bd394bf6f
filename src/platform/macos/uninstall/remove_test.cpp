// The removal run on real files in a temporary root, with scripted effects that log each call:
// the fixed order of effects, the refusals that change nothing, a declined or cancelled prompt,
// receipts, the undo record (also after the process dies mid-run), and nothing lost.
#include "platform/macos/uninstall/remove.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/fs.hpp"
#include "core/sys_paths.hpp"
#include "platform/macos/apps/removal_fixture.hpp"
#include "platform/macos/uninstall/undo_record.hpp"

namespace tolk::uninstall::remove {
namespace {

namespace fs = std::filesystem;
using platform::macos::apps::TrashOutcome;

// Effects that log every call and answer as the test says; the Trash and the administrator
// batch act for real (the batch as root over the test user, on the fake /Library).
class ScriptedEffects final : public Effects {
 public:
  // One list for all effects, so a test can check the order between different kinds of call and
  // not just their number. Paths are logged by file name alone, which keeps expected lists
  // independent of the temporary root.
  std::vector<std::string> log;
  // Answers of pids_inside in turn; the last one repeats.
  std::vector<std::vector<int>> pids = {{}};
  std::optional<std::string> open_error;
  std::optional<std::string> disable_error;
  // When unset, the batch really runs. When set, nothing under the fake /Library moves unless the
  // hook itself calls a real elevate, as the crash test does.
  std::function<ElevateAnswer(const std::string&)> on_elevate;
  std::function<void(std::size_t)> before_trash;  // with how many Trash calls came before

  // Logging is all this does. Whether the app then quits is decided by the answers in pids, so a
  // test must script both sides of a quit.
  EffectStatus terminate_app(const std::string& id) override { return note("terminate_app " + id); }
  // The front answer is dropped only while another one follows, so front() stays valid as long as
  // a test supplies at least one answer. With {{4242}, {}} the first call says running and every
  // later call says gone; a lone {{4242}} is an app that stays open for good.
  std::vector<int> pids_inside(const std::string&) override {
    log.push_back("pids_inside");
    std::vector<int> answer = pids.front();
    if (pids.size() > 1) pids.erase(pids.begin());
    return answer;
  }
  // The log entry is written and before_trash runs ahead of the move, so a hook that kills the
  // process leaves this call's items where they were. The counter goes up after the hook, so the
  // hook sees 0 on the first call. One log line per call also shows how the run groups paths:
  // separate lines mean separate calls.
  std::vector<TrashOutcome> trash(const std::vector<std::string>& paths) override {
    std::string line = "trash";
    for (const auto& p : paths) line += " " + fs::path(p).filename().string();
    log.push_back(line);
    if (before_trash) before_trash(trash_calls_);
    ++trash_calls_;
    return platform::macos::apps::move_paths_to_trash(paths);
  }
  EffectStatus put_back(const std::string& landed, const std::string& original) override {
    log.push_back("put_back " + fs::path(original).filename().string());
    return real_.put_back(landed, original);
  }
  EffectStatus open(const std::string& path) override {
    log.push_back("open " + fs::path(path).filename().string());
    return {open_error};
  }
  // Only "disable" can be made to fail; a bootout answers without an error in every test. Both
  // verbs go into the log with their full domain target, so a job addressed in the wrong domain
  // shows up as a mismatch.
  EffectStatus launchctl(const std::string& verb, const std::string& target) override {
    log.push_back("launchctl " + verb + " " + target);
    return {verb == "disable" ? disable_error : std::nullopt};
  }
  LoadedAnswer loaded(const std::string& target) override {
    log.push_back("loaded " + target);
    return {false, std::nullopt};
  }
  ElevateAnswer elevate(const std::string& script) override {
    log.push_back("elevate");
    return on_elevate ? on_elevate(script) : real_.elevate(script);
  }
  // Returns at once, so the quit grace does not slow the tests, while the log still shows each
  // wait between two looks at the process list.
  void sleep(std::chrono::milliseconds) override { log.push_back("sleep"); }

 private:
  EffectStatus note(std::string line) {
    log.push_back(std::move(line));
    return {};
  }
  // Does the real work for put_back and for elevate without a hook, so those tests check files on
  // disk and not just the log.
  RealEffects real_;
  std::size_t trash_calls_ = 0;
};

// Gives no team, no groups and no running app, so whether the app is open comes solely from the
// scripted pids_inside answers.
class NoProbe final : public BundleProbe {
 public:
  std::optional<std::string> team_id(const std::string&) const override { return std::nullopt; }
  std::vector<std::string> app_groups(const std::string&) const override { return {}; }
  bool running(const std::string&) const override { return false; }
};

// Builds one app with items on both sides of the split: r1, r2 and r4 are outside the fake
// /Library and go to the Trash, r3 and r5 are under it and need the batch. A test first fills
// stored_, then calls track_fixture, then runs; env() hands out pointers into this fixture, so an
// Environment must not outlive it.
class RemoveRunTest : public platform::macos::apps::RemovalFixture {
 protected:
  void SetUp() override {
    // Comes first because every path below is built from the base fixture's root() and home().
    RemovalFixture::SetUp();
    const std::string standins = std::string(TOLK_SOURCE_DIR) + "/standin/macos/";
    sys_paths::set("launchctl", standins + "launchctl");
    // A copy the test user may run (the source tree need not be open to that user).
    const fs::path pkgutil = root() / "bin" / "pkgutil";
    fs::create_directories(pkgutil.parent_path());
    fs::copy_file(standins + "pkgutil", pkgutil);
    // Mode 0755: the copy must be executable for users other than its owner.
    fs::permissions(pkgutil, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    sys_paths::set("pkgutil", pkgutil.string());
    receipts_dir_ = root() / "receipts";
    fs::create_directories(receipts_dir_);
    // Children read it, so it goes into the real environment.
    ::setenv("TOLK_STANDIN_RECEIPTS", receipts_dir_.c_str(), 1);

    app_ = root() / "Applications" / "Acme.app";
    testing::write_file(app_ / "Contents" / "Info.plist", "<plist/>");
    agent_ = home() / "Library" / "LaunchAgents" / "com.acme.agent.plist";
    testing::write_file(agent_, "<plist>agent</plist>");
    cache_ = home() / "Library" / "Caches" / "com.acme.app";
    testing::write_file(cache_ / "blob", "cache");
    daemon_ = root() / "Library" / "LaunchDaemons" / "com.acme.daemon.plist";
    support_ = root() / "Library" / "Application Support" / "Acme";
    // The items under the fake /Library belong to root where the machine allows it, as they would
    // on a real system, so the user's own moves cannot stand in for the batch.
    const bool rooted = testing::as_root([&] {
      testing::write_file(daemon_, "<plist>daemon</plist>");
      testing::write_file(support_ / "data" / "store.db", "rows");
    });
    // Without root the same files are made by the current user. Tests that need real foreign
    // ownership skip themselves through foreign_owners_possible; the others still run.
    if (!rooted) {
      testing::write_file(daemon_, "<plist>daemon</plist>");
      testing::write_file(support_ / "data" / "store.db", "rows");
    }
  }

  // An installer receipt: the files it installed, under `location`.
  void receipt(const std::string& id, const fs::path& location, const std::string& files) {
    // The paths in the files list are relative to the location: location support_ with
    // "data/store.db" means support_/data/store.db. The .info file is also what receipt_registered
    // looks for, so the two must keep the same name.
    testing::write_file(receipts_dir_ / (id + ".info"), "version: 1.0\nvolume: /\nlocation: " + location.string() + "\n");
    testing::write_file(receipts_dir_ / (id + ".files"), files);
  }
  bool receipt_registered(const std::string& id) { return fs::exists(receipts_dir_ / (id + ".info")); }

  // The variable belongs to the whole process, so it is cleared here to keep a later test from
  // reading this test's receipts folder.
  void TearDown() override {
    ::unsetenv("TOLK_STANDIN_RECEIPTS");
    RemovalFixture::TearDown();
  }

  // The identity is taken at the moment of the call. Create the file before calling this, and make
  // any swap afterwards, or the run has no difference to notice.
  Row row(const std::string& id, const fs::path& path, Class klass, const std::string& kind,
          std::optional<std::string> label = std::nullopt) {
    Row r;
    r.id = id;
    r.path = path.string();
    r.kind = kind;
    r.klass = klass;
    r.removable = true;
    r.label = std::move(label);
    r.identity = identity_of(path);
    return r;
  }
  // A snapshot of the files as they are now, with rows in the order the report is expected to
  // keep. It lists com.acme.pkg as a receipt even in tests that write no receipt files.
  store::Stored stored() {
    Scan s;
    s.app = {"Acme", app_.string(), "com.acme.app", std::nullopt, "1.0", false, InstalledVia::Direct};
    s.rows = {row("r1", app_, Class::App, "bundle"),
              row("r2", agent_, Class::Background, "launch_agent", "com.acme.agent"),
              row("r3", daemon_, Class::Background, "launch_daemon", "com.acme.daemon"),
              row("r4", cache_, Class::CacheLog, "cache"),
              row("r5", support_, Class::UserData, "app_support")};
    s.receipts = {"com.acme.pkg"};
    // The dereference needs a bundle at app_, so a test that moves the app must take its snapshot
    // first.
    return {s, *store::BundleIdentity::of(app_)};
  }
  Environment env(ScriptedEffects& fx) {
    Environment e;
    e.pkgutil = &receipts_;
    e.probe = &probe_;
    e.effects = &fx;
    e.roots.home = home();
    e.roots.library = root() / "Library";
    // The re-check sees the files as they are now.
    e.rescan = [this](const std::string&, const Roots&, const PkgUtil&, const BundleProbe&, std::chrono::milliseconds) {
      // Starts from stored_ as it is when the run calls this, not when env() was called, so later
      // edits to stored_ are seen. Identities are then read again from disk, and that is how a
      // replaced file comes to differ from the stored scan.
      Scan s = stored_.scan;
      for (Row& r : s.rows) r.identity = identity_of(r.path);
      // Runs last, so a test's edit is not overwritten by the refreshed identities.
      if (edit_fresh_) edit_fresh_(s);
      return std::variant<Scan, std::string>(s);
    };
    return e;
  }
  // For runs that must get past the checks. A refusal is recorded as a test failure with its text,
  // and an empty report is returned so the caller does not read the wrong side of the variant.
  Report run_ok(const std::vector<std::string>& ids, ScriptedEffects& fx) {
    Environment e = env(fx);
    auto r = run(stored_, ids, e);
    if (r.index() == 1) {
      ADD_FAILURE() << std::get<1>(r);
      return {};
    }
    record_results(std::get<0>(r));
    return std::get<0>(std::move(r));
  }
  // What the tool journals for staged rows, for the nothing-lost check.
  void record_results(const Report& report) {
    // A staged row must carry a destination, since it is dereferenced here. Trashed rows are left
    // out because the Trash itself records where an item came from.
    for (const RowResult& x : report.results)
      if (x.outcome == Outcome::Staged) nothing_lost_.add_undo({{"original", x.path}, {"staged", *x.destination}});
  }
  // Keyed by row id, so expectations do not depend on the order of results; each value reads like
  // "trashed: moved to the Trash".
  static std::map<std::string, std::string> outcomes(const Report& r) {
    std::map<std::string, std::string> out;
    for (const RowResult& x : r.results) out[x.id] = std::string(to_text(x.outcome)) + ": " + x.detail;
    return out;
  }
  json read_record(const std::string& path) {
    json j;
    // The right side of || runs only when as_root returns false. It then reads the file as the
    // current user, and the comma with true merely makes the assignment usable as an operand.
    testing::as_root([&] { j = json::parse(*read_file(path)); }) || (j = json::parse(*read_file(path)), true);
    return j;
  }

  RealPkgUtil receipts_;
  NoProbe probe_;
  fs::path receipts_dir_;
  fs::path app_, agent_, cache_, daemon_, support_;
  // Serves twice: it is the stored scan given to run, and the base that the scripted re-check
  // copies. An edit made here therefore shows on both sides, while edit_fresh_ changes the
  // re-check alone.
  store::Stored stored_;
  std::function<void(Scan&)> edit_fresh_;
};

TEST_F(RemoveRunTest, RemovesInTheFixedOrderAndWritesACompleteUndoRecord) {
  if (!testing::foreign_owners_possible()) GTEST_SKIP() << "needs root underneath the test user";
  stored_ = stored();
  // The list begins with an empty line, and the receipt must still be forgotten. Both named paths
  // lie inside support_, which the batch takes, so the whole payload counts as gone.
  receipt("com.acme.pkg", support_, "\ndata\ndata/store.db\n");
  track_fixture();
  ScriptedEffects fx;
  fx.pids = {{4242}, {4242}, {}};  // running, asked to quit, gone at the second look
  const Report report = run_ok({"r1", "r2", "r3", "r4", "r5"}, fx);

  const std::string uid = std::to_string(::getuid());
  // The full list is compared, so an extra call fails as well as a missing one. No launchctl call
  // appears for the daemon, because the run itself boots out user-domain jobs only; the closing
  // check still asks about it in the system domain.
  const std::vector<std::string> expected = {
      "pids_inside", "terminate_app com.acme.app", "sleep", "pids_inside", "sleep", "pids_inside",
      "launchctl bootout gui/" + uid + "/com.acme.agent",
      "trash Acme.app", "trash com.acme.agent.plist", "trash com.acme.app",
      "elevate",
      "pids_inside", "loaded gui/" + uid + "/com.acme.agent", "loaded system/com.acme.daemon"};
  EXPECT_EQ(fx.log, expected);
  const auto o = outcomes(report);
  EXPECT_EQ(o.at("r1"), "trashed: moved to the Trash");
  EXPECT_EQ(o.at("r2"), "trashed: moved to the Trash");
  EXPECT_EQ(o.at("r3"), "staged: moved to Tolk's root-owned staging folder");
  EXPECT_EQ(o.at("r4"), "trashed: moved to the Trash");
  EXPECT_EQ(o.at("r5"), "staged: moved to Tolk's root-owned staging folder");
  ASSERT_EQ(report.results.size(), 5u);
  EXPECT_EQ(report.results[0].id, "r1");  // scan order
  // Equal hashes before and after the move show that the folder arrived in staging with the same
  // listing.
  EXPECT_EQ(report.results[4].integrity->at("at_origin").at("sha256"),
            report.results[4].integrity->at("in_staging").at("sha256"));  // the folder's listing
  EXPECT_EQ(report.admin_step.state, AdminStep::State::Ran);
  EXPECT_EQ(report.verify.receipts_forgotten, std::vector<std::string>{"com.acme.pkg"});
  EXPECT_FALSE(receipt_registered("com.acme.pkg"));
  EXPECT_TRUE(report.verify.remaining_ids.empty());
  EXPECT_EQ(report.staging, (root() / "Library/Application Support/Tolk/UninstallStaging" / report.run_id).string());
  const json j = to_json(report);
  EXPECT_EQ(j.at("space_freed"), false);
  EXPECT_EQ(j.at("staging_reap_days"), 14);
  EXPECT_EQ(j.at("admin_step"), json({{"state", "ran"}}));

  ASSERT_TRUE(report.undo_record);
  EXPECT_EQ(*report.undo_record, undo::record_path(home().string(), report.run_id));
  struct stat st {};
  ASSERT_EQ(::stat(report.undo_record->c_str(), &st), 0);
  // The record names the customer's files, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json record = read_record(*report.undo_record);
  EXPECT_EQ(record.at("state"), "complete");
  EXPECT_EQ(record.at("results").size(), 5u);
  EXPECT_EQ(record.at("app").at("bundle_id"), "com.acme.app");
  EXPECT_FALSE(read_file(*report.undo_record)->ends_with("\n"));
  // A complete record must not be picked up as an unfinished run at the next start.
  EXPECT_TRUE(undo::incomplete_runs(home().string()).empty());
}

TEST_F(RemoveRunTest, RefusalsChangeNothing) {
  track_fixture();
  // The cases share one file tree, so each must leave it as it found it. The log field holds the
  // effects a case may cause before the refusal; an empty one means not even a quit request.
  struct Case {
    const char* name;
    std::function<void(ScriptedEffects&)> arrange;
    std::vector<std::string> ids;
    std::string refusal_starts;
    std::vector<std::string> log;
  } cases[] = {
      {"the app was replaced by a new one (new inode)",
       [this](ScriptedEffects&) {
         // The new bundle is built beside the old one, and the old one is kept under another name.
         // With both present at once they cannot share an inode number, which could happen if the
         // old one were deleted first.
         testing::write_file(root() / "NewAcme.app" / "Contents" / "Info.plist", "<plist>2.0</plist>");
         fs::rename(app_, root() / "OldAcme.app");
         fs::rename(root() / "NewAcme.app", app_);
       },
       {"r4"},
       "Refused, nothing was changed: " + app_.string() + " changed since the scan",
       {}},
      {"the app will not quit",
       [](ScriptedEffects& fx) { fx.pids = {{4242}}; },
       {"r1", "r4"},
       "Refused, nothing was changed: Acme is still open. Ask the customer to save their work and quit it",
       {"pids_inside", "terminate_app com.acme.app"}},
      {"the re-check sees another app",
       [this](ScriptedEffects&) { edit_fresh_ = [](Scan& s) { s.app.bundle_id = "com.other"; }; },
       {"r4"},
       "Refused, nothing was changed: " + app_.string() + " is no longer the app that was scanned",
       {}},
      {"the vendor uninstaller with other rows",
       [this](ScriptedEffects&) {
         // Changes the stored row's class after the snapshot; the next pass of the loop takes a
         // fresh snapshot, so the edit does not reach another case.
         stored_.scan.rows[0].klass = Class::VendorUninstaller;
       },
       {"r1", "r4"},
       "Refused, nothing was changed: run the vendor uninstaller on its own",
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot must come before arrange, because the first case swaps the app and relies on
    // the old identity being the stored one.
    stored_ = stored();
    edit_fresh_ = nullptr;
    ScriptedEffects fx;
    c.arrange(fx);
    Environment e = env(fx);
    const auto r = run(stored_, c.ids, e);
    ASSERT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::get<1>(r).starts_with(c.refusal_starts)) << std::get<1>(r);
    // An app that will not quit is waited for, politely, and never signalled.
    std::vector<std::string> log = fx.log;
    // How often the run polls depends on its waiting scheme, so polls and sleeps are dropped from
    // both lists. For the app that will not quit, what remains on each side is the single
    // terminate_app entry.
    std::erase_if(log, [](const std::string& l) { return l == "sleep" || l == "pids_inside"; });
    std::vector<std::string> want = c.log;
    std::erase_if(want, [](const std::string& l) { return l == "pids_inside"; });
    EXPECT_EQ(log, want);
    EXPECT_TRUE(fs::exists(cache_ / "blob"));
    // A refusal must come before the undo record is written, so not even the folder for records
    // may exist. The check holds across cases too, since a folder left by one would fail the next.
    EXPECT_FALSE(fs::exists(undo::records_folder(home().string())));
    // Puts the original bundle back, with its original inode, for the cases that follow.
    if (fs::exists(root() / "OldAcme.app")) {
      fs::remove_all(app_);
      fs::rename(root() / "OldAcme.app", app_);
    }
  }
}

TEST_F(RemoveRunTest, ItemsThatChangedAreSkippedAndTheVendorUninstallerRunsAlone) {
  // Taken before the swap below, so the row carries the old folder's identity. The old folder is
  // then renamed and not deleted, which rules out the new one getting the same inode number.
  stored_ = stored();
  // The cache folder was deleted and made again under the same name: a new inode.
  fs::rename(cache_, home() / "cache-old");
  testing::write_file(cache_ / "blob", "new cache");
  track_fixture();
  ScriptedEffects fx;
  const Report report = run_ok({"r4"}, fx);
  EXPECT_EQ(outcomes(report), (std::map<std::string, std::string>{
                                  {"r4", "skipped_changed: a different file or folder has this name now than the one "
                                         "that was scanned"}}));
  EXPECT_EQ(report.verify.remaining_ids, std::vector<std::string>{"r4"});
  // Nothing moved, so there is nothing to undo and no record is left.
  EXPECT_FALSE(report.undo_record);
  EXPECT_FALSE(report.undo_record_error);
  EXPECT_FALSE(fs::exists(undo::records_folder(home().string())));

  // The vendor's own uninstaller, picked alone: opened, nothing else quit, stopped or moved.
  stored_ = stored();
  // Index 3 is r4, the cache folder, which stands in for an uninstaller. The snapshot was just
  // taken again, so the remade folder now matches its row and is not skipped as changed.
  stored_.scan.rows[3].klass = Class::VendorUninstaller;
  stored_.scan.rows[3].id = "r4";
  ScriptedEffects vendor;
  vendor.pids = {{4242}};
  const Report launched = run_ok({"r4"}, vendor);
  // The app is open throughout, yet no quit is asked for: the uninstaller is opened at once, and
  // the only look at processes is the one for the verification.
  EXPECT_EQ(vendor.log, (std::vector<std::string>{"open com.acme.app", "pids_inside"}));
  EXPECT_EQ(outcomes(launched).at("r4").substr(0, 9), "launched:");
  // The item is still on disk, but a launched uninstaller is not counted as an item the run failed
  // to remove.
  EXPECT_TRUE(launched.verify.remaining_ids.empty());
  EXPECT_EQ(launched.verify.still_running_pids, std::vector<int>{4242});
  EXPECT_FALSE(launched.undo_record);
}

TEST_F(RemoveRunTest, ADeclinedPromptLeavesAdminItemsInPlace) {
  stored_ = stored();
  receipt("com.acme.pkg", support_, "data/store.db\n");
  // A LaunchAgent under /Library: moved by the batch, its job stopped in the user's domain.
  const fs::path lib_agent = root() / "Library" / "LaunchAgents" / "com.acme.libagent.plist";
  testing::as_root([&] { testing::write_file(lib_agent, "<plist/>"); }) || (testing::write_file(lib_agent, "<plist/>"), true);
  // Added after the file was made, so the row holds its real identity. The row lets the test tell
  // a user-domain job under /Library from the system daemon r3.
  stored_.scan.rows.push_back(row("r6", lib_agent, Class::Background, "launch_agent", "com.acme.libagent"));
  track_fixture();
  ScriptedEffects fx;
  // Answers with an error and does not run the script, so every item meant for the batch stays in
  // place.
  fx.on_elevate = [](const std::string&) {
    return ElevateAnswer{"", "the admin step was declined or failed: 0:0: execution error: User canceled. (-128)"};
  };
  const Report report = run_ok({"r3", "r4", "r5", "r6"}, fx);
  const std::string declined = "the admin step was declined or failed: 0:0: execution error: User canceled. (-128)";
  const auto o = outcomes(report);
  EXPECT_EQ(o.at("r3"), "failed: " + declined);
  EXPECT_EQ(o.at("r4"), "trashed: moved to the Trash");
  EXPECT_EQ(o.at("r5"), "failed: " + declined);
  // r3 and r6 both stay, but r6 is a launch agent whose job can be disabled in the user's domain
  // without the administrator, so it is reported as pending and not as plainly failed.
  // disable_error is unset, so that disable succeeds here.
  EXPECT_EQ(o.at("r6"), "pending_removal: the move was refused (" + declined +
                            "); the file is still in place and its job is disabled so it does not start again (verify "
                            "shows whether it is still loaded)");
  EXPECT_EQ(report.admin_step.state, AdminStep::State::DeclinedOrFailed);
  EXPECT_EQ(report.admin_step.detail, declined);
  EXPECT_TRUE(fs::exists(daemon_));
  EXPECT_TRUE(fs::exists(support_ / "data" / "store.db"));
  EXPECT_TRUE(report.verify.receipts_forgotten.empty());
  // The payload file data/store.db is still there, which forbids forgetting the receipt.
  EXPECT_EQ(report.verify.receipts_left, std::vector<std::string>{"com.acme.pkg"});
  // An item pending removal is still in its place, so r6 is listed next to the failed ones.
  EXPECT_EQ(report.verify.remaining_ids, (std::vector<std::string>{"r3", "r5", "r6"}));
  EXPECT_TRUE(receipt_registered("com.acme.pkg"));
  // The state says that the run reached its end, not that every item was removed.
  EXPECT_EQ(read_record(*report.undo_record).at("state"), "complete");
}

TEST_F(RemoveRunTest, ACancelledTurnPutsEveryItemBack) {
  stored_ = stored();
  track_fixture();
  std::atomic<bool> cancel{false};
  ScriptedEffects fx;
  // By the time this hook is called r2 and r4 are already in the Trash, so the run must notice the
  // flag after the prompt returns and undo those moves. r5 is picked to make the prompt necessary.
  fx.on_elevate = [&](const std::string&) {
    cancel = true;  // the turn is cancelled while the prompt is open; the runner stops it
    return ElevateAnswer{"", "the admin step was declined or failed: the turn was cancelled"};
  };
  Environment e = env(fx);
  e.cancel = &cancel;
  const auto r = run(stored_, {"r2", "r4", "r5"}, e);
  // A cancelled run still gives a report and not a refusal, because changes were made and then
  // reversed.
  ASSERT_EQ(r.index(), 0u);
  const Report& report = std::get<0>(r);
  for (const RowResult& x : report.results) EXPECT_EQ(x.outcome, Outcome::Failed) << x.id << " " << x.detail;
  EXPECT_TRUE(fs::exists(agent_));
  EXPECT_TRUE(fs::exists(cache_ / "blob"));
  EXPECT_TRUE(fs::exists(support_ / "data" / "store.db"));
  // Once all items are back the record would describe moves that no longer stand, so it is
  // removed.
  EXPECT_FALSE(report.undo_record);
  EXPECT_FALSE(fs::exists(undo::record_path(home().string(), report.run_id)));
  EXPECT_EQ(std::count(fx.log.begin(), fx.log.end(), "put_back com.acme.app"), 1);
}

TEST_F(RemoveRunTest, UserItemsAloneNeedNoPromptAndForgetNoReceipt) {
  stored_ = stored();
  // The receipt's one entry is the cache folder itself, so its whole payload is gone after the
  // run. It is left all the same, since forgetting a receipt is part of the administrator batch
  // and this run needs none.
  receipt("com.acme.pkg", cache_.parent_path(), "com.acme.app\n");
  track_fixture();
  ScriptedEffects fx;
  fx.pids = {{4242}, {}};  // running, gone once asked to quit
  const Report report = run_ok({"r4"}, fx);
  EXPECT_EQ(std::count(fx.log.begin(), fx.log.end(), "elevate"), 0);
  EXPECT_EQ(report.admin_step.state, AdminStep::State::NotNeeded);
  EXPECT_EQ(report.verify.receipts_left, std::vector<std::string>{"com.acme.pkg"});
  EXPECT_TRUE(report.verify.receipts_forgotten.empty());
  // Only a cache was picked: the app is still asked to quit first.
  EXPECT_EQ(std::count(fx.log.begin(), fx.log.end(), "terminate_app com.acme.app"), 1);
}

// The process dies between the administrator batch and the end of the run: the undo record
// it leaves says where everything went, the next start finds it, and following it puts every
// item back.
TEST_F(RemoveRunTest, ACrashAfterTheBatchLeavesAnIncompleteRecordThatPutsEverythingBack) {
  if (!testing::foreign_owners_possible()) GTEST_SKIP() << "needs root underneath the test user";
  stored_ = stored();
  track_fixture();
  // The run goes into a child process so that it can be killed for real, with no destructor or
  // clean-up to finish the record. The parent shares the files on disk and examines what was left.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit if the run survives, so it does not run the fixture's tear-down
  // on files the parent still needs; the parent's WIFSIGNALED check then fails.
  if (child == 0) {
    ScriptedEffects fx;
    // The batch really moves r3 and r5 before the kill, so the files are in staging while the
    // record still holds what was planned before the prompt.
    fx.on_elevate = [](const std::string& script) {
      RealEffects real;
      (void)real.elevate(script);
      ::kill(::getpid(), SIGKILL);  // dies before reading the batch's report
      return ElevateAnswer{};
    };
    Environment e = env(fx);
    (void)run(stored_, {"r3", "r4", "r5"}, e);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const auto open_runs = undo::incomplete_runs(home().string());
  ASSERT_EQ(open_runs.size(), 1u);
  {
    // The start-up check takes no home argument, so HOME must point at the test home while it
    // runs.
    ScopedEnv env_home({{"HOME", home().string()}});
    EXPECT_EQ(undo::report_incomplete_runs_at_start(), 1u);
  }
  const json record = read_record(open_runs[0].path);
  EXPECT_EQ(record.at("state"), "in_progress");
  std::set<std::string> staged_ids;
  // Planned entries with a staging place are the batch's items. r4 has none, as it went to the
  // Trash. The places come from the record alone, which proves that it is enough to find
  // everything.
  for (const json& p : record.at("planned")) {
    if (!p.contains("staged")) continue;
    staged_ids.insert(p.at("id").get<std::string>());
    nothing_lost_.add_undo({{"original", p.at("path")}, {"staged", p.at("staged")}});
  }
  EXPECT_EQ(staged_ids, (std::set<std::string>{"r3", "r5"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(daemon_)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache_)));  // in the Trash, which says where it was

  // A later batch keeps that run's staging folder while its record stands.
  const fs::path staging = root() / "Library/Application Support/Tolk/UninstallStaging";
  ASSERT_TRUE(testing::as_root([&] {
    // Sets both times of the folder to far more than kStagingReapDays ago, so age alone would make
    // it due for removal and only the standing record can keep it.
    const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};
    ::utimensat(AT_FDCWD, (staging / open_runs[0].run_id).c_str(), old, 0);
  }));
  stored_ = stored();
  // The earlier run has already taken r3, r4 and r5, so the scan is cut down to an item that still
  // exists before the new daemon is added.
  stored_.scan.rows = {row("r2", agent_, Class::Background, "launch_agent", "com.acme.agent")};
  const fs::path more = root() / "Library" / "LaunchDaemons" / "com.acme.more.plist";
  ASSERT_TRUE(testing::as_root([&] { testing::write_file(more, "<plist/>"); }));
  stored_.scan.rows.push_back(row("r7", more, Class::Background, "launch_daemon", "com.acme.more"));
  // The new daemon file was made after track_fixture, so its folder is tracked again to bring it
  // under the nothing-lost check.
  nothing_lost_.track(root() / "Library" / "LaunchDaemons");
  ScriptedEffects fx;
  (void)run_ok({"r7"}, fx);
  ASSERT_TRUE(testing::as_root([&] { EXPECT_TRUE(fs::exists(staging / open_runs[0].run_id)); }));
}

// The process is killed after two of its three Trash moves: the record it leaves was brought
// up to date after each of them, so it names both, and where each landed.
TEST_F(RemoveRunTest, AKillAfterTwoMovesLeavesARecordThatNamesBoth) {
  stored_ = stored();
  track_fixture();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ScriptedEffects fx;
    fx.before_trash = [](std::size_t done) {
      // The hook gets 0, 1 and 2 for the three calls, so the kill comes as the third begins and
      // before its item moves. This counts calls, and so relies on the run trashing one item per
      // call.
      if (done == 2) ::kill(::getpid(), SIGKILL);
    };
    Environment e = env(fx);
    (void)run(stored_, {"r1", "r2", "r4"}, e);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const auto open_runs = undo::in_progress_runs(home().string());
  ASSERT_EQ(open_runs.size(), 1u);
  const json& record = open_runs[0].record;
  std::map<std::string, std::string> landed;
  for (const json& r : record.at("results")) {
    EXPECT_EQ(r.at("outcome"), "trashed");
    landed[r.at("id").get<std::string>()] = r.at("destination").get<std::string>();
  }
  ASSERT_EQ(landed.size(), 2u);
  std::size_t in_place = 0;
  // Does not assume which two items went first. An item named in the record must be gone from its
  // place and present where the record says; any other must still be in place.
  for (const auto& [id, path] : std::map<std::string, fs::path>{{"r1", app_}, {"r2", agent_}, {"r4", cache_}}) {
    SCOPED_TRACE(id);
    if (landed.contains(id)) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      EXPECT_TRUE(fs::exists(fs::symlink_status(landed[id])));
    } else {
      EXPECT_TRUE(fs::exists(path));
      ++in_place;
    }
  }
  EXPECT_EQ(in_place, 1u);
  // The plan is written before the first move, so it names all three items, including the one that
  // was not reached.
  EXPECT_EQ(record.at("planned").size(), 3u);
}

}  // namespace
}  // namespace tolk::uninstall::remove
