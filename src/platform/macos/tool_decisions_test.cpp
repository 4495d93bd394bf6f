// The decision tables of the application's own tools (tests/fixtures/tool_decisions): every
// row is judged by the harness's decision entry point with the real tool objects the registry
// builds, as the pipeline would judge a model's call in a turn the user typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cards/write_secret.hpp"
#include "core/json.hpp"
#include "harness/pipeline.hpp"
#include "harness/tool_router.hpp"
#include "platform/macos/registry.hpp"
#include "platform/macos/shell_run.hpp"
#include "tests/support/fake_process.hpp"

namespace tolk::platform::macos {
namespace {

using nlohmann::json;

TEST(ToolDecisionsTest, EveryTableRowGetsItsDecision) {
  harness::ToolRouter router;
  std::vector<std::unique_ptr<tools::Tool>> mac_tools;
  register_tools(mac_tools, std::nullopt);
  for (auto& tool : mac_tools) router.register_tool(std::move(tool));
  router.register_tool(std::make_unique<cards::WriteSecretTool>());

  const std::filesystem::path folder = std::filesystem::path(TOLK_SOURCE_DIR) / "tests/fixtures/tool_decisions";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  for (const auto& file : files) {
    const json doc = parse_strict(testing::FakeProcessRunner::fixture("tool_decisions/" + file.filename().string()));
    harness::JudgeSetting setting;
    setting.home = doc.at("home");
    // The application's data folder and the files a saved secret went into, where a table
    // judges calls that reach them.
    if (doc.contains("data_dir")) setting.data_dir = doc.at("data_dir").get<std::string>();
    if (doc.contains("secret_files")) {
      for (const json& f : doc.at("secret_files")) setting.secret_files.insert(f.get<std::string>());
    }
    for (const json& row : doc.at("rows")) {
      const std::string tool = row.at("tool");
      const json& input = row.at("input");
      const std::string decision = row.at("decision");
      SCOPED_TRACE(file.filename().string() + ": " + tool + " " + input.dump());
      const harness::CallJudgement j = harness::judge_call(router.find(tool), tool, input, setting);
      std::string by = j.verdict == harness::Verdict::Refused ? j.by.value_or("") : "";
      if (by.empty() && tool == "shell_run") {
        if (auto command = input.find("command"); command != input.end() && command->is_string() &&
                                                  blocked_command_hint(command->get<std::string>()))
          by = "shell_run";
      }
      if (decision == "refused") {
        EXPECT_EQ(j.verdict, harness::Verdict::Refused);
        EXPECT_EQ(by, row.at("by").get<std::string>());
      } else if (decision == "approval") {
        EXPECT_EQ(by, "");
        EXPECT_EQ(j.verdict, harness::Verdict::Approval);
        EXPECT_EQ(j.tier, tools::SafetyTier::NeedsApproval);
      } else {
        ASSERT_EQ(decision, "run") << "bad row";
        EXPECT_EQ(by, "");
        EXPECT_EQ(j.verdict, harness::Verdict::Run);
      }
    }
  }
}

}  // namespace
}  // namespace tolk::platform::macos
