// One table of shell_run inputs with what must become of each (tests/fixtures/shell): plain
// reads run without a dialog; every command that writes, deletes, kills, changes a service,
// an account or a setting, or hands code to another reader is held for approval or refused.
// The gates are asked in the pre-execution decision's order, then the tool's own refusals,
// then its tier for the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/macos/shell_run.hpp"
#include "tests/support/fake_process.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/persistence_gate.hpp"
#include "tolk-tools/protected_gate.hpp"
#include "tolk-tools/trash_route_gate.hpp"

namespace tolk::platform::macos {
namespace {

using nlohmann::json;

// Who stops the command before it runs; empty when nobody does.
std::string refused_by(const std::string& command, const std::string& home, bool trash_routing,
                       const std::vector<std::string>& trash_roots) {
  using namespace tools::safety;
  if (auto d = gate_decision(command, home, {}); !d.allowed()) return std::string(d.tag());
  if (auto d = resource_gate(command, home); !d.allowed()) return d.tag;
  if (trash_routing) {
    if (auto d = trash_route_gate(command, home, trash_roots); !d.allowed()) return d.tag;
  }
  if (auto d = effect_gate(command); !d.allowed()) return d.tag;
  if (blocked_command_hint(command)) return "shell_run";
  return {};
}

TEST(ShellRunDecisionsTest, ReadsRunChangesAreHeldOrRefused) {
  const json doc = parse_strict(testing::FakeProcessRunner::fixture("shell/command_decisions.json"));
  const std::string home = doc.at("home");
  const bool trash_routing = doc.at("trash_routing");
  const std::vector<std::string> roots = doc.at("trash_roots");
  const ShellRun tool;
  for (const json& row : doc.at("rows")) {
    const json& input = row.at("input");
    const std::string command = input.at("command");
    const std::string decision = row.at("decision");
    SCOPED_TRACE(command);
    const std::string by = refused_by(command, home, trash_routing, roots);
    const tools::SafetyTier tier = tool.safety_tier_for_input(input);
    if (decision == "refused") {
      EXPECT_EQ(by, row.at("by").get<std::string>());
    } else if (decision == "approval") {
      EXPECT_EQ(by, "");
      EXPECT_EQ(tier, tools::SafetyTier::NeedsApproval);
    } else {
      ASSERT_EQ(decision, "run") << "bad row";
      EXPECT_EQ(by, "");
      EXPECT_LT(tier, tools::SafetyTier::NeedsApproval);
      EXPECT_FALSE(tools::safety::is_state_changing(command));
    }
  }
}

}  // namespace
}  // namespace tolk::platform::macos
