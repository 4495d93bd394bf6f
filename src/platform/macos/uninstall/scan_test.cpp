/*
 * Tests whole scans against small computers laid out in a temporary folder, with pkgutil and probe
 * objects the tests can make fail. The usual path is to write apps and files through the fixture,
 * run must_scan and compare the rows by path with their class, tier, state and evidence. Further
 * tests check refused queries, a spent time budget, the protection helpers and the split of team
 * checks among workers. The last one carries a scan through the store, a checklist card and the
 * binding of the customer's pick.
 */
#include "platform/macos/uninstall/scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cards/checklist_rewrite.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "harness/goahead.hpp"
#include "platform/macos/uninstall/discovery.hpp"
#include "platform/macos/uninstall/scan_fixture.hpp"
#include "platform/macos/uninstall/scan_store.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall {
namespace {

namespace fs = std::filesystem;
using fixture::write;
using namespace std::chrono_literals;

// What a test expects of one row, looked up by path.
struct Expect {
  std::string path;
  std::string klass;
  std::string tier;
  std::string state;  // "recommended", "optional", "kept"
  std::string evidence;
  // Empty means that the row must carry no demotion, since expect_rows reads a missing one as
  // empty text.
  std::string demoted = "";
};

// An error text is recorded as a test failure and an empty Scan is returned, so the caller's own
// checks run on instead of meeting an exception from std::get. Tests that expect an error call
// scan directly.
Scan must_scan(std::string_view query, const fixture::Computer& pc, std::chrono::nanoseconds budget = 8s) {
  ScanResult r = scan(query, pc.roots, pc.pkgutil, pc.probe, budget);
  if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err;
  return std::holds_alternative<Scan>(r) ? std::get<Scan>(r) : Scan{};
}

// The order matters: a recommended row is reported as such before its removable flag is looked at.
// "optional" is thus a row that may be removed but is not pre-ticked.
std::string state_of(const Row& r) { return r.recommended ? "recommended" : r.removable ? "optional" : "kept"; }

// Looks rows up by path, so the order of the expected list is free and tests that care about order
// check it themselves.
void expect_rows(const Scan& s, const std::vector<Expect>& want) {
  std::map<std::string, const Row*> by_path;
  for (const Row& r : s.rows) by_path[r.path] = &r;
  // This count is what proves absence: a file that must not be proposed is simply left out of the
  // expected list, and an extra row for it fails here.
  EXPECT_EQ(s.rows.size(), want.size()) << s.render();
  for (const Expect& e : want) {
    SCOPED_TRACE(e.path);
    auto it = by_path.find(e.path);
    // ASSERT leaves only this helper. The calling test goes on after it.
    ASSERT_NE(it, by_path.end()) << s.render();
    const Row& r = *it->second;
    EXPECT_EQ(to_text(r.klass), e.klass);
    EXPECT_EQ(to_text(r.tier), e.tier);
    EXPECT_EQ(state_of(r), e.state);
    EXPECT_EQ(r.evidence, e.evidence);
    EXPECT_EQ(r.demoted.value_or(""), e.demoted);
  }
}

class UninstallScanTest : public ::testing::Test {
 protected:
  UninstallScanTest() : pc_(tmp_.path()) {}
  std::string h(const std::string& rel) const { return pc_.home(rel).string(); }
  std::string l(const std::string& rel) const { return pc_.lib(rel).string(); }
  std::string a(const std::string& rel) const { return pc_.apps(rel).string(); }

  // The constructor builds pc_ from the path of tmp_, so tmp_ must stay declared first.
  testing::TempDir tmp_;
  fixture::Computer pc_;
};

// A plain app: its own files by id, name and vendor, its jobs and helper; nothing that only
// looks like it.
TEST_F(UninstallScanTest, PlainAppGivesItsRowsClassesAndGroups) {
  const fs::path app = pc_.app(pc_.apps("Darkroom.app"), "com.acmesoft.Darkroom", "TEAM1");
  write(pc_.home("Library/Caches/com.acmesoft.Darkroom/blob"), std::string(5000, 'x'));
  write(pc_.home("Library/Preferences/com.acmesoft.Darkroom.plist"));
  // The id followed by one more letter without a dot. It is another id, and no row is expected for
  // it.
  write(pc_.home("Library/Preferences/com.acmesoft.Darkroomx.plist"));
  write(pc_.home("Library/Saved Application State/com.acmesoft.Darkroom.savedState/data"));
  write(pc_.home("Library/Application Support/com.acmesoft.Darkroom/db"));
  write(pc_.home("Library/Application Support/Darkroom/settings"));
  // A folder of the app inside one named after the vendor. It is expected as "vendor_nested",
  // while its neighbour "Other" must not appear.
  write(pc_.home("Library/Application Support/Acmesoft/Darkroom/cache"));
  write(pc_.home("Library/Application Support/Acmesoft/Other/keep"));
  // Name-alikes the user owns: never searched, never proposed.
  write(pc_.home("Darkroom/notes.txt"));
  write(pc_.home("Documents/Darkroom/photo.jpg"));
  write(pc_.home("Documents/com.acmesoft.Darkroom.plist"));
  pc_.job(pc_.home("Library/LaunchAgents/com.acmesoft.Darkroom.agent.plist"), "com.acmesoft.Darkroom.agent",
          (app / "Contents/MacOS/agent").string());
  // The job's program is the helper tool written next, which lies outside the bundle. Job and tool
  // are expected as two separate background rows.
  pc_.job(pc_.lib("LaunchDaemons/com.acmesoft.Darkroom.helper.plist"), "com.acmesoft.Darkroom.helper",
          pc_.lib("PrivilegedHelperTools/com.acmesoft.Darkroom.helper").string());
  write(pc_.lib("PrivilegedHelperTools/com.acmesoft.Darkroom.helper"));
  write(app / "Contents/Library/LaunchServices/com.acmesoft.Darkroom.helper");
  // A job of another app that happens to mention this one.
  pc_.job(pc_.home("Library/LaunchAgents/org.other.sync.plist"), "org.other.sync", "/opt/other/Darkroom.app-sync");

  // The query has spaces around it, the wrong case and a suffix in capitals, and must still find
  // Darkroom.app.
  const Scan s = must_scan("  darkroom.APP ", pc_);
  EXPECT_EQ(s.app.name, "Darkroom");
  EXPECT_EQ(s.app.bundle_id, "com.acmesoft.Darkroom");
  EXPECT_EQ(s.app.team_id, "TEAM1");
  EXPECT_TRUE(s.scan_complete) << s.render();
  EXPECT_TRUE(s.sizes_complete);
  // Ten rows in all. The longer id, the vendor's other folder, the user's own files and the other
  // app's job are left out on purpose.
  expect_rows(
      s, {{a("Darkroom.app"), "app", "t1", "recommended", "selected"},
          {h("Library/LaunchAgents/com.acmesoft.Darkroom.agent.plist"), "background", "t1", "recommended", "bundle_id"},
          {l("LaunchDaemons/com.acmesoft.Darkroom.helper.plist"), "background", "t1", "recommended", "bundle_id"},
          {l("PrivilegedHelperTools/com.acmesoft.Darkroom.helper"), "background", "t1", "recommended", "bundle_id"},
          {h("Library/Caches/com.acmesoft.Darkroom"), "cache_log", "t1", "recommended", "bundle_id"},
          {h("Library/Preferences/com.acmesoft.Darkroom.plist"), "settings", "t1", "recommended", "bundle_id"},
          {h("Library/Saved Application State/com.acmesoft.Darkroom.savedState"), "settings", "t1", "recommended",
           "bundle_id"},
          {h("Library/Application Support/com.acmesoft.Darkroom"), "user_data", "t1", "optional", "bundle_id"},
          {h("Library/Application Support/Acmesoft/Darkroom"), "user_data", "t2", "optional", "vendor_nested"},
          {h("Library/Application Support/Darkroom"), "user_data", "t2", "optional", "name"}});
  EXPECT_EQ(s.rows[0].id, "r1");
  EXPECT_EQ(s.rows[0].path, a("Darkroom.app"));
  // Background rows in path order: /Library before the home folder in this root.
  EXPECT_EQ(s.rows[1].path, l("LaunchDaemons/com.acmesoft.Darkroom.helper.plist"));
  EXPECT_EQ(s.rows[1].label, "com.acmesoft.Darkroom.helper");
  // The two rows under the library root need admin rights and the agent in the home folder does
  // not, which gives the total of 2 below.
  EXPECT_TRUE(s.rows[1].needs_admin);
  EXPECT_TRUE(s.rows[2].needs_admin);
  EXPECT_EQ(s.rows[3].label, "com.acmesoft.Darkroom.agent");
  EXPECT_FALSE(s.rows[3].needs_admin);
  EXPECT_EQ(s.totals.needs_admin, 2u);
  // Only a lower bound: the file holds 5000 bytes, and the test leaves open what else the size
  // counts.
  EXPECT_GE(*s.rows[4].size_bytes, 5000u);
  // Ids are numbered through the whole list: r1 is the app, r2 to r4 background, r5 the cache, r6
  // and r7 settings, r8 to r10 user data. That makes five classes and so five groups.
  ASSERT_EQ(s.groups.size(), 5u);
  EXPECT_EQ(s.groups[0], (Group{"g:app", {"r1"}}));
  EXPECT_EQ(s.groups[1], (Group{"g:background", {"r2", "r3", "r4"}}));
  EXPECT_EQ(s.groups[4], (Group{"g:user_data", {"r8", "r9", "r10"}}));
  EXPECT_FALSE(s.vendor_uninstaller.has_value());
  for (const Row& r : s.rows) {
    EXPECT_EQ(r.path.find(h("Documents")), std::string::npos);
    EXPECT_NE(r.path, h("Darkroom"));
    // User data may be offered but must never come pre-ticked.
    EXPECT_FALSE(r.recommended && r.klass == Class::UserData);
  }
}

// The Photo Lab computer: a same-team app, a beta whose id extends the app's, and a receipt
// tool that cannot answer.
class FamilyComputer : public UninstallScanTest {
 protected:
  // The files are the same for every caller and only the installed apps differ. That lets the
  // tests show how one file is judged by what else is installed.
  void build(bool sibling, bool beta_installed) {
    pc_.app(pc_.apps("Photo Lab.app"), "com.acme.photolab", "TEAM2");
    pc_.app(pc_.apps("Acme Notes.app"), "com.acme.notes", "TEAM2");
    if (beta_installed) pc_.app(pc_.apps("Photo Lab Beta.app"), "com.acme.photolab.beta", "TEAM2");
    // The second copy has its id in capitals, so finding it as a sibling depends on a comparison
    // that ignores case.
    if (sibling) pc_.app(pc_.home("Applications/Photo Lab.app"), "COM.ACME.PHOTOLAB", "TEAM2");
    write(pc_.home("Library/Preferences/com.acme.photolab.plist"));
    write(pc_.home("Library/Preferences/com.acme.photolab.beta.plist"));
    write(pc_.home("Library/Caches/com.acme.photolab.beta/x"));
    write(pc_.home("Library/Group Containers/TEAM2.com.acme.photolab/x"));
    write(pc_.home("Library/Application Support/photo-lab/x"));
  }
};

TEST_F(FamilyComputer, AnotherInstalledAppsDataIsNotTheAppsAndSharedDataIsKept) {
  build(false, true);
  pc_.pkgutil.all = std::nullopt;  // receipts cannot be listed
  const Scan s = must_scan("com.acme.photolab", pc_);
  EXPECT_FALSE(s.scan_complete);
  EXPECT_EQ(s.partial_reasons, std::vector<std::string>{"pkgutil could not list installed receipts"});
  EXPECT_EQ(s.same_team_apps, (std::vector<std::string>{a("Acme Notes.app"), a("Photo Lab Beta.app")}));
  // The beta's preferences and cache get no row at all, because the beta is installed and they are
  // its own. The app's files are listed but kept, since the scan could not be completed.
  expect_rows(s, {{a("Photo Lab.app"), "app", "t1", "recommended", "selected"},
                  {h("Library/Preferences/com.acme.photolab.plist"), "settings", "t3", "kept", "bundle_id",
                   "scan_incomplete"},
                  {h("Library/Application Support/photo-lab"), "user_data", "t3", "kept", "name", "scan_incomplete"},
                  {h("Library/Group Containers/TEAM2.com.acme.photolab"), "shared", "t3", "kept", "team_group",
                   "scan_incomplete"}});
  // Kept rows form no group. With just the app removable, a single group is left.
  EXPECT_EQ(s.groups, (std::vector<Group>{{"g:app", {"r1"}}}));
}

TEST_F(FamilyComputer, ANameExtendingTheIdIsNeverPreTicked) {
  struct Case {
    bool same_team_installed;
    std::string klass;
    std::string tier;
    std::string state;
    std::string demoted;
  };
  // The beta itself is not installed in either case. With another app of the same team present its
  // file is kept as shared. Without one it may be removed, but is not recommended.
  for (const Case& c : std::vector<Case>{{true, "shared", "t3", "kept", "used_by_another_app_from_this_developer"},
                                         {false, "settings", "t2", "optional", ""}}) {
    SCOPED_TRACE(c.same_team_installed);
    // Each case gets its own folder and computer, so the notes app of the first cannot influence
    // the second.
    testing::TempDir tmp;
    fixture::Computer pc(tmp.path());
    pc.app(pc.apps("Photo Lab.app"), "com.acme.photolab", "TEAM2");
    if (c.same_team_installed) pc.app(pc.apps("Acme Notes.app"), "com.acme.notes", "TEAM2");
    write(pc.home("Library/Preferences/com.acme.photolab.beta.plist"));
    write(pc.home("Library/Preferences/com.acme.photolab.plist"));
    const Scan s = must_scan("Photo Lab", pc);
    const std::string beta = pc.home("Library/Preferences/com.acme.photolab.beta.plist").string();
    // Found by path because the row's class, and with it its place and id, differs between the two
    // cases.
    const Row* row = nullptr;
    for (const Row& r : s.rows)
      if (r.path == beta) row = &r;
    ASSERT_NE(row, nullptr) << s.render();
    EXPECT_EQ(to_text(row->klass), c.klass);
    EXPECT_EQ(to_text(row->tier), c.tier);
    EXPECT_EQ(state_of(*row), c.state);
    EXPECT_EQ(row->demoted.value_or(""), c.demoted);
    // r2 is the app's own file in both cases. In the second it shares a class with the beta's file
    // and still comes first, although the beta's path sorts before it.
    EXPECT_TRUE(s.row("r2")->recommended) << s.render();  // com.acme.photolab.plist stays the app's
  }
}

TEST_F(FamilyComputer, AnotherCopyKeepsEverythingButTheSelectedApp) {
  build(true, true);
  // A link to the same bundle is the same install, not another copy.
  fs::create_directory_symlink(pc_.apps("Photo Lab.app"), pc_.home("Applications/Link.app"));
  // Two bundles are called "Photo Lab.app", so the query gives the full path of one. The slash at
  // its end must do no harm.
  const Scan s = must_scan(a("Photo Lab.app") + "/", pc_);
  EXPECT_EQ(s.siblings, std::vector<std::string>{h("Applications/Photo Lab.app")});
  EXPECT_TRUE(s.scan_complete);
  // The scan is complete here, so the demotion can come only from the second copy. The selected
  // app alone stays recommended.
  for (const Row& r : s.rows) {
    SCOPED_TRACE(r.path);
    if (r.klass == Class::App) {
      EXPECT_TRUE(r.recommended);
    } else {
      EXPECT_EQ(r.tier, Tier::T3);
      EXPECT_EQ(r.demoted, "another_install_of_this_app");
    }
  }
  EXPECT_NE(s.render().find("\nAnother copy is installed (" + h("Applications/Photo Lab.app") +
                            "): only the selected app can be removed."),
            std::string::npos);
}

// In a folder of the vendor's own, every uninstaller counts, whatever product it names.
TEST_F(UninstallScanTest, SystemExtensionAndTheUninstallersInTheVendorsFolder) {
  pc_.app(pc_.apps("Shield/Shield.app"), "com.shieldco.shield", "TEAM3");
  pc_.app(pc_.apps("Shield/Uninstall Shield.app"), "com.shieldco.uninstall", "TEAM3");
  pc_.app(pc_.apps("Shield/Uninstall Vault.app"), "com.shieldco.vault.uninstall", "TEAM3");
  write(pc_.lib("SystemExtensions/TEAM3/com.shieldco.shield.netfilter.systemextension/Contents/Info.plist"));
  // The same kind of folder with its suffix in capitals. It is not expected among the rows, so the
  // suffix counts only in lower case.
  write(pc_.lib("SystemExtensions/TEAM3/com.shieldco.shield.other.SYSTEMEXTENSION/x"));
  write(pc_.home("Library/Caches/com.shieldco.shield/x"));

  const Scan s = must_scan("Shield", pc_);
  expect_rows(s, {{a("Shield/Uninstall Shield.app"), "vendor_uninstaller", "t1", "recommended",
                   "uninstaller_beside_app"},
                  {a("Shield/Uninstall Vault.app"), "vendor_uninstaller", "t1", "recommended",
                   "uninstaller_beside_app"},
                  {a("Shield/Shield.app"), "app", "t1", "recommended", "selected"},
                  {h("Library/Caches/com.shieldco.shield"), "cache_log", "t1", "recommended", "bundle_id"},
                  {l("SystemExtensions/TEAM3/com.shieldco.shield.netfilter.systemextension"), "system_extension", "t3",
                   "kept", "bundle_id"}});
  // The extension is the last of the five rows and is kept. Its reason must be the exact sentence
  // that discovery defines.
  EXPECT_EQ(s.rows[4].pending_removal_reason, std::string(discovery::kSystemExtensionSentence));
  ASSERT_TRUE(s.vendor_uninstaller.has_value());
  // Two uninstaller rows exist, but the summary names only the first, r1. The group checked below
  // holds both.
  EXPECT_EQ(*s.vendor_uninstaller,
            (VendorUninstaller{"r1", a("Shield/Uninstall Shield.app"), "Shield",
                               "Shield ships its own uninstaller. Run it first, then scan again and sweep what it left."}));
  EXPECT_EQ(s.groups.front(), (Group{"g:vendor_uninstaller", {"r1", "r2"}}));
}

TEST_F(UninstallScanTest, QueriesThatFindNoAppOrMayNotBeScanned) {
  pc_.app(pc_.apps("Foo.app"), "com.vendor.foo");
  pc_.app(pc_.apps("Bare.app"), "nodots");
  // These bundles test where the system rule ends: one lies in the system's own folder, while
  // others lie among the ordinary apps with ids that start with "com.apple.". Of those, Chess and
  // Keys are blocked and Pages is not.
  pc_.app(pc_.roots.system_apps / "Calculator.app", "com.apple.calculator");
  pc_.app(pc_.apps("Pages.app"), "com.apple.iWork.Pages");
  pc_.app(pc_.apps("Chess.app"), "com.apple.Chess");
  pc_.app(pc_.apps("Keys.app"), "com.apple.keychainaccess");
  pc_.app(pc_.apps("Tolk.app"), "app.tolkhq.desktop");
  write(pc_.apps("NotAnApp/x"));
  // A case sets either the error or the block. A dash stands for a scan that succeeds without a
  // block.
  struct Case {
    std::string query;
    std::string error;    // or
    std::string blocked;  // reason when the scan succeeds
  };
  const std::string root = tmp_.path().string();
  // "Missing.app" loses its suffix in the message and "FOO.APP" finds the app, but the mixed
  // "Foo.App" is taken as a whole name and not found. A line break in the query appears escaped,
  // which keeps the message on one line.
  const std::vector<Case> cases = {
      {"   ", "Say which app: its name, its .app path, or its bundle id.", ""},
      {"Foo\nBar", "'Foo\\nBar' is not an app name or path.", ""},
      {"a/../Foo.app", "'a/../Foo.app' is not an app name or path.", ""},
      {"Applications/Foo.app", "'Applications/Foo.app' looks like a path; give it in full, starting with /.", ""},
      {a("NotAnApp"), a("NotAnApp") + " is not an installed .app bundle.", ""},
      {"Missing.app", "No installed app called 'Missing' was found.", ""},
      {"Foo.App", "No installed app called 'Foo.App' was found.", ""},
      {"Bare", a("Bare.app") + " has no usable bundle id (got 'nodots'), so nothing it left behind can be proven. "
                               "Refusing to scan on a guess.", ""},
      {"FOO.APP", "", "-"},
      {"calculator", "", "system_app"},
      {"Chess", "", "system_app"},
      {"Keys", "", "system_app"},
      {"Pages", "", "-"},
      {"Tolk", "", "protected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ScanResult r = scan(c.query, pc_.roots, pc_.pkgutil, pc_.probe, 8s);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), c.error);
      // An error result holds no Scan, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Scan>(r)) << std::get<std::string>(r);
    const Scan& s = std::get<Scan>(r);
    EXPECT_EQ(s.blocked ? std::string(to_text(s.blocked->reason)) : "-", c.blocked);
    // The apps blocked here have no rows and are still reported as complete, so the complete flags
    // alone do not show that files were looked for.
    if (s.blocked) {
      EXPECT_TRUE(s.rows.empty());
      EXPECT_TRUE(s.scan_complete && s.sizes_complete);
      EXPECT_EQ(s.render().find('\n'), s.render().rfind('\n'));  // header and the Blocked line only
    }
  }
}

// Unlike the blocked system apps, this one still gets its rows. Both are demoted and no group is
// made, so there is nothing to pick.
TEST_F(UninstallScanTest, ASecurityAgentIsListedButHeld) {
  pc_.app(pc_.apps("Falcon.app"), "com.CrowdStrike.falcon.App", "TEAMC");
  write(pc_.home("Library/Caches/com.CrowdStrike.falcon.App/x"));
  const Scan s = must_scan("Falcon", pc_);
  ASSERT_TRUE(s.blocked.has_value());
  EXPECT_EQ(s.blocked->reason, BlockReason::VendorUninstallerRequired);
  ASSERT_TRUE(s.vendor_uninstaller.has_value());
  EXPECT_EQ(s.vendor_uninstaller->vendor, "CrowdStrike Falcon");
  // The note beside the uninstaller and the detail of the block must be the same text.
  EXPECT_EQ(s.vendor_uninstaller->note, s.blocked->detail);
  ASSERT_EQ(s.rows.size(), 2u);
  for (const Row& r : s.rows) {
    EXPECT_FALSE(r.removable);
    EXPECT_EQ(r.demoted, "vendor_uninstaller_required");
  }
  EXPECT_TRUE(s.groups.empty());
}

TEST_F(UninstallScanTest, ABudgetAlreadySpentKeepsOnlyTheAppWithoutSizes) {
  pc_.app(pc_.apps("Darkroom.app"), "com.acmesoft.darkroom", "TEAM1");
  write(pc_.home("Library/Group Containers/TEAM1.com.acmesoft.darkroom/x"));
  // A budget of zero has run out before the first step, so the result does not depend on the speed
  // of the machine.
  const Scan s = must_scan("Darkroom", pc_, 0s);
  EXPECT_EQ(s.partial_reasons,
            std::vector<std::string>{"the scan deadline passed while reading the app's embedded helpers"});
  EXPECT_FALSE(s.sizes_complete);
  ASSERT_EQ(s.rows.size(), 2u);  // the group container is still searched
  // The app's own row stays recommended although the scan is partial. The container found beside
  // it is demoted for that reason.
  EXPECT_TRUE(s.rows[0].recommended);
  EXPECT_EQ(s.rows[1].demoted, "scan_incomplete");
  for (const Row& r : s.rows) EXPECT_FALSE(r.size_bytes.has_value());
}

TEST_F(UninstallScanTest, AWorkerFailureEndsTheScanWithItsText) {
  pc_.app(pc_.apps("Darkroom.app"), "com.acmesoft.darkroom", "TEAM1");
  pc_.app(pc_.apps("Other.app"), "org.other.app");
  write(pc_.home("Library/Group Containers/TEAM1.com.acmesoft.darkroom/x"));  // a shared find
  // The failure is set on an app other than the one being scanned. It must still end the whole
  // scan with an error text instead of giving a partial result.
  pc_.probe.fail_on = a("Other.app");
  ScanResult r = scan("Darkroom", pc_.roots, pc_.pkgutil, pc_.probe, 8s);
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "the scan stopped unexpectedly: codesign crashed on " + a("Other.app"));
}

TEST_F(UninstallScanTest, EmbeddedHelpersJoinTheFamilyOnlyWithTheSameTeam) {
  const fs::path app = pc_.app(pc_.apps("Darkroom.app"), "com.acmesoft.darkroom", "TEAM1");
  pc_.app(app / "Contents/Library/LoginItems/Sync.app", "com.acmesoft.sync", "TEAM1");
  pc_.app(app / "Contents/Library/LoginItems/Launcher.app", "com.acmesoft.darkroom.LaunchHelper", "TEAM1");
  // This helper sits inside the bundle but is signed by another team, so the file under its id
  // must not be proposed.
  pc_.app(app / "Contents/XPCServices/Foreign.xpc", "com.adnetwork.tracker", "TEAMX");
  // Here the team matches, but the helper lies inside a framework. No row is expected for its file
  // either.
  pc_.app(app / "Contents/Frameworks/Sparkle.framework/Updater.xpc", "org.sparkle-project.Updater", "TEAM1");
  write(pc_.home("Library/Preferences/com.acmesoft.sync.plist"));
  write(pc_.home("Library/Preferences/com.acmesoft.darkroom.LaunchHelper.plist"));
  write(pc_.home("Library/Preferences/com.adnetwork.tracker.plist"));
  write(pc_.home("Library/Preferences/org.sparkle-project.Updater.plist"));
  const Scan s = must_scan("Darkroom", pc_);
  EXPECT_EQ(s.login_item_helpers, (std::vector<std::string>{"com.acmesoft.darkroom.LaunchHelper", "com.acmesoft.sync"}));
  // The two helpers are proven differently: the launch helper's id extends the app's and counts as
  // "bundle_id", while the sync helper's does not and counts as "embedded_id". An extending id is
  // recommended here, unlike for the beta above, because a helper in the bundle carries exactly
  // that id.
  expect_rows(s, {{a("Darkroom.app"), "app", "t1", "recommended", "selected"},
                  {h("Library/Preferences/com.acmesoft.darkroom.LaunchHelper.plist"), "settings", "t1", "recommended",
                   "bundle_id"},
                  {h("Library/Preferences/com.acmesoft.sync.plist"), "settings", "t1", "recommended", "embedded_id"}});
}

TEST(UninstallProtection, FamiliesVendorsAndBareRoots) {
  // A family ends at a dot: the root itself and "root.x" belong to it in any case, but "rootx"
  // does not.
  EXPECT_TRUE(protection::in_family_ci("COM.CrowdStrike.x", "com.crowdstrike"));
  EXPECT_TRUE(protection::in_family_ci("com.crowdstrike", "com.crowdstrike"));
  EXPECT_FALSE(protection::in_family_ci("com.crowdstrikex", "com.crowdstrike"));
  EXPECT_EQ(protection::vendor_name("com.jamfsoftware.agent"), "Jamf");
  EXPECT_EQ(protection::vendor_name("com.vendor.app"), std::nullopt);

  // The roots are plain text here. Nothing is created on disk for these checks.
  Roots roots;
  roots.home = "/Users/u";
  roots.library = "/Library";
  roots.apps = {"/Applications", "/Users/u/Applications"};
  roots.system_apps = "/System/Applications";
  roots.system_extensions = "/Library/SystemExtensions";
  // The paths vary in case and in a slash at the end, and must still be recognised as folders that
  // are never to be removed as such.
  for (const std::string p : {"/Users/u/Library/Caches/", "/users/U/library/preferences/byhost", "/Library/Logs",
                              "/Users/u/Applications", "/Users/u/Library/Group Containers", "/users", "/System"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(protection::is_bare_root(p, roots));
  }
  // One level below a cache root is no longer a bare root, so an app's own folder there can be
  // proposed.
  for (const std::string p : {"/Users/u/Library/Caches/com.x.y", "/Library/Caches/Foo", "/Users/u/Documents"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(protection::is_bare_root(p, roots));
  }
}

TEST(UninstallTeamCheck, ChunksSpreadOverAtMostEightWorkers) {
  // Twenty apps over eight workers round up to 3 per chunk, which gives six chunks of 3 and one of
  // 2, so only seven workers are used. With fewer apps than workers each app gets its own chunk,
  // and none gives no chunk.
  EXPECT_EQ(discovery::team_chunks(20), (std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 2}));
  EXPECT_EQ(discovery::team_chunks(8), (std::vector<std::size_t>(8, 1)));
  EXPECT_EQ(discovery::team_chunks(3), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_TRUE(discovery::team_chunks(0).empty());
}

// The card road: a scan stored as the tool's scan call stores it, a checklist built from its
// rows and groups, the customer's pick bound to exactly those rows.
TEST_F(UninstallScanTest, ChecklistCardIsBoundToTheScansRows) {
  pc_.app(pc_.apps("Darkroom.app"), "com.acmesoft.darkroom", "TEAM1");
  write(pc_.home("Library/Caches/com.acmesoft.darkroom/x"), std::string(3000, 'x'));
  write(pc_.home("Library/Logs/com.acmesoft.darkroom/x"));
  write(pc_.home("Library/Application Support/com.acmesoft.darkroom/x"));
  ManualClock clock;
  // Must be in place before the store is asked: checklist_item and the pick checks read the
  // program's clock, and put below is given the time of the same clock.
  ScopedClock scoped(clock);
  const std::string session = uuid_v4();
  const std::string home = pc_.roots.home.string();

  // The double of the uninstall tool's scan action: scan, then store.
  const Scan s = must_scan("Darkroom", pc_);
  const std::optional<std::string> id = store::put(session, s, clock.mono());
  ASSERT_TRUE(id.has_value());

  // The app is r1, the two cache and log rows are r2 and r3, and the user data is r4. There is no
  // r9, so the last option cannot be resolved.
  const json card = {{"kind", "user_question"},
                     {"questions",
                      {{{"question", "What should go?"},
                        {"header", "Remove"},
                        {"multiSelect", true},
                        {"approves_change", true},
                        {"options",
                         {{{"label", "App"}, {"description", "d"}, {"ref", *id + ":r1"}},
                          {{"label", "Caches"}, {"description", "d"}, {"ref", *id + ":g:cache_log"}},
                          {{"label", "Data"}, {"description", "d"}, {"ref", *id + ":r4"}},
                          {{"label", "Ghost"}, {"description", "d"}, {"ref", *id + ":r9"}}}}}}}};
  // The conversation and the home folder are bound here, so the card code passes in nothing but
  // the reference. Both are captured by reference and must outlive the resolver.
  const cards::ScanRefResolver resolve = [&](std::string_view ref) {
    return store::checklist_item(session, ref, home);
  };
  const cards::RewrittenCard shown = cards::rewrite_ref_options(card.dump(), resolve);
  const json options = json::parse(shown.payload)["questions"][0]["options"];
  // Four options went in and the one for r9 was dropped. The note checked below must say why, in
  // the store's own words.
  ASSERT_EQ(options.size(), 3u) << shown.payload;
  EXPECT_EQ(options[1]["scan_item"]["kind"], "group");
  EXPECT_EQ(options[1]["scan_item"]["count"], 2);
  EXPECT_EQ(options[1]["scan_item"]["class"], "cache_log");
  EXPECT_EQ(options[2]["scan_item"]["folder"], "~/Library/Application Support");
  ASSERT_TRUE(shown.note.has_value());
  EXPECT_EQ((*shown.note)["dropped_options"][0]["reason"], "r9 is not in scan " + *id + ".");

  // The customer ticked the app and the caches; a removal of those rows is bound, one of
  // user data they did not tick is not.
  const harness::ChangePick pick{{*id + ":r1", *id + ":g:cache_log"}};
  const harness::ScanStore* view = &store::harness_view();
  EXPECT_TRUE(std::holds_alternative<harness::Bound>(
      harness::resolve_pick_binding(session, {*id, {"r1", "g:cache_log"}}, pick, view)));
  // r2 was not ticked by itself but belongs to the ticked cache group, so it counts as picked.
  // Only r4 is reported.
  auto outside = harness::resolve_pick_binding(session, {*id, {"r2", "r4"}}, pick, view);
  ASSERT_TRUE(std::holds_alternative<harness::NotPicked>(outside));
  EXPECT_EQ(std::get<harness::NotPicked>(outside).ids, std::vector<std::string>{"r4"});
  // The scan is still live, so this fails on the conversation alone. The last check repeats it
  // with the right conversation after 1800 s, when the age is the cause.
  EXPECT_TRUE(std::holds_alternative<harness::Unresolved>(
      harness::resolve_pick_binding("another session", {*id, {"r1"}}, pick, view)));
  clock.advance(1800s);
  EXPECT_TRUE(std::holds_alternative<harness::Unresolved>(
      harness::resolve_pick_binding(session, {*id, {"r1"}}, pick, view)));
}

}  // namespace
}  // namespace tolk::uninstall
