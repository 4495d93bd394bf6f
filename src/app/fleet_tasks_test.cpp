/*
 * Drives the fleet tasks against a local HTTP server with scripted answers and checks what they
 * leave behind: emitted events, the saved link, the playbook list, the requests received and the
 * exact log lines. Check-ins run through a real task pool that has finished before the assertions,
 * while reports are pushed directly on the test's thread.
 */
#include "app/fleet_tasks.hpp"

#include <gtest/gtest.h>

#include <shared_mutex>

#include "app/headless_app_handle.hpp"
#include "core/log.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app {
namespace {

using tolk::testing::ScriptedResponse;

ScriptedResponse status(int code, std::string body = "") {
  ScriptedResponse r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

// Prepares a link to the local server in memory only. A test that needs the check-in to find it
// must save it to the data directory first.
class FleetTasks : public tolk::testing::TempEnvTest {
 protected:
  FleetTasks() {
    std::filesystem::create_directories(data_dir());
    link.dashboard_url = dashboard.base_url();
    link.device_token = "tok";
    link.device_id = "dev";
    link.linked_at = "2026-01-01T00:00:00+00:00";
  }
  // Runs the tasks posted by `start` to their end.
  void run(const std::function<void(TaskPool&)>& start) {
    // The pool lives only for this call, so the assertions after run() see the finished work and
    // need no waiting of their own.
    TaskPool pool(1);
    start(pool);
  }

  tolk::testing::TestHttpServer dashboard;
  fleet::DashboardConfig link;
  std::vector<std::string> log;
  // Declared after the vector it fills, so it is destroyed first and no line can reach a dead
  // vector.
  ScopedLogSink sink{[this](const std::string& l) { log.push_back(l); }};
};

TEST_F(FleetTasks, ARevokedCheckinTellsEveryWindow) {
  link.save(data_dir());
  dashboard.on("POST", "/dashboard/checkin", status(401));
  auto app = std::make_shared<HeadlessAppHandle>();
  run([&](TaskPool& pool) { start_fleet_checkin(pool, app, data_dir(), R"({"overall_score":50})", nullptr); });
  ASSERT_EQ(app->emitted().size(), 1u);
  EXPECT_EQ(app->emitted()[0].event, "fleet-disconnected");
  EXPECT_EQ(app->emitted()[0].payload,
            (json{{"reason", "Your device was removed from the fleet by the administrator."}}));
  // A 401 also removes the saved link, so loading it gives nothing.
  EXPECT_FALSE(fleet::DashboardConfig::load(data_dir()));
}

TEST_F(FleetTasks, ACheckinsPlaybookChangesReachTheAgentsPlaybookList) {
  link.save(data_dir());
  auto registry = std::make_shared<knowledge::SharedPlaybookRegistry>(
      knowledge::PlaybookRegistry::init(data_dir() / "knowledge", data_dir() / "no-shipped"));
  // Reads under the shared lock, as a reader of the list must, and copies the names out so the
  // result stays valid after the lock is released.
  auto listed = [&] {
    std::shared_lock lock(registry->mu);
    std::vector<std::string> names;
    for (const auto& m : registry->registry.metas()) names.push_back(m.name);
    return names;
  };
  ASSERT_TRUE(listed().empty());
  // Drops whatever the setup logged, so that front() below is the first line of the check-in.
  log.clear();
  dashboard.on("POST", "/dashboard/checkin",
               status(200, R"({"assigned_playbooks":[{"slug":"vpn-fix","name":"Fix VPN","content":"# Steps"}]})"));
  // Answers for one path are served in the order they were added: the first check-in gets vpn-fix,
  // the second an empty list.
  dashboard.on("POST", "/dashboard/checkin", status(200, R"({"assigned_playbooks":[]})"));
  auto checkin = [&] {
    run([&](TaskPool& pool) { start_fleet_checkin(pool, nullptr, data_dir(), R"({"overall_score":50})", registry); });
  };

  checkin();
  // The registry lists the playbook by its slug, not by its display name "Fix VPN".
  EXPECT_EQ(listed(), std::vector<std::string>{"vpn-fix"});
  EXPECT_EQ(log.front(), "[fleet] playbook registry reloaded (1 playbooks)");

  log.clear();
  checkin();
  EXPECT_TRUE(listed().empty());
  // The order matters: the playbook is removed before the rescan, which therefore counts 0, and
  // success is logged last.
  EXPECT_EQ(log, (std::vector<std::string>{"[fleet] removing unassigned fleet playbook: vpn-fix",
                                           "[fleet] playbook registry reloaded (0 playbooks)",
                                           "[health] fleet sync ok"}));
}

TEST_F(FleetTasks, TheRunReportFollowsTheSessionReportWhateverItGave) {
  dashboard.on("POST", "/dashboard/session-report", status(500, "busy"));
  dashboard.on("POST", "/dashboard/playbook-run", status(400, "bad"));
  knowledge::PlaybookRunReport run_report;
  run_report.run_id = "r";
  // The 500 for the session report is caught and logged, and the run report is still sent.
  push_fleet_reports(link, {"s1", {}, {}, 2, {}, "", {}}, run_report);
  // Without a run only the session report goes out, so the total is 2 + 1 = 3 requests. The single
  // scripted 500 answers this one too.
  push_fleet_reports(link, {"s1", {}, {}, 2, true, "", {}}, std::nullopt, "Failed to push session resolved update");
  auto paths = dashboard.requests();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0].path, "/dashboard/session-report");
  EXPECT_EQ(paths[1].path, "/dashboard/playbook-run");
  EXPECT_EQ(json::parse(paths[1].body)["run_id"], "r");
  EXPECT_EQ(log, (std::vector<std::string>{
                     "[fleet] Failed to push session report: Session report push failed: busy",
                     "[fleet] Failed to push playbook run report: Playbook run report push failed: bad",
                     "[fleet] Failed to push session resolved update: Session report push failed: busy"}));

  // An unreachable dashboard is named by the failure alone, without the transport's words.
  log.clear();
  // Nothing is expected to listen on this port, so the connection itself fails and there is no
  // response body to quote.
  link.dashboard_url = "http://127.0.0.1:1";
  push_fleet_reports(link, {"s1", {}, {}, 2, {}, "", {}}, run_report);
  EXPECT_EQ(log, (std::vector<std::string>{"[fleet] Failed to push session report: Failed to push session report",
                                           "[fleet] Failed to push playbook run report: Failed to push playbook run report"}));
}

}  // namespace
}  // namespace tolk::app
