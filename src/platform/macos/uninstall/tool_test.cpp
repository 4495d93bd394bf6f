// mac_uninstall_app: its tiers, its input errors, the scan text and data, and a removal through
// the store with the real effects behind the test guard.
#include "platform/macos/uninstall/tool.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/error.hpp"
#include "knowledge/knowledge_seen.hpp"
#include "platform/macos/apps/trash.hpp"
#include "tests/support/nothing_lost.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::uninstall {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::SafetyTier;

// Fixture with a temporary home that holds a small app, a cache and a preferences file. The tool
// under test gets a scanner that returns fixed rows pointing at these real files, so a removal
// here truly moves something, and nothing_lost_ checks afterwards that each moved item can be
// accounted for.
class UninstallToolTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    app_ = home() / "Applications" / "Acme.app";
    testing::write_file(app_ / "Contents" / "Info.plist", "<plist/>");
    cache_ = home() / "Library" / "Caches" / "com.acme.app";
    testing::write_file(cache_ / "blob", "cache");
    prefs_ = home() / "Library" / "Preferences" / "com.acme.app.plist";
    testing::write_file(prefs_, "prefs");
    // Tracking starts once the files above exist, so the home it follows already holds everything
    // a removal in these tests can move.
    nothing_lost_.track(home());
    nothing_lost_.watch_trash(*platform::macos::apps::home_trash_folder());
  }
  // The loss check comes before the restore, because it has to judge the state the test left
  // behind. Both answers must be empty: an item that is lost or cannot be put back fails the test.
  void TearDown() override {
    EXPECT_TRUE(nothing_lost_.lost().empty()) << ::testing::PrintToString(nothing_lost_.lost());
    EXPECT_TRUE(nothing_lost_.restore_all().empty());
  }
  Row row(const std::string& id, const fs::path& p, Class c, bool removable) {
    Row r;
    r.id = id;
    r.path = p.string();
    r.kind = "cache";
    r.klass = c;
    r.removable = removable;
    r.identity = identity_of(p);
    // The reason given here comes back in the scan text, for example as "r2 kept:
    // scan_incomplete".
    if (!removable) r.demoted = "scan_incomplete";
    return r;
  }
  // The flag decides only about r1 and its group; r2 is kept in both forms. With false no row can
  // be removed, which is the case where the tool issues no scan id.
  Scan scan_of(bool removable) {
    Scan s;
    s.app = {"Acme", app_.string(), "com.acme.app", std::nullopt, "1.0", false, InstalledVia::Direct};
    s.rows = {row("r1", cache_, Class::CacheLog, removable), row("r2", prefs_, Class::Settings, false)};
    if (removable) s.groups = {{"g:cache_log", {"r1"}}};
    s.totals.rows = 2;
    return s;
  }
  // The scanner ignores its query, roots and probes, so tests can vary the app name without
  // changing the rows. It captures the fixture by pointer, so the tool must not outlive the test;
  // removable is copied because it is a parameter of this function.
  MacUninstallApp tool(bool removable) {
    return MacUninstallApp([this, removable](std::string_view, const Roots&, const PkgUtil&, const BundleProbe&,
                                             std::chrono::nanoseconds) {
      Scan s = scan_of(removable);
      for (Row& r : s.rows) r.identity = identity_of(r.path);
      return std::variant<Scan, std::string>(s);
    });
  }
  // Turns the outcome into a string to compare. Only Error is caught, so another exception still
  // fails the test, and a call that succeeds gives a text that matches no expected message.
  std::string failure(const MacUninstallApp& t, const json& input) {
    try {
      (void)t.execute(input);
    } catch (const Error& e) {
      return e.message();
    }
    return "(no failure)";
  }

  fs::path app_, cache_, prefs_;
  testing::NothingLost nothing_lost_;
};

// A scan without "app" is still ReadOnly: the missing name is an input error, not a question of
// tier. An extra field, another letter case in the action or an input that is not an object falls
// back to NeedsApproval.
TEST_F(UninstallToolTest, OnlyAPureScanIsReadOnly) {
  const MacUninstallApp t = tool(true);
  const std::pair<json, SafetyTier> cases[] = {
      {{{"action", "scan"}, {"app", "Zoom"}}, SafetyTier::ReadOnly},
      {{{"action", "scan"}}, SafetyTier::ReadOnly},
      {{{"action", "scan"}, {"app", "Zoom"}, {"ids", {"r1"}}}, SafetyTier::NeedsApproval},
      {{{"action", "Scan"}, {"app", "Zoom"}}, SafetyTier::NeedsApproval},
      {{{"action", "remove"}, {"scan_id", "s-1"}, {"ids", {"r1"}}}, SafetyTier::NeedsApproval},
      {json::array({"scan"}), SafetyTier::NeedsApproval},
  };
  for (const auto& [input, tier] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(t.safety_tier_for_input(input), tier);
  }
}

// The action is judged first, then stray fields, then the values. The last cases share one unknown
// scan_id: malformed "ids" are reported before the id is looked up, and only a well-formed call
// gets the answer that the id is unknown.
TEST_F(UninstallToolTest, InputErrorsComeInTheirOrder) {
  const MacUninstallApp t = tool(true);
  const std::pair<json, std::string> cases[] = {
      {{{"action", "Scan"}, {"app", "Zoom"}}, "\"action\" must be \"scan\" or \"remove\"; there is no other way to call this tool"},
      {{{"app", "Zoom"}}, "\"action\" must be \"scan\" or \"remove\"; there is no other way to call this tool"},
      {{{"action", "scan"}, {"app", "Zoom"}, {"ids", {"r1"}}}, "unexpected field(s) ids for this action; allowed: action, app"},
      {{{"action", "remove"}, {"app", "Zoom"}, {"ids", {"r1"}}, {"scan_id", "s"}},
       "unexpected field(s) app for this action; allowed: action, scan_id, ids"},
      {{{"action", "scan"}, {"app", " \t "}}, "scan needs \"app\": a display name, .app path or bundle id"},
      {{{"action", "scan"}, {"app", 7}}, "scan needs \"app\": a display name, .app path or bundle id"},
      {{{"action", "remove"}, {"ids", {"r1"}}}, "remove needs \"scan_id\" from a scan"},
      {{{"action", "remove"}, {"scan_id", "s-0123456789ab"}, {"ids", "r1"}}, "remove needs \"ids\": row and group ids from the scan"},
      {{{"action", "remove"}, {"scan_id", "s-0123456789ab"}, {"ids", {"r1", 3}}}, "every entry in \"ids\" must be a string"},
      {{{"action", "remove"}, {"scan_id", "s-0123456789ab"}, {"ids", {"r1"}}},
       "scan_id s-0123456789ab is unknown or has expired. Run mac_uninstall_app with action \"scan\" again and use the new "
       "scan_id."},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(failure(t, input), text);
  }
  // A relative HOME gets the same answer as a missing one. The override starts after the loop, so
  // the cases above still run with the fixture's home.
  ScopedEnv no_home(std::map<std::string, std::optional<std::string>>{{"HOME", "relative/home"}});
  EXPECT_EQ(failure(t, {{"action", "scan"}, {"app", "Acme"}}), "HOME is not set, so the user's Library cannot be found");
}

TEST_F(UninstallToolTest, ScanThenRemoveInOneConversation) {
  ScopedEnv guard(std::map<std::string, std::optional<std::string>>{{"TOLK_TEST_NO_AUTH", ""}});
  // Scans are kept per conversation, so this scope stays open to the end of the test for the scan
  // and its removal to meet.
  knowledge::SessionScope session("conversation-1");
  const MacUninstallApp nothing = tool(false);
  const auto empty = nothing.execute({{"action", "scan"}, {"app", "Acme"}});
  EXPECT_TRUE(empty.output.starts_with("Nothing in this scan can be removed, so no scan_id was issued.\nAcme (com.acme.app)"))
      << empty.output;
  // at() throws on an absent key, so this also proves that scan_id is present and null, not left
  // out.
  EXPECT_TRUE(empty.data.at("scan_id").is_null());
  EXPECT_NE(empty.output.find("\nr1 kept: scan_incomplete"), std::string::npos);

  const MacUninstallApp t = tool(true);
  const auto scanned = t.execute({{"action", "scan"}, {"app", "  Acme "}});
  const std::string id = scanned.data.at("scan_id");
  EXPECT_TRUE(scanned.output.starts_with("scan_id " + id + " (valid 30 minutes in this conversation). In the checklist, set "
                                         "each option's ref to \"" + id + ":<row or group id>\""))
      << scanned.output;
  EXPECT_NE(scanned.output.find("\nGroups: g:cache_log (r1);"), std::string::npos);
  EXPECT_NE(scanned.output.find("\nr2 kept: scan_incomplete"), std::string::npos);
  EXPECT_TRUE(scanned.changes.empty());

  {
    // An id from another conversation is answered just like an unknown one. When this inner scope
    // ends, the first conversation applies again and its scan is still usable, as the removal
    // below shows.
    knowledge::SessionScope other("conversation-2");
    EXPECT_NE(failure(t, {{"action", "remove"}, {"scan_id", id}, {"ids", {"r1"}}}).find("is unknown or has expired"),
              std::string::npos);
  }
  // An empty list has its own message, apart from the one for "ids" that is not a list.
  EXPECT_EQ(failure(t, {{"action", "remove"}, {"scan_id", id}, {"ids", json::array()}}),
            "ids is empty: name the rows or groups to remove.");

  // Only a cache is picked: nothing to quit, no prompt; the Trash works behind the guard.
  const auto removed = t.execute({{"action", "remove"}, {"scan_id", id}, {"ids", {"g:cache_log"}}});
  // This must be an ASSERT, because the lines below read changes[0].
  ASSERT_EQ(removed.changes.size(), 1u);
  // Registered right after the move, so TearDown can account for the cache folder that is now in
  // the Trash.
  nothing_lost_.add_undo(removed.changes[0].undo_input);
  EXPECT_EQ(removed.changes[0].description, "Uninstall Acme: moved " + cache_.string() + " to the Trash");
  EXPECT_EQ(removed.changes[0].undo_tool, "");
  // The undo is a step for the customer in Finder, so the input holds the original path and a
  // hint.
  EXPECT_EQ(removed.changes[0].undo_input, json({{"original", cache_.string()}, {"restore", "Finder \u2192 Put Back"}}));
  // The call picked the group, yet the result is reported for r1, the row that the group stands
  // for.
  EXPECT_NE(removed.output.find("\nr1 trashed cache_log " + cache_.string() + " \u2192 "), std::string::npos);
  EXPECT_NE(removed.output.find("\n1 item(s) are in the Trash: Finder's Put Back restores them"), std::string::npos);
  EXPECT_NE(removed.output.find("\nVerified: no picked row is at its original place any more."), std::string::npos);
  EXPECT_NE(removed.output.find("\nUndo record: " + home().string()), std::string::npos);
  // Items in the Trash still take up disk space, so the removal must not claim to have freed any.
  EXPECT_EQ(removed.data.at("space_freed"), false);
  EXPECT_FALSE(fs::exists(cache_));
}

}  // namespace
}  // namespace tolk::uninstall
