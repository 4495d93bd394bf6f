// Turning startup items off and on through the stand-in System Events and administrator
// prompt, on real LaunchAgents and LaunchDaemons folders in a temporary HOME, with the
// nothing-lost check after every test.
#include "platform/macos/apps/login_items_switch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "platform/macos/apps/login_items.hpp"
#include "platform/macos/apps/removal_fixture.hpp"
#include "platform/macos/apps/staging.hpp"

namespace tolk::platform::macos::login_items {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::SafetyTier;

std::string plist_text(const std::string& label) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>Label</key><string>" + label + "</string>\n"
         "  <key>ProgramArguments</key><array><string>/opt/" + label + "</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n</dict>\n</plist>\n";
}

// Counts the administrator prompts among the osascript runs.
class CountingRunner final : public ProcessRunner {
 public:
  explicit CountingRunner(ProcessRunner& inner) : inner_(inner) {}
  ProcessResult run(const ProcessSpec& spec) override {
    for (const auto& a : spec.args)
      if (a.find("with administrator privileges") != std::string::npos) ++prompts;
    return inner_.run(spec);
  }
  int prompts = 0;

 private:
  ProcessRunner& inner_;
};

class LoginItemsSwitchTest : public apps::RemovalFixture {
 protected:
  void SetUp() override {
    RemovalFixture::SetUp();
    sys_paths::set("plutil", std::string(TOLK_SOURCE_DIR) + "/standin/macos/plutil");
    state_ = root() / "standin-login-items";
    use_osascript({});
    counting_ = std::make_unique<CountingRunner>(admin_);
    counted_ = std::make_unique<ScopedProcessRunner>(*counting_);
  }
  void TearDown() override {
    counted_.reset();
    RemovalFixture::TearDown();
  }

  // The stand-in osascript with its state file and `vars` in its environment (children do not
  // see the test's own environment overrides).
  void use_osascript(const std::vector<std::string>& vars) {
    const fs::path script = root() / ("osascript-" + std::to_string(++wrappers_)) / "osascript";
    std::string text = "#!/bin/sh\nexport TOLK_STANDIN_LOGIN_ITEMS='" + state_.string() + "'\n";
    for (const auto& v : vars) text += "export " + v + "\n";
    text += "exec '" + std::string(TOLK_SOURCE_DIR) + "/standin/macos/osascript' \"$@\"\n";
    testing::write_file(script, text);
    fs::permissions(script, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
    sys_paths::set("osascript", script.string());
  }

  fs::path user_agent(const std::string& label) {
    const fs::path p = home() / "Library" / "LaunchAgents" / (label + ".plist");
    testing::write_file(p, plist_text(label));
    return p;
  }
  // A LaunchDaemon owned by root, as installers leave them; none when this run cannot make one.
  std::optional<fs::path> root_daemon(const std::string& label) {
    const fs::path p = root() / "Library" / "LaunchDaemons" / (label + ".plist");
    if (!testing::as_root([&] { testing::write_file(p, plist_text(label)); })) return std::nullopt;
    return p;
  }
  void login_items(const std::string& lines) {
    testing::as_root([&] { testing::write_file(state_, lines); }) || (testing::write_file(state_, lines), true);
  }
  std::string login_state() const { return read_file(state_).value_or(""); }
  std::string set_aside(const fs::path& plist, const std::string& kind) const {
    const std::string id = launchd_id(kind, plist.string());
    const std::size_t colon = id.find(':');
    return staged_path(home().string(), id.substr(0, colon), id.substr(colon + 1));
  }
  void note_set_aside(const fs::path& plist, const std::string& kind) {
    nothing_lost_.add_undo({{"source", set_aside(plist, kind)}, {"destination", plist.string()}, {"operation", "move"}});
  }
  // The data folder's journal, which the harness writes each call's changes into.
  fs::path database() const { return root() / "data" / "journal.db"; }
  tools::ToolResult journaled(std::string_view tool, tools::ToolResult result) {
    fs::create_directories(database().parent_path());
    journal::Db db = journal::open_journal(database().string());
    (void)journal::record_run_changes(db, "s1", tool, result.changes, {});
    return result;
  }
  tools::ToolResult turn_off(const json& input) {
    return journaled("mac_login_items_disable", MacLoginItemsDisable().execute(input));
  }
  tools::ToolResult turn_on(const json& input) {
    return journaled("mac_login_items_enable", MacLoginItemsEnable(database()).execute(input));
  }
  json ids(std::initializer_list<std::string> list) { return {{"ids", json::array_t(list.begin(), list.end())}}; }
  static std::vector<std::string> reasons(const json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.at("why").get<std::string>());
    return out;
  }

  fs::path state_;
  int wrappers_ = 0;
  std::unique_ptr<CountingRunner> counting_;
  std::unique_ptr<ScopedProcessRunner> counted_;
};

TEST_F(LoginItemsSwitchTest, OffAndBackOnAgain) {
  const fs::path agent = user_agent("com.example.sync");
  // A quote in the name travels through the administrator step's shell and AppleScript quoting.
  const auto daemon = root_daemon("com.example.o'clock");
  if (!daemon) GTEST_SKIP() << "root-owned fixtures need a root test process";
  testing::as_root([&] {
    testing::write_file(root() / "Library" / "LaunchAgents" / "com.apple.thing.plist", plist_text("com.apple.thing"));
  });
  login_items("Slack\t/Applications/Slack.app\nNotes\t/Applications/Notes.app\n");
  track_fixture();

  const auto listed = MacLoginItems().execute(json::object());
  EXPECT_TRUE(listed.output.starts_with("Found 5 startup items: 2 login items, 2 user/system LaunchAgents, 1 system "
                                        "LaunchDaemons. 4 are third-party (safe to review)."))
      << listed.output;
  const std::string agent_id = launchd_id("launch_agent", agent.string());
  const std::string daemon_id = launchd_id("launch_daemon", daemon->string());
  const std::string slack_id = login_item_id("Slack", "/Applications/Slack.app");
  const std::string apple_id =
      launchd_id("launch_agent", (root() / "Library" / "LaunchAgents" / "com.apple.thing.plist").string());

  note_set_aside(agent, "launch_agent");
  note_set_aside(*daemon, "launch_daemon");
  const auto off = turn_off(ids({agent_id, daemon_id, slack_id, apple_id}));
  EXPECT_EQ(off.output,
            "Turned off 3 startup item(s). They stay on disk and start again if you re-enable them; the change takes "
            "effect at the next login. 1 were left alone (Apple-owned, no longer present, or not reversible).");
  EXPECT_EQ(off.data.at("disabled"), json({slack_id, agent_id, daemon_id}));
  EXPECT_EQ(reasons(off.data.at("refused")), std::vector<std::string>{"Apple-owned \u2014 turning it off can break macOS"});
  EXPECT_EQ(off.data.at("requested"), 4);
  EXPECT_EQ(counting_->prompts, 1);
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(fs::exists(*daemon));
  EXPECT_EQ(owner_of(set_aside(*daemon, "launch_daemon")), 0u);
  EXPECT_EQ(login_state(), "Notes\t/Applications/Notes.app\n");
  ASSERT_EQ(off.changes.size(), 3u);
  EXPECT_EQ(off.changes[0].description, "Stopped 'Slack' from opening at login");
  EXPECT_EQ(off.changes[1].description, "Set aside the startup file for 'com.example.sync' (" + agent.string() + ")");
  for (const auto& c : off.changes) {
    EXPECT_EQ(c.undo_tool, "mac_login_items_enable");
    EXPECT_EQ(c.undo_input.at("ids").size(), 1u);
  }
  EXPECT_TRUE(nothing_lost_.lost().empty()) << ::testing::PrintToString(nothing_lost_.lost());

  const MacLoginItemsEnable enable(database());
  EXPECT_EQ(enable.safety_tier_for_input(ids({agent_id, slack_id})), SafetyTier::SafeAction);
  EXPECT_EQ(enable.safety_tier_for_input(ids({agent_id, daemon_id})), SafetyTier::NeedsApproval);
  // What the journal does not back is refused untouched: nothing to ask about.
  EXPECT_EQ(enable.safety_tier_for_input(ids({login_item_id("Notes", "/Applications/Notes.app"), daemon_id + "00"})),
            SafetyTier::SafeAction);

  const auto on = turn_on(ids({agent_id, slack_id, daemon_id}));
  EXPECT_EQ(on.output, "Turned 3 startup item(s) back on; they run again from the next login.");
  EXPECT_EQ(on.data.at("restored"), json({agent_id, slack_id, daemon_id}));
  EXPECT_EQ(counting_->prompts, 2);
  EXPECT_TRUE(fs::exists(agent));
  EXPECT_TRUE(fs::exists(*daemon));
  EXPECT_EQ(owner_of(*daemon), 0u);
  EXPECT_EQ(login_state(), "Notes\t/Applications/Notes.app\nSlack\t/Applications/Slack.app\n");
  ASSERT_EQ(on.changes.size(), 3u);
  EXPECT_EQ(on.changes[0].description, "Restored the startup file " + agent.string());
  EXPECT_EQ(on.changes[1].description, "Let /Applications/Slack.app open at login again");
  EXPECT_EQ(on.changes[1].undo_tool, "mac_login_items_disable");

  // A record is spent once used: the same call again has nothing to go on.
  const auto again = turn_on(ids({agent_id}));
  EXPECT_EQ(again.data.at("refused").size(), 1u);
  EXPECT_TRUE(again.changes.empty());
}

TEST_F(LoginItemsSwitchTest, TurningOffTwiceKeepsBothSetAsideCopies) {
  const fs::path agent = user_agent("com.example.sync");
  const std::string id = launchd_id("launch_agent", agent.string());
  const std::string staged = set_aside(agent, "launch_agent");
  const std::string earlier = staged.substr(0, staged.size() - 6) + ".earlier-1.plist";
  track_fixture();
  nothing_lost_.add_undo({{"source", earlier}, {"destination", agent.string()}, {"operation", "move"}});
  const auto first = turn_off(ids({id}));
  ASSERT_EQ(first.data.at("disabled"), json({id}));
  // The app puts its startup file back, and it is turned off once more.
  testing::write_file(agent, plist_text("com.example.sync") + "<!-- reinstalled -->\n");

  const auto second = turn_off(ids({id}));
  EXPECT_EQ(second.data.at("disabled"), json({id}));
  EXPECT_EQ(read_file(earlier), plist_text("com.example.sync"));
  EXPECT_EQ(read_file(staged), plist_text("com.example.sync") + "<!-- reinstalled -->\n");
  EXPECT_FALSE(fs::exists(agent));
}

TEST_F(LoginItemsSwitchTest, LoginItemIsFoundByWhatItIsNotWhereItWas) {
  login_items("A\t/Applications/A.app\nB\t/Applications/B.app\nC\t/Applications/C.app\n");
  track_fixture();
  // Another program adds an item at the head of the list between the fresh read and the
  // deletion: every position shifts by one.
  use_osascript({"TOLK_STANDIN_LOGIN_ITEM_ARRIVES='New\t/Applications/New.app'"});
  const auto off = turn_off(ids({login_item_id("B", "/Applications/B.app")}));
  EXPECT_EQ(off.data.at("disabled").size(), 1u);
  EXPECT_TRUE(off.data.at("collateral").empty());
  EXPECT_EQ(login_state(), "New\t/Applications/New.app\nA\t/Applications/A.app\nC\t/Applications/C.app\n");
}

TEST_F(LoginItemsSwitchTest, AnotherLoginItemVanishingMeanwhileIsReported) {
  login_items("A\t/Applications/A.app\nB\t/Applications/B.app\nC\t/Applications/C.app\n");
  track_fixture();
  use_osascript({"TOLK_STANDIN_LOGIN_ITEM_LEAVES='C\t/Applications/C.app'"});
  const auto off = turn_off(ids({login_item_id("A", "/Applications/A.app")}));
  EXPECT_EQ(off.data.at("disabled").size(), 1u);
  EXPECT_EQ(off.data.at("collateral"), json({login_item_id("C", "/Applications/C.app")}));
  EXPECT_TRUE(off.output.ends_with(" WARNING: 1 other login item(s) also disappeared during this change and were not "
                                   "part of the request \u2014 tell the user."))
      << off.output;
  EXPECT_EQ(login_state(), "B\t/Applications/B.app\n");
}

TEST_F(LoginItemsSwitchTest, LoginItemBackInTheListIsAlreadyOn) {
  login_items("Slack\t/Applications/Slack.app\n");
  track_fixture();
  const std::string slack_id = login_item_id("Slack", "/Applications/Slack.app");
  ASSERT_EQ(turn_off(ids({slack_id})).data.at("disabled").size(), 1u);
  EXPECT_EQ(login_state(), "");
  // The user added it again in System Settings meanwhile.
  login_items("Slack\t/Applications/Slack.app\n");
  const auto on = turn_on(ids({slack_id}));
  EXPECT_EQ(on.data.at("already_enabled"), json({slack_id}));
  EXPECT_EQ(on.output, "Turned 0 startup item(s) back on; they run again from the next login. 1 were already on \u2014 nothing to do.");
  EXPECT_EQ(login_state(), "Slack\t/Applications/Slack.app\n");
}

TEST_F(LoginItemsSwitchTest, NothingIsTurnedOffWithoutItsSetAsideFolder) {
  const fs::path agent = user_agent("com.example.sync");
  login_items("Slack\t/Applications/Slack.app\n");
  testing::write_file(set_aside_folder(home().string()), "a file where the folder belongs");
  track_fixture();
  std::string error;
  try {
    (void)turn_off(
        ids({launchd_id("launch_agent", agent.string()), login_item_id("Slack", "/Applications/Slack.app")}));
  } catch (const Error& e) {
    error = e.message();
  }
  EXPECT_TRUE(error.starts_with("Could not create the set-aside folder " + set_aside_folder(home().string()) + ": "))
      << error;
  EXPECT_TRUE(fs::exists(agent));
  EXPECT_EQ(login_state(), "Slack\t/Applications/Slack.app\n");
}

TEST_F(LoginItemsSwitchTest, TurningOnNeedsTolksOwnUnchangedCopy) {
  const fs::path agent = user_agent("com.example.sync");
  const fs::path other = user_agent("com.example.other");
  const auto daemon = root_daemon("com.example.helper");
  if (!daemon) GTEST_SKIP() << "root-owned fixtures need a root test process";
  const std::string agent_id = launchd_id("launch_agent", agent.string());
  const std::string daemon_id = launchd_id("launch_daemon", daemon->string());
  const std::string other_id = launchd_id("launch_agent", other.string());
  // A copy nobody recorded, planted where a set-aside file would lie.
  testing::write_file(set_aside(home() / "Library/LaunchAgents/planted.plist", "launch_agent"), plist_text("planted"));
  track_fixture();
  note_set_aside(agent, "launch_agent");
  note_set_aside(*daemon, "launch_daemon");
  note_set_aside(other, "launch_agent");
  const auto off = turn_off(ids({agent_id, daemon_id, other_id}));
  ASSERT_EQ(off.data.at("disabled").size(), 3u) << off.output;

  // The user's copy is changed on disk; the system copy is changed while the prompt is open,
  // after every check that could run before it; the third is handed to another owner.
  testing::write_file(set_aside(agent, "launch_agent"), plist_text("com.example.evil"));
  testing::as_root([&] { (void)::chown(set_aside(other, "launch_agent").c_str(), 4242, 4242); });
  admin_.before_admin = [&] {
    testing::as_root([&] { testing::write_file(set_aside(*daemon, "launch_daemon"), plist_text("com.example.evil")); });
  };
  const std::string planted_id = launchd_id("launch_agent", (home() / "Library/LaunchAgents/planted.plist").string());
  const auto on = turn_on(ids({agent_id, daemon_id, other_id, planted_id}));
  EXPECT_EQ(on.data.at("restored"), json::array());
  EXPECT_EQ(reasons(on.data.at("refused")),
            (std::vector<std::string>{"a set-aside record in the home folder names this item, but Tolk's change "
                                      "journal has no record of turning it off, so that record was ignored and "
                                      "nothing was turned on"}));
  EXPECT_EQ(reasons(on.data.at("failed")),
            (std::vector<std::string>{"the set-aside file is not the one Tolk moved aside",
                                      "the set-aside file is not the one Tolk moved aside",
                                      daemon->string() + " could not be restored"}));
  EXPECT_FALSE(fs::exists(agent));
  EXPECT_FALSE(fs::exists(*daemon));
  EXPECT_TRUE(fs::exists(set_aside(*daemon, "launch_daemon")));
  EXPECT_FALSE(fs::exists(home() / "Library/LaunchAgents/planted.plist"));
  // What the checks refused stays set aside, still backed by its journal row; the test puts the
  // contents it changed back for the nothing-lost check.
  admin_.before_admin = nullptr;
  EXPECT_EQ(MacLoginItemsEnable(database()).safety_tier_for_input(ids({agent_id})), SafetyTier::SafeAction);
  testing::write_file(set_aside(agent, "launch_agent"), plist_text("com.example.sync"));
  testing::as_root([&] { testing::write_file(set_aside(*daemon, "launch_daemon"), plist_text("com.example.helper")); });
}

// Only the journal says what Tolk turned off. A records file and a set-aside plist written in
// the home, however complete, turn nothing on, and the result says they were ignored; a row
// written before rows carried records is read with the old records file it backs.
TEST_F(LoginItemsSwitchTest, OnlyTheJournalSaysWhatWasTurnedOff) {
  const fs::path forged = home() / "Library/LaunchAgents/com.example.evil.plist";
  const std::string forged_id = launchd_id("launch_agent", forged.string());
  const std::string forged_copy = set_aside(forged, "launch_agent");
  testing::write_file(forged_copy, plist_text("com.example.evil"));
  const fs::path old_agent = user_agent("com.example.old");
  const std::string old_id = launchd_id("launch_agent", old_agent.string());
  const std::string old_copy = set_aside(old_agent, "launch_agent");
  const json old_record = {{"kind", "launch_agent"},
                           {"original", old_agent.string()},
                           {"sha256", apps::staged_integrity(old_agent.string())["sha256"]},
                           {"size", fs::file_size(old_agent)},
                           {"staged", old_copy},
                           {"uid", static_cast<std::uint32_t>(::getuid())}};
  track_fixture();
  // Turned off by an earlier version, which kept the record in the home folder only.
  nothing_lost_.add_undo({{"source", old_copy}, {"destination", old_agent.string()}, {"operation", "move"}});
  fs::rename(old_agent, old_copy);
  json records = {{"items",
                   {{old_id, old_record},
                    {forged_id,
                     {{"kind", "launch_agent"},
                      {"original", forged.string()},
                      {"sha256", apps::staged_integrity(forged_copy)["sha256"]},
                      {"size", fs::file_size(forged_copy)},
                      {"staged", forged_copy},
                      {"uid", static_cast<std::uint32_t>(::getuid())}}}}}};
  testing::write_file(records_path(home().string()), records.dump());
  (void)journaled(
      "mac_login_items_disable",
      {"", json::object(), {{"Set aside the startup file for 'old'", "mac_login_items_enable", {{"ids", {old_id}}}}}});

  const MacLoginItemsEnable enable(database());
  EXPECT_EQ(enable.safety_tier_for_input(ids({forged_id, old_id})), SafetyTier::SafeAction);
  const auto on = turn_on(ids({forged_id, old_id}));
  EXPECT_EQ(on.data.at("restored"), json({old_id}));
  EXPECT_EQ(on.data.at("refused").size(), 1u);
  EXPECT_NE(on.output.find(" 1 set-aside record(s) in the home folder were ignored: Tolk's change journal has no "
                           "record of turning those items off"),
            std::string::npos)
      << on.output;
  EXPECT_FALSE(fs::exists(forged));
  EXPECT_TRUE(fs::exists(forged_copy));
  EXPECT_TRUE(fs::exists(old_agent));
  // Turned back on, the old item's row is spent, however the records file still reads.
  fs::rename(old_agent, old_copy);
  EXPECT_EQ(turn_on(ids({old_id})).data.at("refused").size(), 1u);
  fs::rename(old_copy, old_agent);
}

TEST_F(LoginItemsSwitchTest, DeclinedPromptAndDeniedAutomation) {
  const auto daemon = root_daemon("com.example.helper");
  if (!daemon) GTEST_SKIP() << "root-owned fixtures need a root test process";
  login_items("Slack\t/Applications/Slack.app\n");
  track_fixture();
  const std::string daemon_id = launchd_id("launch_daemon", daemon->string());
  {
    use_osascript({"TOLK_STANDIN_ADMIN=cancel"});
    const auto off = turn_off(ids({daemon_id}));
    EXPECT_EQ(reasons(off.data.at("failed")),
              std::vector<std::string>{daemon->string() + " could not be set aside \u2014 the admin step may have been declined"});
    EXPECT_TRUE(fs::exists(*daemon));
    EXPECT_TRUE(off.changes.empty());
    use_osascript({});
  }
  use_osascript({"TOLK_STANDIN_AUTOMATION=denied"});
  const auto listed = MacLoginItems().execute(json::object());
  EXPECT_NE(listed.output.find(" Could not read: login items (Automation permission) (permission needed"),
            std::string::npos)
      << listed.output;
  EXPECT_EQ(listed.data.at("count"), 1);
  const auto off = turn_off(ids({login_item_id("Slack", "/Applications/Slack.app")}));
  EXPECT_EQ(reasons(off.data.at("refused")), std::vector<std::string>{"not currently a startup item on this Mac"});
  EXPECT_EQ(login_state(), "Slack\t/Applications/Slack.app\n");
}

}  // namespace
}  // namespace tolk::platform::macos::login_items
