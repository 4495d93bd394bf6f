/*
 * Exercises the calls around fleet actions: polling for pending ones, reporting a status, pushing
 * a verification score, and sending session and playbook-run reports. A test scripts the
 * dashboard's answer, makes the call, then compares the recorded request, the returned text, the
 * log or the files left in the data directory. The script has to be set before the call that meets
 * it. Recorded requests pile up within a test, so checks pick an entry by position or compare the
 * total.
 */
#include <gtest/gtest.h>

#include "fleet/actions.hpp"
#include "fleet/fleet_test_fixture.hpp"
#include "fleet/reports.hpp"
#include "policy/fleet_policy.hpp"
#include "tests/support/errors.hpp"

namespace tolk::fleet {
namespace {

using tolk::testing::error_of;
using tolk::testing::ScriptedResponse;

using Actions = FleetTest;

// The returned items are rebuilt from known keys, not passed through: "x" and "extra" disappear, a
// missing "action_type" becomes "hint", and the other absent optional keys come back as null.
TEST_F(Actions, PollCarriesTheNineKeysAndReadsStrictly) {
  EXPECT_EQ(get_fleet_actions(data_dir()), "[]");  // not linked: nothing sent
  EXPECT_TRUE(dashboard.requests().empty());
  linked("/");
  script("GET", "/dashboard/actions/pending",
         answer(200, R"({"x":1,"actions":[{"id":"a1","check_id":"c","check_label":"L","action_hint":"h",
                 "created_at":"t","extra":true,"playbook_slug":null}]})"));
  EXPECT_EQ(get_fleet_actions(data_dir()),
            R"([{"id":"a1","check_id":"c","check_label":"L","action_hint":"h","created_at":"t","action_type":"hint",)"
            R"("playbook_slug":null,"playbook_content":null,"issue_id":null}])");
  EXPECT_EQ(dashboard.requests().at(0).header("Authorization"), "Bearer tok-1");

  // Each answer breaks the poll in its own way: no "check_label", "id" given twice, no "actions"
  // list, a refusal, and a connection that ends without an answer.
  const ScriptedResponse empty_answers[] = {
      answer(200, R"({"actions":[{"id":"a1","check_id":"c","action_hint":"h","created_at":"t"}]})"),
      answer(
          200,
          R"({"actions":[{"id":"a1","id":"a2","check_id":"c","check_label":"L","action_hint":"h","created_at":"t"}]})"),
      answer(200, R"({})"),
      answer(503, "later"),
      dropped(),
  };
  for (const ScriptedResponse& r : empty_answers) {
    SCOPED_TRACE(r.body);
    script("GET", "/dashboard/actions/pending", r);
    // Cleared so that the check below sees what this round logged: a poll that fails for these
    // reasons must stay silent.
    log.clear();
    EXPECT_EQ(get_fleet_actions(data_dir()), "[]");
    EXPECT_EQ(log, std::vector<std::string>{});
  }

  // A revoked device is unlinked, with the one line; the fleet's rules stay and apply.
  policy::FleetPolicy{1, {{"safety", "*", "block", std::nullopt}}}.save(data_dir());
  script("GET", "/dashboard/actions/pending", answer(401, ""));
  log.clear();
  EXPECT_EQ(get_fleet_actions(data_dir()), "[]");
  EXPECT_FALSE(exists(kDashboardFile));
  EXPECT_EQ(log, std::vector<std::string>{"[fleet] device token revoked during action poll, auto-unlinking"});
  EXPECT_TRUE(exists(policy::kFleetPolicyFile));
  // The status call now finds no link and stops with its own error, which shows that the poll
  // really dropped the stored link.
  EXPECT_EQ(error_of([&] { resolve_fleet_action(data_dir(), "a1", "completed"); }), kNotConnected);
}

// The id becomes part of the request path and is restricted, while the status text travels in the
// JSON body and may be anything.
TEST_F(Actions, StatusAndVerificationStayInsideTheirPath) {
  DashboardConfig link = linked();
  script("POST", "/dashboard/actions/a-1_B/status", answer(204, ""));
  resolve_fleet_action(data_dir(), "a-1_B", "any text");
  EXPECT_EQ(dashboard.requests().back().body, R"({"status":"any text"})");

  // Covers an empty id, a parent step, a path separator, a query mark, a percent escape, a space
  // and a line break.
  for (const char* bad : {"", "..", "a/b", "a?b", "a%2f", "a b", "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_of([&] { resolve_fleet_action(data_dir(), bad, "completed"); }), "Failed to report action status");
    // Finding the text at position 0 is a starts-with test, so the cause that follows the prefix
    // is not pinned down.
    EXPECT_EQ(error_of([&] { push_verification(link, bad, 1); }).rfind("Failed to push verification", 0), 0u);
  }
  // The one request is the valid "a-1_B" call. The fourteen refused calls, two for each of seven
  // ids, must fail before anything is sent.
  EXPECT_EQ(dashboard.requests().size(), 1u);

  script("POST", "/dashboard/actions/a1/status", answer(401, "nope"));
  EXPECT_EQ(error_of([&] { resolve_fleet_action(data_dir(), "a1", "completed"); }), "Report action failed: nope");
  EXPECT_TRUE(exists(kDashboardFile));  // only the poll unlinks
}

// The health text is handed back unchanged whether the push is skipped, succeeds or fails, so a
// caller can return it as its own result.
TEST_F(Actions, VerificationPushesTheScoreAndNeverFailsTheCommand) {
  const std::string health = R"({"overall_score":72,"overall_grade":"C"})";
  EXPECT_EQ(push_remediation_result(data_dir(), "a1", health), health);  // not linked
  linked();
  script("POST", "/dashboard/actions/a1/verify", answer(200, ""));
  EXPECT_EQ(push_remediation_result(data_dir(), "a1", health), health);
  EXPECT_EQ(dashboard.requests().back().body, R"({"score_after":72})");
  // 72.5 is not a whole number, so the score sent is 0, yet the returned text still carries 72.5.
  EXPECT_EQ(push_remediation_result(data_dir(), "a1", R"({"overall_score":72.5})"), R"({"overall_score":72.5})");
  EXPECT_EQ(dashboard.requests().back().body, R"({"score_after":0})");

  script("POST", "/dashboard/actions/a1/verify", answer(500, "boom"));
  EXPECT_EQ(push_remediation_result(data_dir(), "a1", health), health);
  // The failure ends up in the log with the dashboard's body "boom" at its end, and nothing is
  // thrown.
  EXPECT_EQ(log.back(), "[health] verification push failed: Verification push failed: boom");
}

// The two reports treat absent values differently: a session report leaves the key out, a playbook
// run sends null. Key order is part of the comparison, alphabetical in the first and fixed in the
// second.
TEST_F(Actions, ReportsHaveExactBodies) {
  DashboardConfig link = linked("//");
  script("POST", "/dashboard/session-report", answer(204, ""));
  // Title, summary, resolved and end time are unset and vanish from the body. The start time is a
  // plain text, so even when empty it is sent as "".
  push_session_report(link, {"s1", std::nullopt, std::nullopt, 4, std::nullopt, "", std::nullopt});
  push_session_report(link, {"s1", "T", "S", 4, true, "2026-01-01T00:00:00+00:00", "2026-01-01T01:00:00+00:00"});
  auto sent = dashboard.requests_to("/dashboard/session-report");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/dashboard/session-report");
  EXPECT_EQ(sent[0].body, R"({"message_count":4,"session_id":"s1","started_at":""})");
  EXPECT_EQ(sent[1].body,
            R"({"ended_at":"2026-01-01T01:00:00+00:00","message_count":4,"resolved":true,"session_id":"s1",)"
            R"("started_at":"2026-01-01T00:00:00+00:00","summary":"S","title":"T"})");

  knowledge::PlaybookRunReport run;
  run.run_id = "r1";
  run.playbook_slug = "vpn-fix";
  run.trigger = "user";
  run.steps_detail = "[]";
  run.tools_called = R"(["activate_playbook"])";
  run.started_at = "a";
  run.completed_at = "b";
  run.duration_ms = 5;
  run.steps_completed = 2;
  run.session_id = "s1";
  script("POST", "/dashboard/playbook-run", answer(200, "ignored"));
  push_playbook_run(link, run);
  // "tools_called" and "steps_detail" hold JSON text sent as strings, which is why the quotes
  // around activate_playbook arrive escaped.
  EXPECT_EQ(dashboard.requests().back().body,
            R"({"run_id":"r1","playbook_slug":"vpn-fix","trigger":"user","check_id":null,"started_at":"a",)"
            R"("completed_at":"b","duration_ms":5,"success":false,"total_steps":null,"steps_completed":2,)"
            R"("steps_detail":"[]","score_before":null,"score_after":null,"error_message":null,)"
            R"("tools_called":"[\"activate_playbook\"]","session_id":"s1"})");

  script("POST", "/dashboard/session-report", answer(500, ""));
  // With an empty error body the message simply ends after the colon and space.
  EXPECT_EQ(error_of([&] { push_session_report(link, {}); }), "Session report push failed: ");
  script("POST", "/dashboard/playbook-run", answer(401, "gone"));
  EXPECT_EQ(error_of([&] { push_playbook_run(link, run); }), "Playbook run report push failed: gone");
  EXPECT_TRUE(exists(kDashboardFile));
  // Changes the copy in memory, not the stored link. An address that is neither http nor https
  // must surface as a push failure.
  link.dashboard_url = "file:///etc";
  EXPECT_EQ(error_of([&] { push_session_report(link, {}); }).rfind("Failed to push session report", 0), 0u);
}

}  // namespace
}  // namespace tolk::fleet
