#include "platform/macos/apps/removal_rules.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/host_facts.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos::apps {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHome = "/Users/u";

TEST(RemovalDenyRules, JudgesEachPathAsTheTableSays) {
  struct Case {
    std::string path;
    std::string starts;  // "" = no objection
  };
  const std::vector<Case> cases = {
      {"", "not an absolute path: "},
      {"Users/x", "not an absolute path: Users/x"},
      {"/tmp/../etc", "path contains '..': /tmp/../etc"},
      {"/tmp/..x", ""},
      {"/Users/u/Desktop/it's.txt", "path contains a single quote (unsafe to elevate): "},
      {"/Users/u/.ssh", "Refused: /Users/u/.ssh is an identity/secret store"},
      {"/Users/U/.SSH/", "Refused: /Users/U/.SSH/ is an identity/secret store"},
      {"/Users/u/.config/gh/hosts.yml", "Refused: /Users/u/.config/gh/hosts.yml is an identity/secret store"},
      {"/System/Volumes/Data/Users/u/.aws", "Refused: /System/Volumes/Data/Users/u/.aws is an identity/secret store"},
      {"/Users/u/.gnupg", "Refused: /Users/u/.gnupg is an identity/secret store"},
      {"/Users/u/Documents", "Refused: /Users/u/Documents is a protected folder"},
      {"/Users/u/Documents/report.pdf", ""},
      // Whole folders of settings and accounts, and other people's data.
      {"/Users/u/Library", "Refused: "},
      {"/Users/u/Library/Preferences", "Refused: /Users/u/Library/Preferences is a protected folder"},
      {"/Users/u/Library/Preferences/com.example.app.plist", ""},
      {"/Users/u/Library/Accounts/", "Refused: /Users/u/Library/Accounts/ is a protected folder"},
      {"/Users/u/Library/Cookies", "Refused: /Users/u/Library/Cookies is an identity/secret store"},
      {"/Users/u/Library/LaunchAgents", "Refused: /Users/u/Library/LaunchAgents is a protected folder"},
      {"/Users/u/Library/LaunchAgents/com.example.agent.plist", ""},
      {"/Users/u/Library/Keychains", "Refused: this targets your Keychain"},
      {"/Users/u/Library/Caches", "Refused: /Users/u/Library/Caches holds Adobe InDesign's recovery data."},
      {"/Users/u/Library/Caches/com.example.app", ""},
      {"/Users/v", "Refused: /Users/v is another user's home folder"},
      {"/Users/v/Desktop/old.txt", ""},
      {"/private/etc", "Refused: /private/etc is a protected system folder"},
      {"/private/etc/hosts.bak", ""},
      {"/Users/u", "Refused: `/Users/u` would wipe"},
      {"/Applications", "Refused: /Applications is a protected system folder"},
      {"/Applications/Foo.app", ""},
      {"/Library", "Refused: `/Library` would wipe"},
      {"/Library/", "Refused: `/Library/` would wipe"},
      {"/Library/LaunchDaemons", "Refused: /Library/LaunchDaemons is outside"},
      {"/Library/Caches/x", "Refused: /Library/Caches/x is outside"},
      {"/Library/LaunchDaemons/com.example.helper.plist", ""},
      {"/library/application support/Example", ""},
      // The shared lists: keys and logins anywhere, start-up files, every account's home.
      {"/Users/u/.netrc", "Refused: /Users/u/.netrc is an identity/secret store"},
      {"/Users/u/.local/share/keyrings/login.keyring", "Refused: /Users/u/.local/share/keyrings/login.keyring is an"},
      {"/Users/u/Library/Application Support/Google/Chrome/Default/Login Data", "Refused: "},
      {"/Users/v/.ssh/id_ed25519", "Refused: /Users/v/.ssh/id_ed25519 is an identity/secret store"},
      {"/Users/u/.zshrc", "Refused: /Users/u/.zshrc is a start-up file or folder"},
      {"/Users/u/Projects/app/.git/hooks/pre-commit", "Refused: /Users/u/Projects/app/.git/hooks/pre-commit is a start"},
      {"/Users/u/Projects/app", ""},
      {"/root", "Refused: /root is another user's home folder"},
      {"/srv/bob", "Refused: /srv/bob is another user's home folder"},
      {"/srv/bob/old.txt", ""},
  };
  const ScopedAccountHomes homes({"/srv/bob"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto reason = staged_remove_deny_reason_with(c.path, kHome, {});
    // A step that never elevates answers alike, except that a quote is no objection there.
    const auto unelevated = deny_reason_unelevated(c.path, kHome, {});
    if (c.starts.starts_with("path contains a single quote")) EXPECT_EQ(unelevated, std::nullopt);
    else EXPECT_EQ(unelevated, reason);
    if (c.starts.empty()) {
      EXPECT_EQ(reason, std::nullopt);
    } else {
      ASSERT_TRUE(reason);
      EXPECT_TRUE(reason->starts_with(c.starts)) << *reason;
    }
  }
  EXPECT_EQ(staged_remove_deny_reason_with("/Library/Caches/x", kHome, {"/library/caches/"}), std::nullopt);
}

TEST(RemovalDenyRules, TheRecoveryTreeRefusalNamesTheApplicationAndTheWayOut) {
  const auto reason = staged_remove_deny_reason_with("/Users/u/Library/Caches/Adobe InDesign/x", kHome, {});
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason,
            "Refused: /Users/u/Library/Caches/Adobe InDesign/x holds Adobe InDesign's recovery data. Adobe InDesign "
            "keeps auto-recovery data for UNSAVED documents under `~/Library/Caches/Adobe InDesign`, and it is inside "
            "Caches without being a cache \u2014 staging it moves it out of Adobe InDesign's reach immediately, and the "
            "staging area is reaped after 14 days, so the work is gone for good. Use `mac_clear_app_cache` (`app_name: "
            "\"Adobe InDesign\"`) instead: it renames the folder to a `.tolk_backup_\u2026` sibling that can be put "
            "back, and it refuses outright if there is unrecovered work in there. If it refuses, the user has unsaved "
            "documents \u2014 have them open InDesign, which offers the recovered documents on launch, and save them "
            "somewhere real, then run it again.");
}

class ResolveTest : public testing::TempEnvTest {};

TEST_F(ResolveTest, TheParentIsCanonicalAndTheLastComponentStaysALink) {
  fs::create_directories(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "via");
  fs::create_symlink(root() / "real" / "target", root() / "real" / "link");
  const std::string canon = fs::canonical(root()).string();

  const Resolution r = staged_remove_resolve((root() / "via" / "link").string());
  ASSERT_TRUE(std::holds_alternative<ResolvedPath>(r));
  EXPECT_EQ(std::get<ResolvedPath>(r).text, canon + "/real/link");
  EXPECT_EQ(std::get<ResolvedPath>(r).name, "link");
  EXPECT_EQ(std::get<ResolvedPath>(r).canonical_parent, canon + "/real");

  const std::string trailing = (root() / "via" / "link").string() + "/";
  EXPECT_EQ(std::get<ResolvedPath>(staged_remove_resolve(trailing)).text, canon + "/real/link");

  for (const std::string path : {"/", "", "/tmp/.."}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(std::get<std::string>(staged_remove_resolve(path)), "path has no final component: " + path);
  }
  const std::string below_missing = (root() / "gone" / "x").string();
  EXPECT_EQ(std::get<std::string>(staged_remove_resolve(below_missing)),
            "parent does not exist (nothing to remove): " + below_missing);
  EXPECT_EQ(strip_data_volume_prefix("/system/volumes/data/Users/u"), "/Users/u");
  EXPECT_EQ(strip_data_volume_prefix("/System/Volumes/Data"), "/");
  EXPECT_EQ(strip_data_volume_prefix("/System/Volumes/Database"), "/System/Volumes/Database");
}

TEST_F(ResolveTest, StagingDirAndTheUnrecoveredWorkWalk) {
  const fs::path cache = root() / "cache";
  fs::create_directories(cache / "a" / "b");
  fs::create_directories(cache / "empty" / "InDesign Recovery");
  EXPECT_TRUE(staging_dir_is_sound(cache.string()));
  fs::create_directory_symlink(cache, root() / "cache-link");
  EXPECT_FALSE(staging_dir_is_sound((root() / "cache-link").string()));
  EXPECT_FALSE(staging_dir_is_sound((root() / "missing").string()));

  // An empty marker is passed over, a link named like the marker is never followed.
  fs::create_directories(root() / "elsewhere" / "x");
  testing::write_file(root() / "elsewhere" / "x" / "doc", "unsaved");
  fs::create_directory_symlink(root() / "elsewhere", cache / "a" / "indesign recovery");
  EXPECT_EQ(unrecovered_work::walk(cache.string(), "InDesign Recovery", 4), std::nullopt);

  for (const char* f : {"1", "2", "3"}) testing::write_file(cache / "a" / "b" / "INDESIGN RECOVERY" / f, "x");
  const auto found = unrecovered_work::walk(cache.string(), "InDesign Recovery", 4);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, (cache / "a" / "b" / "INDESIGN RECOVERY").string());
  EXPECT_EQ(found->detail, "3 item(s)");
  EXPECT_EQ(found->entries, 3u);
  EXPECT_EQ(unrecovered_work::walk(cache.string(), "InDesign Recovery", 2), std::nullopt);
  EXPECT_EQ(unrecovered_work::walk(cache.string(), "InDesign Recovery", 0), std::nullopt);

  const auto unreadable = unrecovered_work::walk((root() / "missing").string(), "InDesign Recovery", 4);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->detail, "Tolk could not read it to check");
  EXPECT_EQ(unreadable->entries, 0u);
}

TEST(RemovalChecks, LabelsAndBundleIdentifiers) {
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{{"com.example.app", true},
                                                                        {"com.example", false},
                                                                        {"com..app", false},
                                                                        {"com.example.my_app", false},
                                                                        {"com.example.app.", false},
                                                                        {"com.ex-ample.app2", true},
                                                                        {"com.exämple.app", false}}) {
    EXPECT_EQ(is_plausible_bundle_id(id), ok) << id;
  }
  for (const auto& [label, ok] : std::vector<std::pair<std::string, bool>>{{"com.example.agent", true},
                                                                           {"", false},
                                                                           {"a/b", false},
                                                                           {"a..b", false},
                                                                           {"a\nb", false},
                                                                           {"a b 'c'", true}}) {
    EXPECT_EQ(is_safe_launchd_label(label), ok) << label;
  }
}

}  // namespace
}  // namespace tolk::platform::macos::apps
