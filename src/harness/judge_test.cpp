// The decision entry point: what the pipeline would do with a call, without running it.
#include <gtest/gtest.h>

#include "core/env.hpp"
#include "harness/approval.hpp"
#include "harness/call_context.hpp"
#include "harness/tool_outcome.hpp"
#include "harness/pipeline.hpp"
#include "journal/changes.hpp"
#include "tests/support/temp_env.hpp"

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

// The dialog names what each change acts on, read out of the call's input.
TEST(ApprovalTargetsTest, EveryChangeNamesItsTarget) {
  const ScopedEnv home({{"HOME", std::string("/Users/ann")}});
  struct Case {
    const char* tool;
    json input;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"write_secret",
       {{"secret_name", "k"}, {"file_path", "/Users/ann/Public/shared-key.txt"}},
       {"/Users/ann/Public/shared-key.txt"}},
      {"mac_clear_app_cache", {{"app_name", "Slack"}}, {"/Users/ann/Library/Caches/Slack"}},
      {"mac_clear_app_cache", {{"app_name", "../x"}}, {"../x"}},
      {"mac_login_items_disable",
       {{"ids",
         {"loginitem:536c61636b1f2f4170706c69636174696f6e732f536c61636b2e617070",
          "launchagent:2f4c6962726172792f4c61756e63684167656e74732f782e706c697374", "launchagent:zz", 3}}},
       {"Slack (/Applications/Slack.app)", "/Library/LaunchAgents/x.plist", "launchagent:zz"}},
      {"mac_move_file", {{"source", "/a"}, {"destination", "/b"}}, {"Move /a \u2192 /b"}},
      {"mac_move_file", {{"source", "/a"}, {"destination", "/b"}, {"operation", "copy"}}, {"Copy /a \u2192 /b"}},
      {"mac_move_to_trash", {{"paths", {"/x", "", "/y"}}}, {"/x", "/y"}},
      {"mac_kill_process", {{"pid", 42}}, {"Process 42"}},
      {"mac_clear_caches", json::object(), {"Every recoverable cache group"}},
      {"write_knowledge", {{"category", "notes"}, {"filename", "a.md"}}, {"Knowledge note notes/a.md"}},
      {"mac_ping", {{"host", "x"}}, {}},
      {"write_secret", json::array(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    EXPECT_EQ(approval_targets(c.tool, c.input), c.targets);
  }
  const ojson with = approval_request_payload("id", "mac_clear_app_cache", "d", {{"app_name", "Slack"}}, "", false, {});
  EXPECT_EQ(with["targets"], ojson::array({"/Users/ann/Library/Caches/Slack"}));
  EXPECT_FALSE(approval_request_payload("id", "mac_ping", "d", json::object(), "", false, {}).contains("targets"));
}

// The files a saved secret went into are read back from the journal, of every session.
TEST(SecretWrittenFilesTest, FromTheJournal) {
  testing::TempDir tmp;
  journal::Db db = journal::init_db((tmp.path() / "journal.db").string());
  EXPECT_TRUE(secret_written_files(db).empty());
  const journal::ActionOutcome outcome;
  (void)journal::record_change_with_outcome(
      db, "s1", "write_secret", {"Appended one line to /Users/ann/app/.env (value redacted)", "", nullptr}, outcome);
  (void)journal::record_change_with_outcome(
      db, "s2", "write_secret", {"Appended one line to /Users/ann/b/key.txt (value redacted)", "", nullptr}, outcome);
  (void)journal::record_change_with_outcome(
      db, "s1", "shell_run", {"Appended one line to /Users/ann/x (value redacted)", "", nullptr}, outcome);
  EXPECT_EQ(secret_written_files(db), (std::set<std::string>{"/Users/ann/app/.env", "/Users/ann/b/key.txt"}));
}

// Through the pipeline: a read of a file a secret went into (the journal says which) waits for
// the user, and the dialog names the file and says its content would go to the assistant.
class DialogSink final : public EventSink {
 public:
  bool emit(std::string_view event, const json& payload) override {
    if (event == "approval-request") {
      requests.push_back(payload);
      (void)answer_pending(*approvals, payload["approval_id"].get<std::string>(), false);
    }
    return true;
  }
  void emit_debug(std::string_view, std::string_view, json) override {}
  PendingApprovals* approvals = nullptr;
  std::vector<json> requests;
};

class ReadTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "mac_read_file"; }
  std::string_view description() const override { return "Reads a file."; }
  nlohmann::json input_schema() const override { return json::object(); }
  SafetyTier safety_tier() const override { return SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json&) const override {
    ++runs;
    return {"text", json::object(), {}};
  }
  mutable int runs = 0;
};

class PrivateReadPipelineTest : public testing::TempEnvTest {};

TEST_F(PrivateReadPipelineTest, TheDialogSaysWhereTheContentGoes) {
  std::filesystem::create_directories(data_dir());
  journal::SharedDb db(journal::init_db((data_dir() / "journal.db").string()));
  (void)journal::record_change_with_outcome(*db.lock(), "s0", "write_secret",
                                            {"Appended one line to /Users/ann/app/.env (value redacted)", "", nullptr},
                                            journal::ActionOutcome{});
  ToolRouter router;
  auto owned = std::make_unique<ReadTool>();
  const ReadTool& tool = *owned;
  router.register_tool(std::move(owned));
  DialogSink sink;
  PendingApprovals approvals;
  sink.approvals = &approvals;
  InspectedPaths inspected;
  LaunchJobRemovals launch_jobs;
  std::atomic<bool> tcc_flag{true};
  std::map<std::string, std::string> secrets;
  SessionView session{&secrets, std::nullopt, RunOrigin::Instruction};
  const ToolCallContext ctx{router,   sink,     db,      data_dir(), "s1",    session,        approvals, inspected,
                            launch_jobs, tcc_flag, nullptr, nullptr,    nullptr, HarnessLimits{}, default_hooks()};
  const ToolOutcome denied = execute_tool(ctx, "mac_read_file", {{"path", "/Users/ann/app/.env"}}, nullptr);
  EXPECT_EQ(denied.text, "Action denied by user.");
  EXPECT_EQ(tool.runs, 0);
  ASSERT_EQ(sink.requests.size(), 1u);
  // The decision's reason stands apart from the model's.
  EXPECT_EQ(sink.requests[0]["reason"], "");
  EXPECT_NE(sink.requests[0]["notice"].get<std::string>().find("goes to the assistant"), std::string::npos);
  EXPECT_FALSE(sink.requests[0].contains("notice_kind"));
  EXPECT_EQ(sink.requests[0]["targets"], json::array({"/Users/ann/app/.env"}));
  // Any other file is read at once.
  sink.requests.clear();
  (void)execute_tool(ctx, "mac_read_file", {{"path", "/Users/ann/app/README.md"}}, nullptr);
  EXPECT_TRUE(sink.requests.empty());
  EXPECT_EQ(tool.runs, 1);
}

}  // namespace
}  // namespace tolk::harness
