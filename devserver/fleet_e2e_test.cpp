// The application's fleet code against the stand-in dashboard, in one process: enrollment,
// check-in with rules and playbooks, actions, reports, and a removal by the administrator.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "fleet/actions.hpp"
#include "fleet/checkin.hpp"
#include "fleet/enrollment.hpp"
#include "fleet/reports.hpp"
#include "policy/fleet_policy.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

namespace fs = std::filesystem;

// Percent-encodes byte by byte, leaving letters, digits, "-", "_" and "." as they are. A space
// becomes %20 rather than "+", so "Ops & <Co>" is sent as Ops%20%26%20%3CCo%3E.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Walks key and value by pointer so that both share one encoder; comparing the pointer with &k
    // then tells where the "=" goes.
    for (const std::string* s : {&k, &v}) {
      // Unsigned, because std::isalnum is undefined for negative values and a negative byte would
      // print as more than two hex digits.
      for (unsigned char c : *s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
          out += static_cast<char>(c);
        } else {
          // Room for "%", two hex digits and the terminating null.
          char buf[4];
          std::snprintf(buf, sizeof buf, "%%%02X", c);
          out += buf;
        }
      }
      if (s == &k) out += '=';
    }
  }
  return out;
}

// Stands in for the playbook registry: it calls the callback at once with a count of 1, reports
// success and counts how often a sync asked for a reload.
struct Registry final : fleet::PlaybookRegistryHandle {
  bool reload(const std::function<void(std::size_t)>& after) override {
    ++reloads;
    after(1);
    return true;
  }
  int reloads = 0;
};

class FleetEndToEnd : public testing::DevServerTest {
 protected:
  FleetEndToEnd() {
  }
  Store& store() { return server_->store(); }

  // A form post to the admin page, as its own page sends it.
  std::pair<int, std::string> admin_post(const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& fields,
                                         std::string origin = "") {
    auto req = HttpRequest::post(server_->base_url() + path);
    req.header("Content-Type", "application/x-www-form-urlencoded");
    // An empty origin argument means the server's own address, so a test passes one only to pose
    // as another site.
    req.header("Origin", origin.empty() ? server_->base_url() : origin);
    req.body = form_encode(fields);
    return answer(req);
  }
  // Returns the status along with the whole body, read chunk by chunk, so that refusals such as
  // 403 can be checked like any other answer.
  std::pair<int, std::string> answer(const HttpRequest& req) {
    auto res = HttpClient().send(req);
    std::string body;
    while (auto chunk = res.read_chunk()) body += *chunk;
    return {res.status(), body};
  }
  // Runs one check-in with the given health JSON. Event names are kept and their payloads dropped;
  // events and registry accumulate over the whole test, so later checks see earlier syncs too.
  void sync(const std::string& health) {
    fleet::run_fleet_sync(
        [this](std::string_view e, const json&) {
          events.emplace_back(e);
          return true;
        },
        data_dir(), health, &registry);
  }

  Registry registry;
  std::vector<std::string> events;
  std::vector<std::string> log;
  // Declared after log, so it is destroyed first and its callback cannot write to a vector that is
  // already gone.
  ScopedLogSink sink{[this](const std::string& l) { log.push_back(l); }};
};

TEST_F(FleetEndToEnd, EnrollCheckInActOnAndReport) {
  // Sets up the three things a check-in must bring back: the enabled categories, a policy of
  // version 2 and one playbook.
  store().put_fleet(
      {"Acme", std::vector<std::string>{"security", "updates"},
       json::parse(R"({"version":2,"rules":[{"type":"safety","selector":"shell_run","effect":"block"}]})"),
       json::parse(R"([{"slug":"vpn-fix","name":"Fix VPN","content":"Steps"}])")});
  const std::string token = store().create_enrollment("Acme");

  // Enroll: a wrong token is refused by the dashboard, the right one links.
  EXPECT_THROW(fleet::link_dashboard(data_dir(), server_->base_url() + "/enroll/wrong"), Error);
  // The space in front and the slash behind imitate a carelessly pasted link, which must still
  // enroll.
  const std::string device_id = fleet::link_dashboard(data_dir(), " " + server_->base_url() + "/enroll/" + token + "/");
  auto link = fleet::DashboardConfig::load(data_dir()).value();
  EXPECT_EQ(link.fleet_name, "Acme");
  EXPECT_EQ(link.enabled_categories, (std::vector<std::string>{"security", "updates"}));
  // Exactly one device also shows that the refused link registered nothing.
  ASSERT_EQ(store().fleet_devices().size(), 1u);
  EXPECT_EQ(store().fleet_devices()[0].device_id, device_id);
  EXPECT_EQ(store().fleet_devices()[0].device_os, "macOS");

  // Check-in: the score arrives; the rules, the playbook and the categories come back.
  sync(R"({"overall_score":81,"overall_grade":"B","categories":[{"category":"security","score":70}]})");
  EXPECT_EQ(log.back(), "[health] fleet sync ok (policy updated)");
  ASSERT_EQ(store().fleet_checkins().size(), 1u);
  EXPECT_EQ(store().fleet_checkins()[0].health_score, 81);
  EXPECT_EQ(store().fleet_checkins()[0].categories, R"([{"category":"security","score":70}])");
  EXPECT_EQ(policy::FleetPolicy::load(data_dir())->version, 2u);
  // The slug gives both the file name and the name field, the playbook's name becomes the
  // description, and the content follows the front matter unchanged.
  EXPECT_EQ(read_file(fleet::fleet_playbook_dir(data_dir()) / "vpn-fix.md"),
            "---\nname: vpn-fix\ndescription: Fix VPN\nsource: fleet\nplatform: all\n---\nSteps");
  EXPECT_EQ(registry.reloads, 1);

  // Actions: queued on the admin page, polled, resolved and verified.
  auto [status, page] = admin_post("/admin/fleet/actions", {{"device_id", device_id},
                                                            {"check_id", "security.firewall"},
                                                            {"check_label", "<b>Firewall</b>"},
                                                            {"action_hint", "Turn it on"},
                                                            {"action_type", "playbook"},
                                                            {"playbook_slug", "vpn-fix"}});
  EXPECT_EQ(status, 200);
  auto actions = json::parse(fleet::get_fleet_actions(data_dir()));
  ASSERT_EQ(actions.size(), 1u);
  // The dashboard assigned this id; resolving, verifying and the run report below all refer to it.
  const std::string action_id = actions[0]["id"];
  EXPECT_EQ(actions[0]["check_label"], "<b>Firewall</b>");
  EXPECT_EQ(actions[0]["playbook_slug"], "vpn-fix");
  // The form sent no issue_id, so the action has no value for it.
  EXPECT_TRUE(actions[0]["issue_id"].is_null());
  fleet::resolve_fleet_action(data_dir(), action_id, "completed");
  fleet::push_remediation_result(data_dir(), action_id, R"({"overall_score":95})");
  // With false the store still returns the completed action, while the poll below no longer offers
  // it. The score of 95 comes from overall_score in the pushed health JSON.
  auto stored = store().fleet_actions(device_id, false).at(0);
  EXPECT_EQ(stored.status, "completed");
  EXPECT_EQ(stored.score_after, 95);
  EXPECT_EQ(fleet::get_fleet_actions(data_dir()), "[]");
  // A push for an unknown action does not throw: it returns "{}" and leaves the dashboard's
  // refusal in the log.
  EXPECT_EQ(fleet::push_remediation_result(data_dir(), "someone-elses", "{}"), "{}");
  EXPECT_EQ(log.back(), R"([health] verification push failed: Verification push failed: {"error":"no such action"})");

  // Reports arrive exactly as sent.
  fleet::push_session_report(link, {"s1", "VPN", std::nullopt, 6, true, "2026-01-01T00:00:00+00:00", std::nullopt});
  knowledge::PlaybookRunReport run;
  run.run_id = "r1";
  run.playbook_slug = "vpn-fix";
  run.trigger = "fleet_dispatch";
  // For a run started by the fleet, the action's id travels as the check id.
  run.check_id = action_id;
  run.session_id = "s1";
  run.playbook_source = "fleet";
  fleet::push_playbook_run(link, run);
  auto reports = store().fleet_reports();
  ASSERT_EQ(reports.size(), 2u);
  // The store lists the newest report first, so the session report, pushed before the run, is at
  // index 1.
  EXPECT_EQ(reports[1].kind, "session");
  EXPECT_EQ(
      reports[1].body,
      R"({"message_count":6,"resolved":true,"session_id":"s1","started_at":"2026-01-01T00:00:00+00:00","title":"VPN"})");
  EXPECT_EQ(reports[0].kind, "playbook_run");
  EXPECT_EQ(reports[0].body, to_compact(ojson(run)));

  // The admin page shows it all, escaped; a post from another origin is refused.
  auto [page_status, overview] = answer(HttpRequest::get(server_->base_url() + "/admin/fleet"));
  EXPECT_EQ(page_status, 200);
  // The label was stored and polled with its raw tags; escaping shows up only in the page, where
  // "<b>" must read "&lt;b&gt;".
  EXPECT_NE(overview.find("&lt;b&gt;Firewall&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(overview.find("<b>Firewall"), std::string::npos);
  EXPECT_NE(overview.find("&quot;session_id&quot;:&quot;s1&quot;"), std::string::npos);
  // Same path and fields as the accepted removal below, so the origin alone accounts for the 403.
  EXPECT_EQ(admin_post("/admin/fleet/devices/remove", {{"device_id", device_id}}, "http://evil.example").first, 403);

  // The administrator removes the computer: the next check-in unlinks it and says so.
  EXPECT_EQ(admin_post("/admin/fleet/devices/remove", {{"device_id", device_id}}).first, 200);
  sync(R"({"overall_score":81})");
  // The list covers the whole test, so this also shows that the first sync raised no event.
  EXPECT_EQ(events, (std::vector<std::string>{"fleet-disconnected"}));
  EXPECT_FALSE(fleet::DashboardConfig::load(data_dir()));
  EXPECT_TRUE(fs::exists(data_dir() / policy::kFleetPolicyFile)) << "the fleet's rules outlive the link";
  EXPECT_EQ(log.back(), "[health] fleet sync failed: Device removed from fleet");
}

// Follows a link as an administrator would copy it from the page, with a fleet name full of
// characters that both the form and the HTML have to escape.
TEST_F(FleetEndToEnd, TheAdminPageHandsOutWorkingLinks) {
  auto [status, page] =
      admin_post("/admin/fleet/enrollments", {{"fleet_name", "Ops & <Co>"}, {"categories", "network"}});
  ASSERT_EQ(status, 200);
  const std::string marker = "/enroll/";
  auto at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  auto end = page.find("</code>", at);
  // The text cut out starts at "/enroll/" and stops before "</code>", so the server's address is
  // put in front to make a full link.
  const std::string link = server_->base_url() + page.substr(at, end - at);
  EXPECT_FALSE(fleet::link_dashboard(data_dir(), link).empty());
  // The name comes back with plain "&" and "<", so neither the form encoding nor the page's
  // escaping leaked into the stored value.
  EXPECT_EQ(fleet::DashboardConfig::load(data_dir())->fleet_name, "Ops & <Co>");
  EXPECT_EQ(fleet::DashboardConfig::load(data_dir())->enabled_categories, (std::vector<std::string>{"network"}));
  // "[1]" is valid JSON but an array, which is refused as a policy.
  EXPECT_EQ(admin_post("/admin/fleet/fleets", {{"fleet_name", "Ops & <Co>"}, {"policy", "[1]"}}).first, 422);
}

}  // namespace
}  // namespace tolk::devserver
