// One table of shell_run inputs with what must become of each (tests/fixtures/shell): plain
// reads run without a dialog; every command that writes, deletes, kills, changes a service,
// an account or a setting, or hands code to another reader is held for approval or refused.
// Judged by the harness's decision entry point with the real tool, as the pipeline would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <memory>

#include "core/json.hpp"
#include "harness/pipeline.hpp"
#include "harness/tool_router.hpp"
#include "platform/macos/shell_run.hpp"
#include "tests/support/fake_process.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/shell_scanner.hpp"

namespace tolk::platform::macos {
namespace {

using nlohmann::json;

TEST(ShellRunDecisionsTest, ReadsRunChangesAreHeldOrRefused) {
  const json doc = parse_strict(testing::FakeProcessRunner::fixture("shell/command_decisions.json"));
  harness::JudgeSetting setting;
  setting.home = doc.at("home");
  setting.trash_routing = doc.at("trash_routing");
  setting.trash_roots = doc.at("trash_roots").get<std::vector<std::string>>();
  harness::ToolRouter router;
  router.register_tool(std::make_unique<ShellRun>());
  for (const json& row : doc.at("rows")) {
    const json& input = row.at("input");
    const std::string command = input.at("command");
    const std::string decision = row.at("decision");
    SCOPED_TRACE(command);
    // The harness's own decision, as for a model's call in a turn the user typed; a command
    // the tool itself refuses to start counts as refused by "shell_run".
    const harness::CallJudgement j = harness::judge_call(router.find("shell_run"), "shell_run", input, setting);
    std::string by = j.verdict == harness::Verdict::Refused ? j.by.value_or("") : "";
    if (by.empty() && blocked_command_hint(command)) by = "shell_run";
    if (decision == "refused") {
      EXPECT_EQ(by, row.at("by").get<std::string>());
    } else if (decision == "approval") {
      EXPECT_EQ(by, "");
      EXPECT_EQ(j.verdict, harness::Verdict::Approval);
      EXPECT_EQ(j.tier, tools::SafetyTier::NeedsApproval);
      // The dialog's lock (and so "Approve all") follows the route the tool takes.
      if (row.contains("elevates")) {
        EXPECT_EQ(j.elevates, row.at("elevates").get<bool>());
      }
      EXPECT_EQ(j.elevates, tools::safety::is_sudo_command(command));
    } else {
      ASSERT_EQ(decision, "run") << "bad row";
      EXPECT_EQ(by, "");
      EXPECT_EQ(j.verdict, harness::Verdict::Run);
      EXPECT_FALSE(tools::safety::is_state_changing(command));
    }
  }
}

// A line over the bound is refused by the tool before any gate reads it, however it would
// otherwise be judged, and nothing runs.
TEST(ShellRunDecisionsTest, AnOverlongLineIsRefusedUnread) {
  harness::ToolRouter router;
  router.register_tool(std::make_unique<ShellRun>());
  harness::JudgeSetting setting;
  setting.home = "/Users/u";
  for (const std::string& unit : {std::string("ls; "), std::string("rm -rf ~; "), std::string("a")}) {
    std::string command;
    while (command.size() <= tools::safety::kMaxCommandBytes) command += unit;
    SCOPED_TRACE(unit);
    const auto hint = blocked_command_hint(command);
    ASSERT_TRUE(hint);
    EXPECT_NE(hint->find("Nothing was run"), std::string::npos);
    const harness::CallJudgement j = harness::judge_call(router.find("shell_run"), "shell_run", json{{"command", command}}, setting);
    EXPECT_EQ(j.verdict, harness::Verdict::Run);  // the tool's own refusal follows, with nothing to approve
    const tools::ToolResult r = ShellRun().execute(json{{"command", command}});
    EXPECT_EQ(r.data, (json{{"blocked", true}, {"command", command}}));
  }
  std::string just_fits(tools::safety::kMaxCommandBytes, ' ');
  just_fits.replace(0, 2, "ls");
  EXPECT_FALSE(blocked_command_hint(just_fits));
}

}  // namespace
}  // namespace tolk::platform::macos
