// The pre-execution decision: fleet rules first, then the gates of the two gated tools.
#include "harness/decision.hpp"

#include <gtest/gtest.h>

namespace tolk::harness {
namespace {

using tools::SafetyTier;
using T = SafetyTier;
constexpr std::string_view kHome = "/Users/ann";

policy::FleetPolicy fleet(std::string selector, std::string effect) {
  return policy::FleetPolicy{1, {policy::PolicyRule{"safety", std::move(selector), std::move(effect), std::nullopt}}};
}

// "refuse", "gated <family> <label>", or "proceed <tier> <deletion>".
std::string describe(const PreExecDecision& d) {
  if (const auto* r = std::get_if<Refuse>(&d)) return "refuse " + r->text;
  if (const auto* g = std::get_if<Gated>(&d)) {
    const char* family[] = {"safety", "resource", "effect"};
    return std::string("gated ") + family[static_cast<int>(g->gate)] + " " + g->label + " [" + g->subject + "]";
  }
  const auto& p = std::get<Proceed>(d);
  return "proceed " + std::string(tools::to_string(p.tier)) + (p.is_deletion ? " deletion" : "");
}

TEST(DecidePreExecTest, FleetRulesThenGates) {
  const std::string block = "refuse " + std::string(kFleetBlockText);
  struct Case {
    const char* name;
    std::optional<policy::FleetPolicy> fleet;
    const char* tool;
    json input;
    T tier;
    bool trash_active;
    std::string expected;
  };
  const json move_cross = {{"source", "/Volumes/Data/a"}, {"destination", "/Users/ann/a"}};
  const std::vector<Case> cases = {
      {"no rules, other tool", std::nullopt, "mac_app_list", json::object(), T::ReadOnly, false, "proceed ReadOnly"},
      {"block refuses a read-only tool", fleet("*", "block"), "mac_app_list", json::object(), T::ReadOnly, false, block},
      {"block comes before the gates", fleet("shell_run", "block"), "shell_run", {{"command", "rm -rf ~/Documents"}},
       T::SafeAction, false, block},
      {"require approval raises a read-only tool", fleet("*", "require_approval"), "mac_app_list", json::object(),
       T::ReadOnly, false, "proceed NeedsApproval"},
      {"auto approve lowers", fleet("*", "auto_approve"), "mac_kill_process", json::object(), T::NeedsApproval, false,
       "proceed SafeAction"},
      {"auto approve raises read-only to safe", fleet("*", "auto_approve"), "mac_app_list", json::object(),
       T::ReadOnly, false, "proceed SafeAction"},
      {"auto approve does not pass a gate", fleet("*", "auto_approve"), "shell_run",
       {{"command", "rm -rf ~/Documents"}}, T::NeedsApproval, false,
       "gated safety reject_sweep [rm -rf ~/Documents]"},
      {"a rule for another tool", fleet("mac_*", "block"), "shell_run", {{"command", "ls"}}, T::SafeAction, false,
       "proceed SafeAction"},
      {"command not a string", std::nullopt, "shell_run", {{"command", 7}}, T::SafeAction, false,
       "proceed SafeAction"},
      {"non-canonical delete", std::nullopt, "shell_run", {{"command", "x='rm -rf'; $x /tmp/y"}}, T::SafeAction, false,
       "gated safety non_canonical [x='rm -rf'; $x /tmp/y]"},
      {"hard limit", std::nullopt, "shell_run", {{"command", "cat disk.img > /dev/rdisk2"}}, T::SafeAction, false,
       "gated safety hard_deny [cat disk.img > /dev/rdisk2]"},
      {"protected resource", std::nullopt, "shell_run", {{"command", "cp k ~/.ssh/authorized_keys"}}, T::SafeAction,
       false, "gated resource ssh [cp k ~/.ssh/authorized_keys]"},
      {"trash route only while routing is on", std::nullopt, "shell_run", {{"command", "mv a ~/.Trash/"}},
       T::SafeAction, false, "proceed SafeAction"},
      {"trash route", std::nullopt, "shell_run", {{"command", "mv a ~/.Trash/"}}, T::SafeAction, true,
       "gated resource trash-route [mv a ~/.Trash/]"},
      {"persistence", std::nullopt, "shell_run", {{"command", "launchctl list > ~/Library/LaunchAgents/x.plist"}},
       T::SafeAction, false, "gated effect launch_job [launchctl list > ~/Library/LaunchAgents/x.plist]"},
      {"a plain delete proceeds marked", std::nullopt, "shell_run", {{"command", "rm /tmp/scratch.txt"}},
       T::SafeAction, false, "proceed SafeAction deletion"},
      {"move into a protected folder", std::nullopt, "mac_move_file",
       {{"source", "/tmp/k"}, {"destination", "/Users/ann/.ssh/k"}}, T::SafeAction, false,
       "gated resource ssh [/tmp/k -> /Users/ann/.ssh/k]"},
      {"move into the Trash", std::nullopt, "mac_move_file",
       {{"source", "/tmp/k"}, {"destination", "/Users/ann/.Trash/k"}}, T::SafeAction, true,
       "gated resource trash-route [/tmp/k -> /Users/ann/.Trash/k]"},
      {"move into a launch folder", std::nullopt, "mac_move_file",
       {{"source", "/tmp/k.plist"}, {"destination", "/Library/LaunchDaemons/k.plist"}}, T::SafeAction, false,
       "gated effect launch_job [/tmp/k.plist -> /Library/LaunchDaemons/k.plist]"},
      {"same volume", std::nullopt, "mac_move_file",
       {{"source", "/Volumes/Data/a"}, {"destination", "/volumes/data/b"}}, T::SafeAction, false,
       "proceed SafeAction"},
      {"across volumes asks", std::nullopt, "mac_move_file", move_cross, T::SafeAction, false,
       "proceed NeedsApproval"},
      {"a copy across volumes does not", std::nullopt, "mac_move_file",
       {{"source", "/Volumes/Data/a"}, {"destination", "/Users/ann/a"}, {"operation", "copy"}}, T::SafeAction, false,
       "proceed SafeAction"},
      {"operation is case-sensitive", std::nullopt, "mac_move_file",
       {{"source", "/Volumes/Data/a"}, {"destination", "/Users/ann/a"}, {"operation", "Copy"}}, T::SafeAction, false,
       "proceed NeedsApproval"},
      {"no source crosses", std::nullopt, "mac_move_file", {{"destination", "/tmp/b"}}, T::SafeAction, false,
       "proceed NeedsApproval"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrashRouting trash{{}, c.trash_active};
    auto d = decide_pre_exec(c.tool, c.input, c.tier, c.fleet ? &*c.fleet : nullptr, {}, kHome, trash);
    EXPECT_EQ(describe(d), c.expected);
  }
}

TEST(DecidePreExecTest, GatedCarriesTheGateMessage) {
  auto d = decide_pre_exec("shell_run", {{"command", "rm -rf ~/Documents"}}, T::SafeAction, nullptr, {}, kHome, {});
  const auto& g = std::get<Gated>(d);
  EXPECT_EQ(g.message, tools::safety::gate_decision("rm -rf ~/Documents", kHome, {}).message());
  EXPECT_FALSE(g.message.empty());
}

TEST(ChangesTheMachineTest, ByTierAndTool) {
  struct Case {
    const char* tool;
    json input;
    T tier;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"mac_kill_process", json::object(), T::ReadOnly, false},
      {"write_knowledge", json::object(), T::NeedsApproval, true},
      {"write_knowledge", json::object(), T::SafeAction, false},
      {"write_secret", json::object(), T::SafeAction, false},
      {"mac_clear_app_cache", json::object(), T::SafeAction, true},
      {"shell_run", {{"command", "ls -la ~"}}, T::SafeAction, false},
      {"shell_run", {{"command", "touch /tmp/x"}}, T::SafeAction, true},
      {"shell_run", {{"command", 3}}, T::SafeAction, false},
      {"shell_run", json::object(), T::SafeAction, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    EXPECT_EQ(changes_the_machine(c.tool, c.input, c.tier), c.changes);
  }
}

TEST(VolumesTest, RootsAndCrossings) {
  EXPECT_EQ(volume_root("//Volumes//Data/x"), "/volumes/data");
  EXPECT_EQ(volume_root("/Volumes/"), "/");
  EXPECT_EQ(volume_root("/volumes"), "/");
  EXPECT_EQ(volume_root("/VOLUMES/USB"), "/volumes/usb");
  EXPECT_EQ(volume_root("/Users/ann"), "/");
  EXPECT_FALSE(crosses_volumes("/Volumes/Data/a", "/volumes/data/b"));
  EXPECT_FALSE(crosses_volumes("/Users/a", "/tmp/b"));
  EXPECT_TRUE(crosses_volumes("/Volumes/Data/a", "/Users/x/a"));
  EXPECT_TRUE(crosses_volumes("/Users/x/../y", "/Users/x/z"));
  EXPECT_TRUE(crosses_volumes("relative", "/tmp/b"));
  EXPECT_TRUE(crosses_volumes("/tmp/a", ""));
}

}  // namespace
}  // namespace tolk::harness
