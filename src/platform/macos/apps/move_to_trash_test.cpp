// The Trash mover, the ownership repair and `mac_move_to_trash`, on real files.
#include "platform/macos/apps/move_to_trash.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "platform/macos/apps/admin_steps.hpp"
#include "platform/macos/apps/removal_fixture.hpp"
#include "platform/macos/apps/trash_mover.hpp"

namespace tolk::platform::macos::apps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = TrashOutcome::Kind;

class MoveToTrashTest : public RemovalFixture {
 protected:
  // The error text of a call that moved nothing.
  std::string failure(const json& input) {
    try {
      (void)MacMoveToTrash().execute(input);
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "the call did not fail";
    return "";
  }
  std::string trash() const { return *home_trash_folder(); }
};

TEST_F(MoveToTrashTest, TrashesWithRestoreInformationAndReportsWhatWasNotThere) {
  const fs::path file = home() / "Desktop" / "old report.pdf";
  testing::write_file(file, "pdf");
  fs::create_directories(home() / "Desktop" / "folder" / "inner");
  testing::write_file(home() / "Desktop" / "folder" / "inner" / "a.txt", "a");
  fs::create_symlink(home() / "nowhere", home() / "Desktop" / "dangling");
  track_fixture();
  const std::string missing = (home() / "Desktop" / "gone.txt").string();

  const auto result = MacMoveToTrash().execute(
      {{"paths", {file.string(), missing, 7, (home() / "Desktop" / "folder").string(),
                  (home() / "Desktop" / "dangling").string()}}});
  record_undos(result.changes);

  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(fs::exists(fs::path(trash()) / "files" / "old report.pdf"));
  const auto info = read_trash_info(trash(), "old report.pdf");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->original_path, file.string());
  EXPECT_TRUE(result.output.starts_with("Moved 3 item(s) to the Trash (recoverable \u2014 Finder \u2192 Put Back)."))
      << result.output;
  EXPECT_NE(result.output.find("\nNot there to move: " + missing), std::string::npos);
  EXPECT_NE(result.output.find("\nThis has NOT freed space yet"), std::string::npos);
  EXPECT_EQ(result.output.find("NOTE"), std::string::npos);  // all went to the home Trash
  EXPECT_EQ(result.data.at("missing"), json::array({missing}));
  EXPECT_EQ(result.data.at("trashed").size(), 3u);
  EXPECT_EQ(result.data.at("landed")[0], json({{"from", file.string()}, {"to", trash() + "/files/old report.pdf"}}));
  ASSERT_EQ(result.changes.size(), 3u);
  EXPECT_EQ(result.changes[0].description, "Moved " + file.string() + " to the Trash");
  EXPECT_EQ(result.changes[0].undo_tool, "");
  EXPECT_EQ(result.changes[0].undo_input,
            json({{"now_at", trash() + "/files/old report.pdf"}, {"original", file.string()}, {"restore", "Finder \u2192 Put Back"}}));

  // A second item of the same name gets a name of its own in the Trash.
  const fs::path second = home() / "Documents" / "old report.pdf";
  testing::write_file(second, "pdf, second");
  track_fixture();
  const auto again = MacMoveToTrash().execute({{"paths", {second.string()}}});
  EXPECT_EQ(again.data.at("landed")[0].at("to"), trash() + "/files/old report.pdf.2");
  EXPECT_EQ(read_trash_info(trash(), "old report.pdf.2")->original_path, second.string());

  // An item standing in the Trash without its restore entry is never replaced.
  const fs::path stray = fs::path(trash()) / "files" / "old report.pdf.3";
  testing::write_file(stray, "stray");
  const fs::path third = home() / "Downloads" / "old report.pdf";
  testing::write_file(third, "pdf, third");
  track_fixture();
  const auto third_result = MacMoveToTrash().execute({{"paths", {third.string()}}});
  EXPECT_EQ(third_result.data.at("landed")[0].at("to"), trash() + "/files/old report.pdf.4");
  EXPECT_EQ(read_file(stray), "stray");
  EXPECT_FALSE(fs::exists(fs::path(trash()) / "info" / "old report.pdf.3.trashinfo"));
}

TEST_F(MoveToTrashTest, BadInputAndCallsThatMoveNothingFail) {
  track_fixture();
  EXPECT_EQ(failure({{"paths", "/tmp/x"}}), "Missing required parameter: paths");
  EXPECT_EQ(failure(json::object()), "Missing required parameter: paths");
  EXPECT_EQ(failure({{"paths", {1, nullptr}}}), "`paths` must name at least one path");
  const std::string missing = (home() / "gone").string();
  EXPECT_EQ(failure({{"paths", {missing}}}), "Nothing was moved to the Trash.\nNot there to move: " + missing);
}

TEST_F(MoveToTrashTest, TheDenyRulesComeBeforeAnythingMoves) {
  testing::write_file(home() / "Desktop" / "keep.txt", "k");
  testing::write_file(home() / "Library" / "Preferences" / "com.example.plist", "p");
  testing::write_file(home() / ".ssh" / "work_key", "secret");
  fs::create_directory_symlink(home() / ".ssh", home() / "Desktop" / "keys");
  track_fixture();
  const std::string keep = (home() / "Desktop" / "keep.txt").string();
  const std::string prefs = (home() / "Library" / "Preferences").string();
  EXPECT_EQ(failure({{"paths", {keep, prefs}}}),
            "Refusing mac_move_to_trash: Refused: " + prefs +
                " is a protected folder \u2014 remove specific items inside it, not the folder itself.");
  const std::string via_link = (home() / "Desktop" / "keys" / "work_key").string();
  EXPECT_TRUE(failure({{"paths", {keep, via_link}}})
                  .starts_with("Refusing mac_move_to_trash: " + via_link + " resolves to an unsafe path \u2014 Refused: "));
  EXPECT_TRUE(fs::exists(keep));  // refused before the first move
}

TEST_F(MoveToTrashTest, AnApostropheStopsOnlyTheAdministratorStep) {
  const fs::path notes = home() / "Desktop" / "Bob's notes.txt";
  testing::write_file(notes, "notes");
  const fs::path app = root() / "Applications" / "Bob's Tool.app";
  const bool root_owned = make_root_owned_app(app);
  track_fixture();
  const auto result = MacMoveToTrash().execute({{"paths", {notes.string()}}});
  record_undos(result.changes);
  EXPECT_EQ(result.data.at("trashed"), json::array({notes.string()}));
  EXPECT_EQ(read_file(fs::path(trash()) / "files" / "Bob's notes.txt"), "notes");

  if (!root_owned) GTEST_SKIP() << "needs root to make a root-owned app";
  const std::string text = failure({{"paths", {app.string()}}});
  EXPECT_NE(text.find("path contains a single quote (unsafe to elevate)"), std::string::npos) << text;
  EXPECT_EQ(admin_.admin_calls, 0);
  EXPECT_EQ(owner_of(app), 0u);
}

TEST_F(MoveToTrashTest, AVolumeWithoutATrashKeepsItsItems) {
  testing::write_file(shm_ / "photo.jpg", "jpg");
  track_fixture();
  EXPECT_FALSE(volume_has_trash((shm_ / "photo.jpg").string()));
  const std::string text = failure({{"paths", {(shm_ / "photo.jpg").string()}}});
  EXPECT_NE(text.find("\nCouldn't move (this volume has no Trash"), std::string::npos) << text;
  EXPECT_NE(text.find((shm_ / "photo.jpg").string() + " \u2014 \u201cphoto.jpg\u201d can\u2019t be moved to the Trash "
                                                       "because its volume has no Trash"),
            std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(shm_ / "photo.jpg"));
}

TEST_F(MoveToTrashTest, AnotherVolumesTrashIsNamed) {
  const fs::path disk = root() / "Volumes" / "Disk";
  fs::create_directories(disk / (".Trash-" + std::to_string(::getuid())));
  testing::write_file(disk / "Projects" / "clip.mov", "mov");
  FreedesktopTrash volumes({{disk.string()}});
  ScopedTrash scoped(volumes);
  const std::string volume_trash = (disk / (".Trash-" + std::to_string(::getuid()))).string();
  nothing_lost_.watch_trash(volume_trash);
  track_fixture();

  EXPECT_EQ(trash_roots(), (std::vector<std::string>{trash(), volume_trash}));
  const std::string clip = (disk / "Projects" / "clip.mov").string();
  const auto result = MacMoveToTrash().execute({{"paths", {clip}}});
  const std::string landed = volume_trash + "/files/clip.mov";
  EXPECT_EQ(result.data.at("landed")[0].at("to"), landed);
  EXPECT_NE(result.output.find("\nNOTE \u2014 these went to another volume's Trash, not the one in the user's Dock. "
                               "Say which disk, or they will look in the wrong place: " +
                               clip + " \u2192 " + landed),
            std::string::npos)
      << result.output;
  EXPECT_EQ(read_trash_info(volume_trash, "clip.mov")->original_path, clip);  // stored relative to the volume
}

// A Trash that reports a move it made, then leaves the old place unreadable.
class UnconfirmableTrash final : public Trash {
 public:
  std::optional<std::string> trash_directory(const std::optional<std::string>& p) override {
    return real.trash_directory(p);
  }
  TrashMove trash_item(const std::string& path) override {
    TrashMove m = real.trash_item(path);
    fs::permissions(fs::path(path).parent_path(), fs::perms::none);
    return m;
  }
  FreedesktopTrash real;
};

TEST_F(MoveToTrashTest, OnlyAGoneItemCountsAsTrashed) {
  if (!permissions_bind()) GTEST_SKIP() << "root reads every folder";
  testing::write_file(home() / "Box" / "a.txt", "a");
  track_fixture();
  UnconfirmableTrash unconfirmable;
  ScopedTrash scoped(unconfirmable);
  const auto out = move_paths_to_trash({(home() / "Box" / "a.txt").string()});
  fs::permissions(home() / "Box", fs::perms::owner_all);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, Kind::Failed);
  EXPECT_TRUE(out[0].reason.starts_with("the Trash reported success, but Tolk could not confirm")) << out[0].reason;
}

TEST_F(MoveToTrashTest, AReadOnlyFolderNeedsTheOwnerAndTheRepairSaysWhenThatCannotHelp) {
  if (!permissions_bind()) GTEST_SKIP() << "root writes into every folder";
  testing::write_file(home() / "Locked" / "notes.txt", "n");
  fs::permissions(home() / "Locked", fs::perms::owner_read | fs::perms::owner_exec);
  track_fixture();
  const std::string notes = (home() / "Locked" / "notes.txt").string();

  const auto first = move_paths_to_trash({notes});
  EXPECT_EQ(first[0], (TrashOutcome{Kind::NeedsOwnership, notes, "", std::string(kFolderNotWritable)}));
  const std::string text = failure({{"paths", {notes}}});
  EXPECT_EQ(admin_.admin_calls, 1);
  EXPECT_NE(text.find("\nCouldn't move even with an admin password"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(notes));
  fs::permissions(home() / "Locked", fs::perms::owner_all);
}

TEST_F(MoveToTrashTest, ARootOwnedAppIsMadeTheUsersAfterOnePromptAndTrashed) {
  const fs::path app = root() / "Applications" / "Tool.app";
  if (!make_root_owned_app(app)) GTEST_SKIP() << "needs root to make a root-owned app";
  track_fixture();
  const auto first = move_paths_to_trash({app.string()});
  EXPECT_EQ(first[0].kind, Kind::NeedsOwnership) << first[0].reason;

  const auto result = MacMoveToTrash().execute({{"paths", {app.string()}}});
  EXPECT_EQ(admin_.admin_calls, 1);
  EXPECT_EQ(result.data.at("trashed"), json::array({app.string()}));
  const fs::path landed = fs::path(trash()) / "files" / "Tool.app";
  EXPECT_EQ(owner_of(landed), ::getuid());
  EXPECT_EQ(owner_of(landed / "Contents" / "Info.plist"), ::getuid());
}

TEST_F(MoveToTrashTest, ACancelledPromptLeavesTheAppAndSaysSo) {
  const fs::path app = root() / "Applications" / "Tool.app";
  if (!make_root_owned_app(app)) GTEST_SKIP() << "needs root to make a root-owned app";
  sys_paths::set("osascript", cancelling_osascript());
  track_fixture();
  const RepairResult repair = take_ownership_and_trash_status({app.string()});
  EXPECT_TRUE(repair.declined);
  EXPECT_EQ(repair.outcomes[0].kind, Kind::NeedsOwnership);
  const std::string text = failure({{"paths", {app.string()}}});
  EXPECT_NE(text.find("\nThe admin password step was declined or failed, so these were not moved: " + app.string()),
            std::string::npos)
      << text;
  EXPECT_EQ(owner_of(app), 0u);
}

TEST_F(MoveToTrashTest, AnOwnershipChangeThatStaysBehindIsJournaled) {
  const fs::path dir = home() / "Shared Stuff";
  const fs::path app = dir / "Old.app";
  fs::create_directories(dir);
  if (!make_root_owned_app(app)) GTEST_SKIP() << "needs root to make a root-owned item";
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  track_fixture();
  const auto result = MacMoveToTrash().execute({{"paths", {app.string()}}});
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(owner_of(app), ::getuid());  // root's step ran; the user cannot give it back
  EXPECT_EQ(result.data.at("trashed"), json::array());
  EXPECT_EQ(result.data.at("refused_sip_protected"), json::array({app.string()}));
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].undo_tool, "");
  EXPECT_EQ(result.changes[0].undo_input.at("original_owner"), "0:0");
  EXPECT_EQ(result.changes[0].undo_input.at("path"), app.string());
}

TEST_F(MoveToTrashTest, RootActsOnlyOnThePinnedItemWhenAParentIsSwappedForALink) {
  const fs::path vendor = root() / "Applications" / "Vendor";
  const fs::path decoy_dir = root() / "Applications" / "Elsewhere";
  fs::create_directories(vendor);
  if (!make_root_owned_app(vendor / "Tool.app") || !make_root_owned_app(decoy_dir / "Tool.app"))
    GTEST_SKIP() << "needs root to make root-owned items";
  track_fixture();
  // While the prompt is open, the user's folder becomes a link to another place.
  admin_.before_admin = [&] {
    fs::rename(vendor, root() / "Applications" / "Vendor.real");
    fs::create_directory_symlink(decoy_dir, vendor);
  };
  const RepairResult repair = take_ownership_and_trash_status({(vendor / "Tool.app").string()});
  EXPECT_EQ(admin_.admin_calls, 1);
  EXPECT_EQ(owner_of(decoy_dir / "Tool.app"), 0u);
  EXPECT_EQ(owner_of(decoy_dir / "Tool.app" / "Contents"), 0u);
  EXPECT_EQ(owner_of(root() / "Applications" / "Vendor.real" / "Tool.app"), 0u);
  EXPECT_NE(repair.outcomes[0].kind, Kind::Trashed);
  fs::remove(vendor);
  fs::rename(root() / "Applications" / "Vendor.real", vendor);
}

TEST_F(MoveToTrashTest, RepairRefusesTheWholeBatchBeforeAnyPrompt) {
  testing::write_file(root() / "Library" / "LaunchDaemons" / "com.example.plist", "p");
  testing::write_file(home() / "a.txt", "a");
  track_fixture();
  const std::string daemon = (root() / "Library" / "LaunchDaemons" / "com.example.plist").string();
  const std::string a = (home() / "a.txt").string();
  RepairResult r = take_ownership_and_trash_status({a, daemon});
  ASSERT_EQ(r.outcomes.size(), 2u);
  for (const auto& o : r.outcomes) {
    EXPECT_EQ(o.kind, Kind::Refused);
    EXPECT_TRUE(o.reason.starts_with(fs::canonical(daemon).string() + " is not ordinary user content")) << o.reason;
  }
  r = take_ownership_and_trash_status({a, "relative/x"});
  EXPECT_EQ(r.outcomes[1], (TrashOutcome{Kind::Refused, "relative/x", "", "not an absolute path: relative/x"}));
  EXPECT_EQ(admin_.admin_calls, 0);
  EXPECT_TRUE(take_ownership_and_trash_status({}).outcomes.empty());
}

TEST(OwnershipRepairAllowed, OnlyApplicationsTheHomeFolderAndMountedVolumes) {
  for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{{"/Applications/Foo.app", true},
                                                                          {"/Volumes/Disk/x", true},
                                                                          {"/Users/a/x", true},
                                                                          {"/Applications", false},
                                                                          {"/Applications/", false},
                                                                          {"/Volumes/Disk", false},
                                                                          {"/Volumes//x", false},
                                                                          {"/Users/a", false},
                                                                          {"/Users/ab", false},
                                                                          {"/Library/Foo", false}}) {
    const auto refusal = ownership_repair_allowed(path, "/Users/a");
    EXPECT_EQ(!refusal, ok) << path;
    if (refusal) {
      EXPECT_TRUE(refusal->starts_with(path + " is not ordinary user content")) << *refusal;
    }
  }
}

TEST(TrashFailureText, NamesTheCause) {
  const std::vector<std::pair<int, std::string>> cases = {
      {EACCES, "\u201cx.txt\u201d can\u2019t be moved to the Trash because you don\u2019t have permission to move it."},
      {EBUSY, "\u201cx.txt\u201d can\u2019t be moved to the Trash because it is in use."},
      {EROFS, "\u201cx.txt\u201d can\u2019t be moved to the Trash because its volume is read-only."},
      {EXDEV, no_trash_text("/nowhere/x.txt")},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(trash_failure_text("/nowhere/x.txt", err), text) << err;
}

class AdminScriptTest : public RemovalFixture {};

TEST_F(AdminScriptTest, ALateAnswerRunsNothing) {
  track_fixture();
  const fs::path marker = root() / "ran";
  const std::vector<std::string> steps = {"touch " + sh_quote(marker.string())};
  const AdminRun late = run_admin_script(admin_script(steps, clock().now() - std::chrono::seconds(1)), kAdminPromptLimit);
  EXPECT_TRUE(late.started);
  EXPECT_FALSE(late.succeeded);
  EXPECT_FALSE(fs::exists(marker));
  const AdminRun in_time = run_admin_script(admin_script(steps, clock().now() + std::chrono::seconds(300)), kAdminPromptLimit);
  EXPECT_TRUE(in_time.succeeded);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
  EXPECT_EQ(sh_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace tolk::platform::macos::apps
