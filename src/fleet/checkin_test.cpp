/*
 * Checks the check-in from the body it sends to the changes it leaves on disk. Two table tests
 * cover pure text functions: the request body and the front matter of fleet playbooks. The Checkin
 * fixture runs the whole task through sync(), with a counting registry and a list of emitted
 * events standing beside the log, so a test can compare requests, files, rescans, events and log
 * lines after one call. Several tests call sync() more than once, and state left by an earlier
 * round matters to the next.
 */
#include <gtest/gtest.h>

#include "backend/credentials.hpp"
#include "core/fs.hpp"
#include "fleet/checkin.hpp"
#include "fleet/dashboard_client.hpp"
#include "fleet/fleet_test_fixture.hpp"
#include "tests/support/errors.hpp"

namespace tolk::fleet {
namespace {

namespace fs = std::filesystem;
using tolk::testing::error_of;
using tolk::testing::write_file;

// The rows cover a normal score, a fraction with a grade that is not text, a negative score, 2^32
// + 100 cut to 100, a number above the signed 64-bit range giving 0, and an empty object giving
// the defaults. In the first row the inner keys come back sorted, "category" before "score".
TEST(CheckinBody, DerivedFromTheHealthScore) {
  struct Case {
    const char* health;
    const char* body;
  };
  const Case cases[] = {
      {R"({"overall_score":87,"overall_grade":"B","categories":[{"score":1,"category":"x"}]})",
       R"({"categories":"[{\"category\":\"x\",\"score\":1}]","health_grade":"B","health_score":87})"},
      {R"({"overall_score":87.5,"overall_grade":3,"categories":[]})",
       R"({"categories":"[]","health_grade":"F","health_score":0})"},
      {R"({"overall_score":-5})", R"({"categories":"[]","health_grade":"F","health_score":-5})"},
      {R"({"overall_score":4294967396})", R"({"categories":"[]","health_grade":"F","health_score":100})"},
      {R"({"overall_score":18446744073709551615})", R"({"categories":"[]","health_grade":"F","health_score":0})"},
      {R"({})", R"({"categories":"[]","health_grade":"F","health_score":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.health);
    EXPECT_EQ(checkin_body_text(checkin_body(json::parse(c.health))), c.body);
  }
}

// An existing source line is replaced where it stands; without one, the line is inserted right
// after the opening fence. Text without a closed front matter block is returned as it came.
TEST(FleetSource, FrontMatterIsMarkedAsTheFleets) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The third row also loses the blanks before its opening fence. In the fourth, the indented
  // source line and the one in the body are both rewritten: the new line ends in a bare newline
  // while the fences keep their CRLF.
  const Case cases[] = {
      {"---\nname: a\nsource: server\n---\nBody", "---\nname: a\nsource: fleet\n---\nBody"},
      {"---\nname: a\n---\nBody", "---\nsource: fleet\nname: a\n---\nBody"},
      {"  ---\nname: a\n---\n", "---\nsource: fleet\nname: a\n---\n"},
      {"---\r\n  source: x\r\n---\r\nsource: y", "---\r\nsource: fleet\n---\r\nsource: fleet"},
      {"---\nname: a\nno end", "---\nname: a\nno end"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ensure_fleet_source(c.in), c.out);
  }
  // The slug becomes "name" and the display name becomes "description"; content without front
  // matter gets a whole block put in front.
  EXPECT_EQ(fleet_playbook_text({"vpn-fix", "Fix VPN", "Do it."}),
            "---\nname: vpn-fix\ndescription: Fix VPN\nsource: fleet\nplatform: all\n---\nDo it.");
}

// Counts rescans; "after" runs as a registry would, with the number it holds.
struct CountingRegistry final : PlaybookRegistryHandle {
  bool reload(const std::function<void(std::size_t)>& after) override {
    ++reloads;
    // The count is arbitrary, but it must reappear in the log line about the reloaded registry.
    after(7);
    return true;
  }
  int reloads = 0;
};

// sync() drives run_fleet_sync with a callback that flattens each event to its name, a space and
// its compact payload, so events can be compared as plain strings.
class Checkin : public FleetTest {
 protected:
  fs::path playbooks() const { return fleet_playbook_dir(data_dir()); }
  // The placeholder turns an absent file into a readable mismatch instead of an error on an empty
  // optional.
  std::string read(const fs::path& p) const { return read_file(p).value_or("<missing>"); }
  void sync(const std::string& health = R"({"overall_score":90,"overall_grade":"A","categories":[]})") {
    run_fleet_sync(
        [this](std::string_view e, const json& p) {
          events.push_back(std::string(e) + " " + to_compact(p));
          return true;
        },
        data_dir(), health, &registry);
  }
  CountingRegistry registry;
  std::vector<std::string> events;
};

// The first call has a valid score but no link, the second a link but text that is not JSON. Both
// return early without a request or a log line.
TEST_F(Checkin, NotLinkedOrNoScoreSendsNothing) {
  sync();
  linked();
  sync("not json");
  EXPECT_TRUE(dashboard.requests().empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(Checkin, AppliesTheAnswerInOrder) {
  linked("//");
  // The four playbook files probe what may be removed: this one is marked as the fleet's and is
  // not in the answer, so it must go. The others must stay: two are local, and one marked as the
  // fleet's lies in a subfolder.
  write_file(playbooks() / "old-fleet.md", "---\nname: o\nsource: fleet\n---\n");
  write_file(playbooks() / "mentions.md", "---\nname: m\nsource: local\n---\nsee source: fleet docs\n");
  write_file(playbooks() / "mine.md", "---\nsource: local\n---\nkeep");
  write_file(playbooks() / "folder" / "playbook.md", "---\nsource: fleet\n---\n");
  write_file(data_dir() / kLegacyFleetPlaybooksFile, "[]");
  // Of the six playbooks one is written. "mine" meets a local file of the same name and must not
  // replace it, and the slugs "../x", "..", ".hidden" and the empty one are not acceptable as file
  // names.
  script("POST", "/dashboard/checkin", answer(200, R"({"fleet_name":"Acme","enabled_categories":["security"],
                 "policy":{"version":3,"rules":[{"type":"safety","selector":"shell_run","effect":"block"}]},
                 "assigned_playbooks":[
                   {"slug":"vpn-fix","name":"Fix VPN","content":"Steps"},
                   {"slug":"mine","name":"Mine","content":"overwrite?"},
                   {"slug":"../x","name":"x","content":"x"},
                   {"slug":"..","name":"x","content":"x"},
                   {"slug":".hidden","name":"x","content":"x"},
                   {"slug":"","name":"x","content":"x"}]})"));
  sync();

  auto req = dashboard.requests_to("/dashboard/checkin").at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.body, R"({"categories":"[]","health_grade":"A","health_score":90})");

  // Name and categories are saved in two separate steps, so finding both shows that the second
  // save kept the first.
  auto link = DashboardConfig::load(data_dir()).value();
  EXPECT_EQ(link.fleet_name, "Acme");
  EXPECT_EQ(link.enabled_categories, (std::vector<std::string>{"security"}));
  EXPECT_EQ(policy::FleetPolicy::load(data_dir())->version, 3u);
  EXPECT_EQ(read(playbooks() / "vpn-fix.md"),
            "---\nname: vpn-fix\ndescription: Fix VPN\nsource: fleet\nplatform: all\n---\nSteps");
  EXPECT_EQ(read(playbooks() / "mine.md"), "---\nsource: local\n---\nkeep");
  EXPECT_FALSE(fs::exists(playbooks() / "old-fleet.md"));
  EXPECT_TRUE(fs::exists(playbooks() / "mentions.md"));  // "source: fleet" only in its body
  EXPECT_TRUE(fs::exists(playbooks() / "folder" / "playbook.md"));
  EXPECT_FALSE(fs::exists(data_dir() / "x.md"));
  EXPECT_FALSE(fs::exists(playbooks() / ".hidden.md"));
  EXPECT_FALSE(exists(kLegacyFleetPlaybooksFile));
  EXPECT_EQ(registry.reloads, 1);
  EXPECT_EQ(log.back(), "[health] fleet sync ok (policy updated)");
  // Searched for anywhere in the log, because the position of this line is not part of the check;
  // the final line is pinned above.
  EXPECT_NE(std::find(log.begin(), log.end(), "[fleet] removing unassigned fleet playbook: old-fleet"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "[fleet] playbook registry reloaded (7 playbooks)"), log.end());

  // An empty list unassigns every fleet playbook; an answer without the key removes none.
  script("POST", "/dashboard/checkin", answer(200, R"({})"));
  // Without "enabled_categories" the final line lacks "(policy updated)", and the playbook written
  // in the first round survives.
  sync();
  EXPECT_TRUE(fs::exists(playbooks() / "vpn-fix.md"));
  EXPECT_EQ(log.back(), "[health] fleet sync ok");
  script("POST", "/dashboard/checkin", answer(200, R"({"assigned_playbooks":[],"enabled_categories":[]})"));
  sync();
  EXPECT_FALSE(fs::exists(playbooks() / "vpn-fix.md"));
  // The stored value is an empty list, not an absent one: it replaces "security" from the first
  // round.
  EXPECT_EQ(DashboardConfig::load(data_dir())->enabled_categories, std::vector<std::string>{});
}

// Covers a refusal, whose body ends the message, and a lost connection, where the log shows the
// outer message without its cause.
TEST_F(Checkin, FailuresAreReportedAndChangeNothing) {
  struct Case {
    tolk::testing::ScriptedResponse reply;
    const char* line;
  };
  const Case cases[] = {
      {answer(500, "busy"), "[health] fleet sync failed: Checkin failed: busy"},
      {dropped(), "[health] fleet sync failed: Failed to push checkin"},
  };
  DashboardConfig link = linked();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    script("POST", "/dashboard/checkin", c.reply);
    sync();
    EXPECT_EQ(log.back(), c.line);
    // Compares the whole link, token included, with the one stored before the failed check-in.
    EXPECT_EQ(DashboardConfig::load(data_dir()), link);
    EXPECT_FALSE(exists(policy::kFleetPolicyFile));
  }
  // push_checkin throws before it reaches apply_answer, so not even the rescan takes place.
  EXPECT_EQ(registry.reloads, 0);
  // The disconnect event belongs to a removed device; other failures must not raise it.
  EXPECT_TRUE(events.empty());
}

TEST_F(Checkin, UnreadableSuccessIsAnEmptyAnswer) {
  // In turn: no JSON at all, a key given twice, a playbook without "content", and a policy rule
  // without "effect".
  const char* bodies[] = {
      "not json",
      R"({"fleet_name":"A","fleet_name":"B"})",
      R"({"assigned_playbooks":[{"slug":"a","name":"b"}]})",
      R"({"policy":{"rules":[{"type":"safety","selector":"x"}]}})",
  };
  DashboardConfig link = linked();
  write_file(playbooks() / "kept.md", "---\nsource: fleet\n---\n");
  int reloads = 0;
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // Written anew in each round, since the check-in of the round before has deleted it.
    write_file(data_dir() / kLegacyFleetPlaybooksFile, "[]");
    script("POST", "/dashboard/checkin", answer(200, body));
    sync();
    EXPECT_EQ(log.back(), "[health] fleet sync ok");
    EXPECT_EQ(DashboardConfig::load(data_dir()), link);
    EXPECT_FALSE(exists(policy::kFleetPolicyFile));
    EXPECT_TRUE(fs::exists(playbooks() / "kept.md")) << "no list of playbooks unassigns none";
    EXPECT_FALSE(exists(kLegacyFleetPlaybooksFile));
    // The expected count rises by one per round, so each unreadable answer must cause exactly one
    // rescan.
    EXPECT_EQ(registry.reloads, ++reloads);
  }
  EXPECT_TRUE(events.empty());
}

// The answer takes 500 ms against a limit of 100 ms, so the exchange fails like a lost connection.
// The new limit takes effect because a client reads the limits when it is created.
TEST_F(Checkin, SlowDashboardIsCutOffByTheExchangeLimit) {
  FleetLimits quick;
  quick.exchange = std::chrono::milliseconds(100);
  // Has to be a named object: the earlier limits return when it is destroyed, which must not
  // happen before sync() has run.
  ScopedFleetLimits short_limits(quick);
  linked();
  script("POST", "/dashboard/checkin", delayed(std::chrono::milliseconds(500)));
  sync();
  EXPECT_EQ(log.back(), "[health] fleet sync failed: Failed to push checkin");
}

TEST_F(Checkin, RevokedDeviceIsUnlinkedAndTheFrontendTold) {
  linked();
  // Stored beforehand so there are rules on disk that the unlinking could wrongly take along.
  policy::FleetPolicy{1, {}}.save(data_dir());
  script("POST", "/dashboard/checkin", answer(401, ""));
  sync();
  // Compares the whole log, so the unlinking must come before the failure line and nothing else
  // may be logged.
  EXPECT_EQ(log, (std::vector<std::string>{"[fleet] device token revoked, auto-unlinking",
                                           "[health] fleet sync failed: Device removed from fleet"}));
  EXPECT_EQ(events,
            (std::vector<std::string>{
                R"(fleet-disconnected {"reason":"Your device was removed from the fleet by the administrator."})"}));
  EXPECT_FALSE(exists(kDashboardFile));
  EXPECT_FALSE(exists(backend::kFleetTokenFile));
  EXPECT_TRUE(exists(policy::kFleetPolicyFile)) << "the fleet's rules outlive the link";

  // Without a data directory a 401 only reports.
  DashboardConfig link = linked();
  // The body is all defaults and the registry null; the thrown text is the same as with a data
  // directory.
  EXPECT_EQ(error_of([&] { push_checkin(link, {}, std::nullopt, nullptr); }), kDeviceRemoved);
  EXPECT_TRUE(exists(kDashboardFile));
}

}  // namespace
}  // namespace tolk::fleet
