/*
 * Runs the fleet commands through the dispatcher against a local HTTP server that plays the
 * dashboard. The fixture adds a real orchestrator to the managed state and collects log lines.
 * Tests that need a dashboard call link() first, script the reply for each path they expect to
 * succeed, and then read the server's last request to see what was sent.
 */
#include <gtest/gtest.h>

#include "agent/orchestrator.hpp"
#include "commands/command_fixture.hpp"
#include "core/log.hpp"
#include "fleet/dashboard_config.hpp"
#include "fleet/ports.hpp"
#include "journal/sessions.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

using tolk::testing::ScriptedResponse;

ScriptedResponse status(int code, std::string body = "") {
  ScriptedResponse r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

class FleetCommands : public testing::CommandTest {
 protected:
  FleetCommands() {
    // The orchestrator shares state_->db, so the session and its row can be checked through the
    // same state the command used.
    state_->orchestrator = std::make_shared<agent::SharedOrchestrator>(
        agent::model::LlmClient::with_auth(consumer::AuthMode::none()), std::make_shared<harness::ToolRouter>(),
        agent::startup_facts::shared(), std::make_shared<harness::PendingApprovals>(), state_->db,
        data_dir() / "knowledge");
  }
  void link() {
    // The enrolment reply supplies the device id, which the command then gives back as its answer:
    // "dev-1" in, "dev-1" out.
    dashboard.on("POST", "/devices/enroll", status(200, R"({"device_token":"t","device_id":"dev-1"})"));
    EXPECT_EQ(ok("link_dashboard", {{"enrollmentUrl", dashboard.base_url() + "/enroll/x"}}), "dev-1");
  }

  tolk::testing::TestHttpServer dashboard;
  std::vector<std::string> log;
  // Declared after the vector it writes to, so it is built later and destroyed earlier.
  ScopedLogSink sink{[this](const std::string& l) { log.push_back(l); }};
};

TEST_F(FleetCommands, LinkStatusAndUnlink) {
  EXPECT_EQ(err("link_dashboard", {{"enrollmentUrl", "http://fleet.example/enroll/x"}}),
            "Invalid enrollment URL \u2014 expected format: https://your-dashboard/enroll/TOKEN");
  link();
  EXPECT_EQ(json::parse(ok("get_dashboard_status").get<std::string>())["linked"], true);
  EXPECT_EQ(ok("unlink_dashboard"), nullptr);
  EXPECT_EQ(ok("get_dashboard_status"), R"({"linked":false})");
  // Without a link, resolving an action is an error while listing gives an empty list.
  EXPECT_EQ(err("resolve_fleet_action", {{"actionId", "a1"}, {"status", "completed"}}), "Not connected to fleet");
  EXPECT_EQ(ok("get_fleet_actions"), "[]");
}

TEST_F(FleetCommands, StartFleetPlaybookOpensATriggeredSessionAndReportsIt) {
  link();
  dashboard.on("POST", "/dashboard/actions/act-7/status", status(200));
  auto result =
      json::parse(ok("start_fleet_playbook", {{"actionId", "act-7"}, {"playbookSlug", "no-such"}}).get<std::string>());
  std::string id = result["session_id"];
  EXPECT_EQ(to_compact(result), R"({"playbook_slug":"no-such","session_id":")" + id + R"("})");
  {
    // Each lock has its own block, so the test too never holds the orchestrator and the database
    // together.
    auto orchestrator = state_->orchestrator->lock();
    EXPECT_EQ(orchestrator->find_session(id)->trigger_context,
              (knowledge::TriggerContext{"fleet_dispatch", "act-7", std::nullopt}));
  }
  {
    auto conn = state_->db->lock();
    EXPECT_EQ(journal::get_session(*conn, id)->message_count, 0);
  }
  EXPECT_EQ(dashboard.requests().back().body, R"({"status":"completed"})");

  // A failed report does not fail the command, and, like a missing row, says nothing.
  dashboard.on("POST", "/dashboard/actions/act-8/status", status(500, "no"));
  // Drops the lines of the first, successful start, so the final check covers only the two starts
  // with failures.
  log.clear();
  EXPECT_TRUE(ok("start_fleet_playbook", {{"actionId", "act-8"}, {"playbookSlug", "s"}}).is_string());
  // With the table gone the insert throws, yet the session is still answered.
  sql("DROP TABLE sessions");
  EXPECT_TRUE(ok("start_fleet_playbook", {{"actionId", "act-9"}, {"playbookSlug", "s"}}).is_string());
  EXPECT_EQ(log, std::vector<std::string>{});
}

TEST_F(FleetCommands, VerifyRemediationRerunsTheHealthCheck) {
  EXPECT_EQ(err("verify_remediation", {{"actionId", "a1"}}), "Health check is not available");
  std::string next = "null";
  // The port captures next by reference, so each case below changes the scan's outcome without
  // registering again.
  app_->state().manage(std::make_shared<fleet::HealthCheckPort>(fleet::HealthCheckPort{[&] {
                         if (next == "fail") throw Error("Scanner task failed: x");
                         return next;
                       }}),
                       "HealthCheckPort");
  EXPECT_EQ(err("verify_remediation", {{"actionId", "a1"}}), "No health data after rescan");
  next = "fail";
  EXPECT_EQ(err("verify_remediation", {{"actionId", "a1"}}), "Scanner task failed: x");
  link();
  dashboard.on("POST", "/dashboard/actions/a1/verify", status(200));
  next = R"({"overall_score":72})";
  EXPECT_EQ(ok("verify_remediation", {{"actionId", "a1"}}), next);
  // Only the number is taken from the score text: an overall_score of 72 is sent as score_after
  // 72.
  EXPECT_EQ(dashboard.requests().back().body, R"({"score_after":72})");
}

}  // namespace
}  // namespace tolk::commands
