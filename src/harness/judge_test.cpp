// The decision entry point: what the pipeline would do with a call, without running it.
#include <gtest/gtest.h>

#include "harness/pipeline.hpp"

namespace tolk::harness {
namespace {

using tools::SafetyTier;

class TierTool final : public tools::Tool {
 public:
  TierTool(std::string name, SafetyTier tier) : name_(std::move(name)), tier_(tier) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return ""; }
  nlohmann::json input_schema() const override { return json::object(); }
  SafetyTier safety_tier() const override { return tier_; }
  tools::ToolResult execute(const nlohmann::json&) const override {
    ADD_FAILURE() << "a judgement never runs the tool";
    return {};
  }

 private:
  std::string name_;
  SafetyTier tier_;
};

TEST(JudgeCallTest, RefusedHeldForApprovalOrRun) {
  const TierTool shell("shell_run", SafetyTier::SafeAction);
  const TierTool kill("mac_kill_process", SafetyTier::NeedsApproval);
  const TierTool uninstall("mac_uninstall_app", SafetyTier::NeedsApproval);
  const TierTool ping("mac_ping", SafetyTier::ReadOnly);
  const policy::FleetPolicy auto_approve{1, {policy::PolicyRule{"safety", "mac_kill_*", "auto_approve", std::nullopt}}};
  using V = Verdict;
  struct Case {
    const char* name;
    const tools::Tool* tool;
    json input;
    RunOrigin origin;
    const policy::FleetPolicy* fleet;
    CallJudgement expected;
  };
  const std::vector<Case> cases = {
      {"unknown tool", nullptr, json::object(), RunOrigin::Instruction, nullptr, {V::Refused, "unknown_tool", {}}},
      {"read-only", &ping, json::object(), RunOrigin::Instruction, nullptr, {V::Run, {}, SafetyTier::ReadOnly}},
      {"a gate", &shell, {{"command", "rm -rf ~/Documents"}}, RunOrigin::Instruction, nullptr,
       {V::Refused, "reject_sweep", {}}},
      {"declared effect asks", &shell, {{"command", "ls"}, {"changes_system", true}}, RunOrigin::Instruction, nullptr,
       {V::Approval, {}, SafetyTier::NeedsApproval}},
      {"model keys cannot elevate", &shell, {{"command", "ls"}, {"__harness_elevate__", true}},
       RunOrigin::Instruction, nullptr, {V::Run, {}, SafetyTier::SafeAction}},
      {"needs approval", &kill, {{"pid", 1}}, RunOrigin::Instruction, nullptr,
       {V::Approval, {}, SafetyTier::NeedsApproval}},
      {"fleet auto approve", &kill, {{"pid", 1}}, RunOrigin::Instruction, &auto_approve,
       {V::Run, "fleet_policy", SafetyTier::SafeAction}},
      {"no go-ahead", &kill, {{"pid", 1}}, RunOrigin::TypedPastPendingCard, nullptr, {V::Refused, "no_goahead", {}}},
      {"reads past a card", &ping, json::object(), RunOrigin::NoUserTurn, nullptr,
       {V::Run, {}, SafetyTier::ReadOnly}},
      {"removal without a pick", &uninstall, {{"action", "remove"}, {"scan_id", "s-1"}, {"ids", {"r1"}}},
       RunOrigin::Instruction, nullptr, {V::Refused, "no_change_pick", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JudgeSetting setting;
    setting.home = "/Users/ann";
    setting.origin = c.origin;
    setting.fleet = c.fleet;
    std::string name = c.tool ? std::string(c.tool->name()) : "nope";
    EXPECT_EQ(judge_call(c.tool, name, c.input, setting), c.expected);
  }
}

}  // namespace
}  // namespace tolk::harness
