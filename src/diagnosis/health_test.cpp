#include "diagnosis/health.hpp"

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "journal/db.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::diagnosis::health {
namespace {

using tolk::health::CheckStatus;
using namespace std::chrono_literals;

journal::ScanRow check_row(std::string id, std::optional<std::string> status, std::optional<std::string> label = "L",
                           std::optional<std::string> detail = "d") {
  journal::ScanRow r;
  r.path = std::move(id);
  r.key = std::move(label);
  r.value_text = std::move(status);
  r.metadata = std::move(detail);
  r.value_num = 0;
  r.generation = 1;
  return r;
}

class HealthStoreTest : public testing::TempEnvTest {
 protected:
  HealthStoreTest() : db(journal::init_db((root() / "journal.db").string())) {}
  // Rows written at `at` (the journal stamps them with the program's clock).
  void write_at(SystemTime at, const std::string& scan_type, const std::vector<journal::ScanRow>& rows) {
    ManualClock c(at);
    ScopedClock scoped(c);
    journal::upsert_scan_results(db, scan_type, rows);
  }
  std::int64_t history_rows() {
    auto st = db.prepare("SELECT COUNT(*) FROM health_scores");
    st.step();
    return st.int64(0);
  }
  const SystemTime t0 = *parse_rfc3339("2026-03-10T12:00:00Z");
  journal::Db db;
};

TEST_F(HealthStoreTest, RowsBecomeChecksAndOnlyCurrentOnesCount) {
  write_at(t0, "security",
           {check_row("security.a", "pass"), check_row("security.b", "Pass"), check_row("security.c", std::nullopt),
            check_row("security.d", "warn", std::nullopt, std::nullopt)});
  auto checks = checks_from_scan_results(db, "security", Category::Security, t0 + 1h);
  ASSERT_EQ(checks.size(), 4u);
  std::map<std::string, CheckResult> by_id;
  for (const auto& c : checks) by_id[c.id] = c;
  EXPECT_EQ(by_id["security.a"].status, CheckStatus::Pass);
  EXPECT_EQ(by_id["security.b"].status, CheckStatus::Fail);
  EXPECT_EQ(by_id["security.c"].status, CheckStatus::Fail);
  EXPECT_EQ(by_id["security.d"], (CheckResult{"security.d", Category::Security, "", CheckStatus::Warn, ""}));

  // Each scan type has its own age: the network's day has passed, security's week has not.
  write_at(t0, "network", {check_row("network.dns", "pass")});
  struct Row {
    SystemTime now;
    std::size_t security, network;
  } rows[] = {{t0 + 23h, 4, 1}, {t0 + 25h, 4, 0}, {t0 + 24h * 8, 0, 0}, {t0 - 1h, 0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(rfc3339(row.now));
    EXPECT_EQ(checks_from_scan_results(db, "security", Category::Security, row.now).size(), row.security);
    EXPECT_EQ(checks_from_scan_results(db, "network", Category::Network, row.now).size(), row.network);
  }
  ASSERT_TRUE(score_stored(db, std::nullopt, t0 + 25h));
  EXPECT_EQ(score_stored(db, std::nullopt, t0 + 25h)->categories.size(), 1u);
  // Only stale rows, or only rows of categories not enabled: no score at all, not a zero.
  EXPECT_FALSE(score_stored(db, std::nullopt, t0 + 24h * 8));
  EXPECT_FALSE(score_stored(db, std::vector<Category>{Category::Backups}, t0 + 1h));
  db.exec("DROP TABLE system_scan_results");
  EXPECT_TRUE(checks_from_scan_results(db, "security", Category::Security, t0).empty());
}

TEST_F(HealthStoreTest, TheHistoryGrowsOnlyWithChangesAndKeepsItsLength) {
  write_at(t0, "security", {check_row("security.a", "pass")});
  ManualClock c(t0 + 1min);
  ScopedClock scoped(c);
  // A score that misses the four other categories is not kept.
  store_score(db, *score_stored(db, std::nullopt, c.now()), false);
  EXPECT_EQ(history_rows(), 0);
  const std::vector<Category> only_security{Category::Security};
  auto score = score_stored(db, only_security, c.now());
  ASSERT_TRUE(score);
  store_score(db, *score, true);
  c.advance(1s);
  store_score(db, *score_stored(db, only_security, c.now()), true);
  EXPECT_EQ(history_rows(), 1);
  store_score(db, *score, false);
  EXPECT_EQ(history_rows(), 2);

  write_at(t0, "security", {check_row("security.a", "fail")});
  store_score(db, *score_stored(db, only_security, c.now()), true);
  auto list = journal::list_health_scores(db, 10);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].score, 0);
  EXPECT_EQ(list[0].categories, categories_text(*score_stored(db, only_security, c.now())));

  for (int i = 0; i < kHistoryKeep + 5; ++i) {
    c.advance(1s);
    store_score(db, *score, false);
  }
  EXPECT_EQ(history_rows(), kHistoryKeep);
  EXPECT_EQ(json::parse(history_json(db, 1'000'000)).size(), static_cast<std::size_t>(kHistoryKeep));
  EXPECT_EQ(history_json(db, 0), "[]");
}

TEST(HealthNames, EnabledCategoriesFromTheDashboardsNames) {
  using V = std::vector<std::string>;
  using Cs = std::vector<Category>;
  const std::vector<std::pair<std::optional<V>, std::optional<Cs>>> rows{
      {std::nullopt, std::nullopt},
      {V{}, std::nullopt},
      {V{"Security", "disk"}, std::nullopt},
      {V{"network", "bogus", "security"}, Cs{Category::Network, Category::Security}},
  };
  for (const auto& [names, enabled] : rows) {
    SCOPED_TRACE(names ? names->size() : 99);
    EXPECT_EQ(enabled_categories_from_names(names), enabled);
  }
}

TEST(HealthNames, HomeFolderPathsAreWrittenAsATilde) {
  const std::vector<std::tuple<std::string, std::string, std::string>> rows{
      {"/Users/al/Library/x", "/Users/al", "~/Library/x"},
      {"/Users/al/Library/x", "/Users/al/", "~/Library/x"},
      {"in /Users/al", "/Users/al", "in ~"},
      {"/Users/alice/x and /Users/al/y", "/Users/al", "/Users/alice/x and ~/y"},
      {"/Users/al/x", "", "/Users/al/x"},
      {"/Users/al/x", "/", "/Users/al/x"},
  };
  for (const auto& [text, home, want] : rows) {
    SCOPED_TRACE(text + " | " + home);
    EXPECT_EQ(redact_home(text, home), want);
  }
}

TEST(HealthReport, MatchesTheFixtureByteForByte) {
  using S = CheckStatus;
  const std::string home = "/home/tester";
  ManualClock c(*parse_rfc3339("2025-03-04T09:07:42Z"));
  ScopedClock scoped(c);
  auto score = tolk::health::compute_score(
      {{"security.firewall", Category::Security, "Firewall", S::Pass, "Firewall is enabled. (State = 1)"},
       {"security.filevault", Category::Security, "FileVault", S::Pass, "FileVault is On."},
       {"security.screen_lock", Category::Security, "Screen Lock", S::Warn, ""},
       {"updates.os", Category::Updates, "macOS Updates", S::Fail,
        "Updates log in " + home + "/Library/Logs/update.log"},
       {"updates.brew", Category::Updates, "", S::Pass, ""}},
      std::nullopt, std::vector<Category>{Category::Security, Category::Updates});
  EXPECT_EQ(render_report(without_home(score, home), "studio-mac", c.now()),
            testing::FakeProcessRunner::fixture("health/report.txt"));

  // One category: one block, and the overall line shows its score.
  auto network = tolk::health::compute_score({{"network.dns", Category::Network, "DNS", S::Warn, "slow"}}, std::nullopt,
                                             std::vector<Category>{Category::Network});
  auto text = render_report(network, "m", c.now());
  EXPECT_NE(text.find("Overall Score: 50 (D)\n"), std::string::npos);
  EXPECT_EQ(text.find("\u25B8 "), text.rfind("\u25B8 "));
  EXPECT_EQ(text.find("Not checked"), std::string::npos);
  // The same score when every category was to be graded names what it lacks.
  auto lacking = tolk::health::compute_score({{"network.dns", Category::Network, "DNS", S::Warn, "slow"}}, std::nullopt,
                                             std::nullopt);
  EXPECT_NE(render_report(lacking, "m", c.now())
                .find("Overall Score: 50 (D)\nNot checked:  Security, Updates, Performance, Backups\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tolk::diagnosis::health
