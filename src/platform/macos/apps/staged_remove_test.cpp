// `mac_staged_remove` on real files: the Trash, the same-volume set-aside, the root step into a
// root-owned run folder, and what stays where it was.
#include "platform/macos/apps/staged_remove.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/error.hpp"
#include "platform/macos/apps/removal_fixture.hpp"
#include "platform/macos/apps/staging.hpp"

namespace tolk::platform::macos::apps {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StagedRemoveTest : public RemovalFixture {
 protected:
  std::string failure(const json& input) {
    try {
      (void)MacStagedRemove().execute(input);
    } catch (const Error& e) {
      return e.message();
    }
    ADD_FAILURE() << "the call did not fail";
    return "";
  }
  std::vector<std::string> run_folders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home() / "Library" / ".tolk_staged_remove", ec))
      out.push_back(e.path().string());
    return out;
  }
};

TEST_F(StagedRemoveTest, InputChecksAndDenyRules) {
  track_fixture();
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Missing required parameter: paths (array)"},
      {{{"paths", "/tmp/x"}}, "Missing required parameter: paths (array)"},
      {{{"paths", {" ", ""}}}, "paths must be a non-empty array of absolute paths"},
      {{{"paths", {"/tmp/x", 3}}}, "every entry in `paths` must be a string"},
      {{{"paths", {"relative/x"}}, {"dry_run", true}},
       "Refusing mac_staged_remove: not an absolute path: relative/x"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(failure(input), text);
  }
  {
    ScopedEnv no_home({{"HOME", std::nullopt}});
    EXPECT_TRUE(failure({{"paths", {"/tmp/x"}}, {"dry_run", true}}).starts_with("Refusing mac_staged_remove: HOME is not set"));
  }
  EXPECT_TRUE(run_folders().empty());

  const MacStagedRemove tool;
  EXPECT_EQ(tool.safety_tier_for_input({{"paths", json::array()}, {"dry_run", true}}), tools::SafetyTier::ReadOnly);
  EXPECT_EQ(tool.safety_tier_for_input({{"paths", json::array()}, {"dry_run", "true"}}), tools::SafetyTier::NeedsApproval);
  EXPECT_EQ(tool.safety_tier_for_input({{"paths", json::array()}}), tools::SafetyTier::NeedsApproval);

  EXPECT_EQ(clean_staging_label("My App/2"), "My_App_2");
  EXPECT_EQ(clean_staging_label("  "), "items");
  EXPECT_EQ(clean_staging_label(json()), "items");
  EXPECT_EQ(clean_staging_label("Caf\u00e9"), "Caf_");
  EXPECT_EQ(clean_staging_label(std::string(100, 'a')), std::string(64, 'a'));
}

TEST_F(StagedRemoveTest, ADryRunShowsThePlanAndChangesNothing) {
  testing::write_file(home() / "Desktop" / "a.txt", "a");
  testing::write_file(root() / "Library" / "LaunchDaemons" / "com.example.plist", "p");
  testing::write_file(home() / ".ssh" / "id", "secret");
  fs::create_directory_symlink(home() / ".ssh", home() / "Desktop" / "keys");
  track_fixture();
  const std::string a = (home() / "Desktop" / "a.txt").string();
  const std::string daemon = (root() / "Library" / "LaunchDaemons" / "com.example.plist").string();
  const std::string key = (home() / "Desktop" / "keys" / "id").string();

  const auto result = MacStagedRemove().execute({{"paths", {a, daemon, key}}, {"dry_run", true}, {"label", "My App"}});
  EXPECT_EQ(result.output, "Would move 3 path(s) to staging (1 need admin):\n     " + a + "\n  \U0001F512 " + daemon +
                               "\n  \u26d4 " + key + " (would be refused)");
  EXPECT_EQ(result.data.at("label"), "My_App");
  EXPECT_EQ(result.data.at("plan")[2],
            json({{"exists", true}, {"path", key}, {"privileged", false}, {"resolved", (home() / ".ssh" / "id").string()},
                  {"would_refuse", true}}));
  EXPECT_TRUE(result.changes.empty());
  EXPECT_TRUE(run_folders().empty());
  EXPECT_EQ(admin_.admin_calls, 0);

  // A real run refuses it before anything moves.
  EXPECT_TRUE(failure({{"paths", {a, key}}}).starts_with("Refusing mac_staged_remove: " + key + " resolves to an unsafe path"));
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(StagedRemoveTest, UserItemsGoToTheTrashAndLibraryItemsToRootsOwnRunFolder) {
  testing::write_file(home() / "Desktop" / "a.txt", "a");
  testing::write_file(home() / "Downloads" / "b.zip", "b");
  testing::write_file(root() / "Library" / "LaunchDaemons" / "com.example.helper.plist", "plist");
  track_fixture();
  const std::string a = (home() / "Desktop" / "a.txt").string();
  const std::string b = (home() / "Downloads" / "b.zip").string();
  const std::string daemon = (root() / "Library" / "LaunchDaemons" / "com.example.helper.plist").string();

  const auto result = MacStagedRemove().execute({{"paths", {a, b, daemon}}, {"label", "Example"}});
  record_undos(result.changes);
  EXPECT_EQ(admin_.admin_calls, 1);
  EXPECT_EQ(result.data.at("in_trash"), json({a, b}));
  ASSERT_EQ(result.data.at("staged_root"), json({daemon}));
  const std::string stamp = fs::path(result.data.at("staging").get<std::string>()).filename().string();
  EXPECT_TRUE(stamp.starts_with("Example-")) << stamp;
  const fs::path root_run = root() / "Library" / "Application Support" / "Tolk" / "StagedRemove" / stamp;
  EXPECT_TRUE(fs::exists(root_run / "2__com.example.helper.plist"));
  if (testing::foreign_owners_possible()) {
    EXPECT_EQ(owner_of(root_run), 0u);
  }
  EXPECT_EQ(result.output, "2 item(s) moved to the Trash (recoverable \u2014 Put Back in Finder; the space is reclaimed "
                           "when the user empties it). 1 root-owned item(s) set aside in " +
                               root_run.string() + ".");
  ASSERT_EQ(result.changes.size(), 3u);
  EXPECT_EQ(result.changes[2].description, "Staged-removed root-owned " + daemon + " (needs admin to undo)");
  EXPECT_EQ(result.changes[2].undo_input,
            json({{"note", "sudo mv back to restore"},
                  {"original", daemon},
                  {"staged", (root_run / "2__com.example.helper.plist").string()}}));
  EXPECT_EQ(result.data.at("space_freed"), false);
}

TEST_F(StagedRemoveTest, RootsRunFoldersPastTheAgeLimitGoWithTheNextAdminStep) {
  const fs::path daemons = root() / "Library" / "LaunchDaemons";
  testing::write_file(daemons / "old.plist", "old");
  const auto first = MacStagedRemove().execute({{"paths", {(daemons / "old.plist").string()}}});
  ASSERT_EQ(first.data.at("staged_root").size(), 1u);
  const fs::path old_run = fs::path(first.changes[0].undo_input.at("staged").get<std::string>()).parent_path();
  testing::write_file(daemons / "new.plist", "new");
  nothing_lost_.track(daemons);  // the old runs (root's and the user's) are meant to go

  // Fifteen days on. The clean-up as the user cannot empty a folder root owns; the next
  // administrator step does.
  ManualClock later(clock().now() + std::chrono::hours(24 * 15));
  if (testing::foreign_owners_possible()) {
    (void)gc_staging_backups(home().string(), {}, later);
    EXPECT_TRUE(fs::exists(old_run / "0__old.plist"));
  }
  const auto second = MacStagedRemove({.clock = &later}).execute({{"paths", {(daemons / "new.plist").string()}}});
  record_undos(second.changes);
  EXPECT_EQ(admin_.admin_calls, 2);
  EXPECT_EQ(second.data.at("staged_root"), json({(daemons / "new.plist").string()}));
  EXPECT_FALSE(fs::exists(old_run));
  EXPECT_TRUE(fs::exists(second.changes[0].undo_input.at("staged").get<std::string>()));
}

TEST_F(StagedRemoveTest, ACancelledPromptLeavesLibraryItemsInPlace) {
  testing::write_file(root() / "Library" / "LaunchDaemons" / "com.example.plist", "p");
  sys_paths::set("osascript", cancelling_osascript());
  track_fixture();
  const std::string daemon = (root() / "Library" / "LaunchDaemons" / "com.example.plist").string();
  const auto result = MacStagedRemove().execute({{"paths", {daemon}}});
  EXPECT_EQ(result.data.at("failed"), json({daemon}));
  EXPECT_TRUE(result.output.ends_with(" 1 failed; admin step was declined/failed.")) << result.output;
  EXPECT_TRUE(fs::exists(daemon));
  EXPECT_TRUE(result.changes.empty());
}

TEST_F(StagedRemoveTest, RootMovesNothingWhenAParentWasSwappedForALink) {
  const fs::path daemons = root() / "Library" / "LaunchDaemons";
  testing::write_file(daemons / "com.example.plist", "real");
  testing::write_file(root() / "decoy" / "com.example.plist", "decoy");
  track_fixture();
  admin_.before_admin = [&] {
    fs::rename(daemons, root() / "Library" / "LaunchDaemons.real");
    fs::create_directory_symlink(root() / "decoy", daemons);
  };
  const std::string daemon = (daemons / "com.example.plist").string();
  const auto result = MacStagedRemove().execute({{"paths", {daemon}}});
  fs::remove(daemons);
  fs::rename(root() / "Library" / "LaunchDaemons.real", daemons);
  EXPECT_EQ(result.data.at("staged_root"), json::array());
  EXPECT_EQ(result.data.at("failed"), json({daemon}));
  EXPECT_TRUE(fs::exists(root() / "decoy" / "com.example.plist"));
  EXPECT_TRUE(fs::exists(daemon));

  // The same when the item itself was exchanged for another one of its name.
  admin_.before_admin = [&] {
    fs::rename(daemons / "com.example.plist", daemons / "kept.plist");
    fs::copy_file(daemons / "kept.plist", daemons / "com.example.plist");
  };
  const auto second = MacStagedRemove().execute({{"paths", {daemon}}});
  EXPECT_EQ(second.data.at("staged_root"), json::array());
  EXPECT_TRUE(fs::exists(daemons / "com.example.plist"));
  fs::remove(daemons / "com.example.plist");
  fs::rename(daemons / "kept.plist", daemons / "com.example.plist");
}

TEST_F(StagedRemoveTest, AnItemOnAVolumeWithoutTrashStaysAndIsNeverCopied) {
  testing::write_file(shm_ / "movie.mov", "mov");
  track_fixture();
  const std::string movie = (shm_ / "movie.mov").string();
  const auto result = MacStagedRemove().execute({{"paths", {movie}}});
  EXPECT_TRUE(fs::exists(movie));
  EXPECT_EQ(result.data.at("failed"), json({movie}));
  EXPECT_EQ(result.data.at("staged_user"), json::array());
  EXPECT_TRUE(result.output.starts_with("0 item(s) moved to the Trash")) << result.output;
  EXPECT_NE(result.output.find("their volume has no Trash"), std::string::npos) << result.output;
  ASSERT_EQ(run_folders().size(), 1u);
  EXPECT_TRUE(fs::is_empty(run_folders()[0]));
}

// A Trash that refuses every item of a volume that has one.
class RefusingTrash final : public Trash {
 public:
  std::optional<std::string> trash_directory(const std::optional<std::string>& p) override { return real.trash_directory(p); }
  TrashMove trash_item(const std::string&) override { return {false, std::nullopt, "it is in use"}; }
  FreedesktopTrash real;
};

TEST_F(StagedRemoveTest, WhatTheTrashRefusesIsSetAsideOnItsOwnVolumeWithAnUndo) {
  testing::write_file(home() / "Desktop" / "c.txt", "c");
  track_fixture();
  RefusingTrash refusing;
  ScopedTrash scoped(refusing);
  const std::string c = (home() / "Desktop" / "c.txt").string();
  const std::string missing = (home() / "Desktop" / "gone.txt").string();
  const auto result = MacStagedRemove().execute({{"paths", {c, missing}}});
  record_undos(result.changes);
  EXPECT_EQ(result.data.at("staged_user"), json({c}));
  EXPECT_EQ(result.data.at("failed"), json({missing}));
  EXPECT_EQ(result.output, "0 item(s) moved to the Trash (recoverable \u2014 Put Back in Finder; the space is reclaimed "
                           "when the user empties it). 1 set aside instead (the Trash refused them; Put Back won't work). "
                           "1 failed.");
  ASSERT_EQ(result.changes.size(), 1u);
  EXPECT_EQ(result.changes[0].undo_tool, "mac_move_file");
  EXPECT_EQ(result.changes[0].undo_input.at("source"), result.data.at("staging").get<std::string>() + "/0__c.txt");
}

}  // namespace
}  // namespace tolk::platform::macos::apps
