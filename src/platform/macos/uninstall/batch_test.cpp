// The administrator batch: its script text, its refusals, the reading of its report, and the
// script run for real (as root over the test user) on a fake /Library.
#include "platform/macos/uninstall/batch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "core/sys_paths.hpp"
#include "platform/macos/apps/removal_fixture.hpp"
#include "platform/macos/apps/staging.hpp"
#include "platform/macos/uninstall/effects.hpp"

namespace tolk::uninstall::batch {
namespace {

namespace fs = std::filesystem;
using platform::macos::apps::PinnedItem;

// Fills each list of steps with one entry, so that build writes every kind of step. The
// destination is spelled out in full because build takes it as given and does not join it; a
// change to staging or run_id here must be repeated there.
BatchPlan full_plan() {
  BatchPlan plan;
  plan.bootout = {"system/com.acme.daemon"};
  // The two numbers after the name are the device and inode, which return in the expected script
  // as 16777220:42.
  plan.chown = {PinnedItem{"/Applications", "Acme.app", 16777220, 42, 0, 0}};
  plan.moves = {{PinnedItem{"/Library/LaunchDaemons", "com.acme.daemon.plist", 16777220, 7, 0, 0},
                 "/Library/Application Support/Tolk/UninstallStaging/run-20250101T000000Z-0a1b2c3d/0__com.acme.daemon.plist"}};
  plan.forget = {"com.acme.pkg"};
  plan.disable = {{"/Library/LaunchDaemons/com.acme.daemon.plist", "system/com.acme.daemon"}};
  plan.staging = "/Library/Application Support/Tolk/UninstallStaging";
  plan.run_id = "run-20250101T000000Z-0a1b2c3d";
  plan.owner = "root:wheel";
  plan.uid = 501;
  plan.gid = 20;
  // Appears in the script as the same number of seconds. It may lie in the past, as this plan's
  // script is compared as text and not run.
  plan.deadline = from_unix_secs(1735689900);
  return plan;
}

// Pins the script byte for byte, so an intended change to the text in build has to be made here as
// well. Only the marker differs between builds, and it is spliced in from the result.
TEST(UninstallBatch, ScriptIsTheFixedTextWithEveryPathInside) {
  sys_paths::Scoped paths;
  const auto built = build(full_plan());
  // The message is evaluated only when the assertion fails, so std::get<1> does not throw on a
  // plan that was built.
  ASSERT_EQ(built.index(), 0u) << std::get<1>(built);
  const Built& b = std::get<0>(built);
  // 5 characters of "TOLK_" and the 32 digits left of a UUID once its 4 dashes are gone.
  ASSERT_EQ(b.marker.size(), 37u);
  EXPECT_TRUE(b.marker.starts_with("TOLK_"));
  // Written with its single quotes, as it stands both in the move and as the argument of the
  // probe.
  const std::string dest = "'/Library/Application Support/Tolk/UninstallStaging/run-20250101T000000Z-0a1b2c3d/0__com.acme.daemon.plist'";
  const std::string expected =
      // the prompt's deadline, then the variables
      "[ \"$(/bin/date +%s)\" -lt 1735689900 ] || exit 124; "
      "S='/Library/Application Support/Tolk/UninstallStaging'; P='/Library/Application Support/Tolk'; "
      "R=\"$S/run-20250101T000000Z-0a1b2c3d\"; N='" + b.marker + "'; mvok=1; ok=0; failed=0"
      // bootout
      "; /bin/launchctl bootout 'system/com.acme.daemon' >/dev/null 2>&1 || true"
      // chown of a pinned item
      "; ( cd -P -- '/Applications' && [ \"$(pwd -P)\" = '/Applications' ] && "
      "[ \"$('/usr/bin/stat' -f %d:%i -- './Acme.app')\" = 16777220:42 ] && "
      "/usr/sbin/chown -RPx 501:20 -- './Acme.app' ) || failed=1"
      // staging set-up
      "; /bin/mkdir -p \"$S\" && [ ! -L \"$P\" ] && [ ! -L \"$S\" ] && [ -d \"$S\" ] && /usr/sbin/chown root:wheel \"$S\" && "
      "/bin/chmod 0700 \"$S\" && /bin/mkdir -m 0700 \"$R\" && [ ! -L \"$R\" ] && ok=1; mvok=0"
      // reaping and the moves, each checked just before it
      "; if [ \"$ok\" = 1 ]; then /usr/bin/find \"$S\" -mindepth 1 -maxdepth 1 -type d -name 'run-*' -mtime +14 "
      "-exec /bin/rm -rf {} + >/dev/null 2>&1; failed=0"
      "; ( cd -P -- '/Library/LaunchDaemons' && [ \"$(pwd -P)\" = '/Library/LaunchDaemons' ] && "
      "[ \"$('/usr/bin/stat' -f %d:%i -- './com.acme.daemon.plist')\" = 16777220:7 ] && "
      "/bin/mv -fh -- './com.acme.daemon.plist' " + dest + " ) || failed=1"
      "; [ \"$failed\" = 0 ] && mvok=1; fi"
      // the staging probe
      "; /bin/sh -c 'if [ -e \"$1\" ] || [ -L \"$1\" ]; then h=-; if [ -f \"$1\" ] && [ ! -L \"$1\" ]; then "
      "h=$(/usr/bin/shasum -a 256 \"$1\" | /usr/bin/cut -d \" \" -f 1); elif [ -d \"$1\" ] && [ ! -L \"$1\" ]; then "
      "h=$(cd \"$1\" && /usr/bin/find . \\( -type f -exec /usr/bin/stat -f \"f %z %N\" {} + \\) -o -print | "
      "LC_ALL=C /usr/bin/sort | /usr/bin/shasum -a 256 | /usr/bin/cut -d \" \" -f 1); fi; "
      "printf \"%s present %s %s\\n\" \"$0\" \"$(/usr/bin/stat -f \"%z %Lp %u %g\" \"$1\")\" \"$h\"; "
      "else printf \"%s missing\\n\" \"$0\"; fi' \"$N\" " + dest + " 2>/dev/null"
      // receipts, only after every move succeeded
      "; if [ \"$mvok\" = 1 ]; then /usr/sbin/pkgutil --forget 'com.acme.pkg' >/dev/null 2>&1; fi"
      // jobs of plists still in place
      "; if [ -e '/Library/LaunchDaemons/com.acme.daemon.plist' ] || [ -L '/Library/LaunchDaemons/com.acme.daemon.plist' ]; "
      "then /bin/launchctl disable 'system/com.acme.daemon'; fi >/dev/null 2>&1"
      // the done line
      "; printf '%s done\\n' \"$N\"; true";
  EXPECT_EQ(b.script, expected);

  // Only bootout targets: no staging set-up and no probes.
  BatchPlan bootout_only;
  // With no moves, receipts or jobs to disable, their blocks are absent and the done line follows
  // the bootout directly. The staging folder, run id and owner must still be set, because build
  // checks them before it looks at the lists.
  bootout_only.bootout = {"system/a.b"};
  bootout_only.staging = "/Library/Application Support/Tolk/UninstallStaging";
  bootout_only.run_id = "run-1";
  bootout_only.owner = "root:wheel";
  const auto small = build(bootout_only);
  ASSERT_EQ(small.index(), 0u);
  const std::string& script = std::get<0>(small).script;
  EXPECT_TRUE(script.ends_with("mvok=1; ok=0; failed=0; /bin/launchctl bootout 'system/a.b' >/dev/null 2>&1 || true; "
                               "printf '%s done\\n' \"$N\"; true"))
      << script;

  // Runs whose undo record is still open are never reaped.
  BatchPlan keep = full_plan();
  // find joins its tests with "and", so the exclusion has to stand before -exec to keep the folder
  // from being removed.
  keep.keep_runs = {"run-20241201T000000Z-11111111"};
  EXPECT_NE(std::get<0>(build(keep)).script.find("-name 'run-*' ! -name 'run-20241201T000000Z-11111111' -mtime +14"),
            std::string::npos);
}

// Each case spoils one field of a plan that is otherwise accepted, so the error can come only from
// that field. The exact text also shows which check fired: an empty run id is stopped by inert,
// while run/1 passes inert and is stopped by the plain-id test.
TEST(UninstallBatch, RefusesValuesThatCouldLeaveTheirQuotes) {
  sys_paths::Scoped paths;
  // The error is the whole message. For a dollar in the parent it names the staging folder,
  // because the parent is cut from that same text and the staging folder is checked first.
  struct Case {
    const char* name;
    std::function<void(BatchPlan&)> change;
    std::string error;
  } cases[] = {
      {"empty run id", [](BatchPlan& p) { p.run_id = ""; }, "the run id is not safe to put in an elevated command"},
      {"run id with a slash", [](BatchPlan& p) { p.run_id = "run/1"; }, "the run id is not plain"},
      {"run id with a dot", [](BatchPlan& p) { p.run_id = "run.1"; }, "the run id is not plain"},
      {"run id with a blank", [](BatchPlan& p) { p.run_id = "run 1"; }, "the run id is not plain"},
      {"quote in the staging root", [](BatchPlan& p) { p.staging = "/Library/it's"; },
       "the staging folder is not safe to put in an elevated command"},
      {"dollar in the parent", [](BatchPlan& p) { p.staging = "/Li$brary/Staging"; },
       "the staging folder is not safe to put in an elevated command"},
      {"backquote in the owner", [](BatchPlan& p) { p.owner = "root:`id`"; }, "the owner is not safe to put in an elevated command"},
      {"receipt read as a flag", [](BatchPlan& p) { p.forget = {"ok", "-rf"}; }, "receipt id -rf would be read as a flag"},
      {"kept run that is not plain", [](BatchPlan& p) { p.keep_runs = {"run-*"}; }, "the run id is not plain"},
      {"program path with a blank", [](BatchPlan&) { sys_paths::set("find", "/opt/my tools/find"); },
       "the program path for find is not plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case sets a program path, so each case has a scope of its own for such overrides.
    sys_paths::Scoped local;
    BatchPlan plan = full_plan();
    c.change(plan);
    const auto built = build(plan);
    ASSERT_EQ(built.index(), 1u);
    EXPECT_EQ(std::get<1>(built), c.error);
  }
  // The length of 3 keeps the NUL inside the string; built from the literal alone it would be just
  // "a" and pass.
  EXPECT_EQ(inert("owner", std::string("a\0b", 3)), "the owner is not safe to put in an elevated command");
  // The colon is fine for inert, though the stricter test for run ids would refuse it.
  EXPECT_EQ(inert("owner", "root:wheel"), std::nullopt);
}

TEST(UninstallBatch, ReadsOnlyTheMarkedLinesOfTheReport) {
  const std::string m = "TOLK_0123";
  // Six lines carry the marker besides the done line. Around them stand a launchctl message and a
  // line with another marker, which must not take up a position, and one marked line has leading
  // blanks while another ends in CR LF.
  const std::string out = "Boot-out failed: 3: No such process\n" + m + " present 12 644 0 0 abc\r\n  " + m +
                          " missing\n" + m + " present 96 755 0 0 -\n" + m + " present +5 600 0 0 -\n" + m +
                          " present 1 2 3\n" + m + " present x 644 0 0 -\nTOLK_other present 1 644 0 0 -\n" + m + " done\n";
  EXPECT_TRUE(ran(out, m));
  // The first line has the wrong marker and the second only begins like a done line; ran compares
  // the whole line.
  EXPECT_FALSE(ran("TOLK_other done\n" + m + " done-ish\n", m));
  // A report that stops before the done line does not count as a finished run.
  EXPECT_FALSE(ran(m + " present 1 644 0 0 -\n", m));
  // Asks for one entry more than the report holds, to see the padding.
  const auto facts = parse_staged(out, m, 7);
  ASSERT_EQ(facts.size(), 7u);
  // The digest is kept as the text that was printed, so even "abc" is accepted.
  EXPECT_EQ(facts[0], (StagedFacts{12, "644", 0, 0, "abc"}));
  // A missing item has no facts but still holds position 1. Were it skipped, the folder's facts
  // below would move up to the wrong item.
  EXPECT_EQ(facts[1], std::nullopt);
  EXPECT_EQ(facts[2], (StagedFacts{96, "755", 0, 0, std::nullopt}));
  EXPECT_EQ(facts[3], (StagedFacts{5, "600", 0, 0, std::nullopt}));
  EXPECT_EQ(facts[4], std::nullopt);  // a different field count
  EXPECT_EQ(facts[5], std::nullopt);  // a size that is no number
  EXPECT_EQ(facts[6], std::nullopt);  // padded
  // The five surplus entries are dropped.
  EXPECT_EQ(parse_staged(out, m, 1).size(), 1u);
}

// The script as a Linux run executes it: the BSD-flag shims and stand-ins, root playing the
// accepted prompt over the test user, a fake /Library in the temporary root.
class UninstallBatchRun : public platform::macos::apps::RemovalFixture {
 protected:
  // The base class goes first because root() is used below. Only paths are set here; each test
  // creates its own files under them as root.
  void SetUp() override {
    RemovalFixture::SetUp();
    const std::string standins = std::string(TOLK_SOURCE_DIR) + "/standin/macos/";
    sys_paths::set("launchctl", standins + "launchctl");
    library_ = root() / "Library";
    staging_ = library_ / "Application Support" / "Tolk" / "UninstallStaging";
  }
  // The script compares the parent with the output of pwd -P, so it must be canonical here or a
  // temporary root reached through a link would not match. The item has to exist already, since
  // its device and inode are read now.
  PinnedItem pin(const fs::path& p) {
    platform::macos::apps::ResolvedPath r{fs::canonical(p.parent_path()).string(), p.filename().string(), p.string()};
    return *platform::macos::apps::pin_item(r);
  }
  // A plan without steps, to which each test adds its own. The script is really run, so the
  // deadline must lie ahead: with 300 seconds left the first check passes.
  BatchPlan plan_for(const std::string& run_id) {
    BatchPlan plan;
    plan.staging = staging_.string();
    plan.run_id = run_id;
    plan.owner = "root:root";
    plan.uid = testing::kFixtureUid;
    plan.gid = testing::kFixtureGid;
    plan.deadline = tolk::clock().now() + std::chrono::seconds(300);
    return plan;
  }
  fs::path library_;
  fs::path staging_;
};

// One run covers a file, a folder and an item replaced after it was pinned. The third fails its
// check and stays, while the two before it are moved and reported all the same.
TEST_F(UninstallBatchRun, MovesCheckedItemsIntoRootStagingAndReportsWhatArrived) {
  if (!testing::foreign_owners_possible()) GTEST_SKIP() << "needs root underneath the test user";
  const fs::path plist = library_ / "LaunchDaemons" / "com.acme.daemon.plist";
  const fs::path support = library_ / "Application Support" / "Acme";
  const fs::path swapped = library_ / "LaunchDaemons" / "com.acme.swapped.plist";
  const fs::path old_run = staging_ / "run-20200101T000000Z-00000000";
  const fs::path open_run = staging_ / "run-20200102T000000Z-11111111";
  ASSERT_TRUE(testing::as_root([&] {
    testing::write_file(plist, "<plist>daemon</plist>");
    testing::write_file(support / "db" / "a.sqlite", "rows");
    testing::write_file(support / "prefs.json", "{}");
    fs::create_directories(support / "empty");
    testing::write_file(swapped, "scanned");
    testing::write_file(open_run / "0__y", "kept while its record is open");
    // Set after the file is written, because adding an entry renews the folder's own modification
    // time, and that is the time find -mtime reads.
    const struct utimbuf old_times {1577836800, 1577836800};
    ::utime(open_run.c_str(), &old_times);
  }));

  const std::string run_id = "run-20250101T000000Z-0a1b2c3d";
  BatchPlan plan = plan_for(run_id);
  plan.bootout = {"system/com.acme.daemon"};
  const fs::path run_dir = staging_ / run_id;
  // Pinned before the swap below, so the third entry holds the inode of the file that is about to
  // be replaced.
  plan.moves = {{pin(plist), (run_dir / "0__com.acme.daemon.plist").string()},
                {pin(support), (run_dir / "1__Acme").string()},
                {pin(swapped), (run_dir / "2__com.acme.swapped.plist").string()}};
  // This plist stays where it is, so the script still finds it and takes the disable branch.
  plan.disable = {{swapped.string(), "system/com.acme.swapped"}};
  // Old enough to be reaped, so only this entry protects it.
  plan.keep_runs = {"run-20200102T000000Z-11111111"};
  // Both digests are taken at the origin and compared later with what the script measured at the
  // destination.
  const auto at_origin = platform::macos::apps::staged_integrity(plist.string());
  // The listing uses paths relative to the folder, so moving it does not change the digest. Here
  // the sorted lines are ".", "./db", "./empty", "f 2 ./prefs.json" and "f 4 ./db/a.sqlite".
  const auto folder_listing = listing_sha256(support.string());
  ASSERT_TRUE(folder_listing);
  // Replaced between the check and the prompt: a new item under the same name.
  ASSERT_TRUE(testing::as_root([&] {
    // The rename brings in a new inode while the old file still exists, so the number cannot be
    // the same. Writing into the old file would keep its inode and the item would pass the check.
    testing::write_file(swapped.string() + ".new", "replaced");
    fs::rename(swapped.string() + ".new", swapped);
  }));
  track_fixture();
  // An old run whose record is complete: reaped for good, so it is not tracked.
  ASSERT_TRUE(testing::as_root([&] {
    testing::write_file(old_run / "0__x", "old");
    const struct utimbuf old_times {1577836800, 1577836800};
    ::utime(old_run.c_str(), &old_times);
  }));
  const auto built = build(plan);
  ASSERT_EQ(built.index(), 0u) << std::get<1>(built);
  const Built& b = std::get<0>(built);

  RealEffects effects;
  const ElevateAnswer answer = effects.elevate(b.script);
  ASSERT_FALSE(answer.error) << *answer.error;
  // All three moves are registered, also the one that did not take place.
  for (const auto& m : plan.moves)
    nothing_lost_.add_undo({{"original", (fs::path(m.source.parent) / m.source.name).string()}, {"staged", m.destination}});
  EXPECT_TRUE(ran(answer.output, b.marker)) << answer.output;
  const auto facts = parse_staged(answer.output, b.marker, 3);

  // symlink_status does not follow links, so even a dangling link left behind would count as still
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(plist)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(support)));
  EXPECT_TRUE(fs::exists(swapped));  // not the item that was checked: left in place
  ASSERT_TRUE(facts[0]);
  EXPECT_EQ(facts[0]->sha256, at_origin.at("sha256").get<std::string>());
  EXPECT_EQ(facts[0]->size, at_origin.at("size").get<std::uint64_t>());
  EXPECT_EQ(facts[0]->mode, at_origin.at("mode").get<std::string>());
  ASSERT_TRUE(facts[1]);
  // The C++ listing and the shell listing must agree byte for byte for this to hold.
  EXPECT_EQ(facts[1]->sha256, folder_listing);
  // Its probe found nothing at the destination and printed missing.
  EXPECT_EQ(facts[2], std::nullopt);

  struct stat st {};
  ASSERT_EQ(::lstat(staging_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The run folder lies inside a folder with mode 0700 owned by root, so the test user cannot look
  // into it.
  ASSERT_TRUE(testing::as_root([&] {
    ASSERT_EQ(::lstat(run_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(old_run));  // reaped: older than the reap age
    EXPECT_TRUE(fs::exists(open_run / "0__y"));
  }));
}

// mkdir without -p fails on the existing folder, so ok stays 0 and the moves are skipped. mvok
// then stays 0, which also holds back the receipts.
TEST_F(UninstallBatchRun, AnExistingRunFolderMovesNothingAndForgetsNothing) {
  if (!testing::foreign_owners_possible()) GTEST_SKIP() << "needs root underneath the test user";
  const fs::path plist = library_ / "LaunchDaemons" / "com.acme.daemon.plist";
  const std::string run_id = "run-20250101T000000Z-0a1b2c3d";
  ASSERT_TRUE(testing::as_root([&] {
    testing::write_file(plist, "<plist/>");
    fs::create_directories(staging_ / run_id);
  }));
  track_fixture();
  const fs::path forgot = root() / "forgot";
  const fs::path pkgutil = root() / "bin" / "pkgutil";
  // Stands in for pkgutil and appends its arguments to a file, so the absence of that file proves
  // it was not called.
  testing::write_file(pkgutil, "#!/bin/sh\necho \"$@\" >> '" + forgot.string() + "'\n");
  fs::permissions(pkgutil, fs::perms::all);
  // Has to come before build, which looks the program paths up and writes them into the script.
  sys_paths::set("pkgutil", pkgutil.string());
  BatchPlan plan = plan_for(run_id);
  plan.moves = {{pin(plist), (staging_ / run_id / "0__com.acme.daemon.plist").string()}};
  plan.forget = {"com.acme.pkg"};
  const Built b = std::get<0>(build(plan));
  RealEffects effects;
  const ElevateAnswer answer = effects.elevate(b.script);
  ASSERT_FALSE(answer.error) << *answer.error;
  // True although nothing was moved: the done line says the script reached its end, and the
  // outcome has to be read from the facts.
  EXPECT_TRUE(ran(answer.output, b.marker));
  EXPECT_EQ(parse_staged(answer.output, b.marker, 1)[0], std::nullopt);
  EXPECT_TRUE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(forgot));

  // The same plan with a fresh run folder moves it and then forgets the receipt.
  plan.run_id = "run-20250101T000000Z-0a1b2c3e";
  // The destination holds the run id too, so both must change together. The pin can be used again
  // because the plist was not touched.
  plan.moves[0].destination = (staging_ / plan.run_id / "0__com.acme.daemon.plist").string();
  const Built again = std::get<0>(build(plan));
  // The second build has its own marker, so its report must be read with again.marker.
  const ElevateAnswer second = effects.elevate(again.script);
  ASSERT_FALSE(second.error) << *second.error;
  nothing_lost_.add_undo({{"original", plist.string()}, {"staged", plan.moves[0].destination}});
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_TRUE(parse_staged(second.output, again.marker, 1)[0]);
  std::string forgotten;
  // Reading stops at the first blank, so this yields only the first argument of the call and
  // leaves the receipt id unread.
  std::ifstream(forgot) >> forgotten;
  EXPECT_EQ(forgotten, "--forget");
}

}  // namespace
}  // namespace tolk::uninstall::batch
