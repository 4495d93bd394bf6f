#include "tolk-health/score.hpp"

#include <gtest/gtest.h>

namespace tolk::health {
namespace {

using C = Category;
using S = CheckStatus;

CheckResult check(C category, S status, std::string id = "x.y") {
  return {std::move(id), category, "Label", status, "detail"};
}

std::vector<CheckResult> of(C category, std::initializer_list<S> statuses) {
  std::vector<CheckResult> out;
  for (S s : statuses) out.push_back(check(category, s));
  return out;
}

std::vector<CheckResult> join(std::initializer_list<std::vector<CheckResult>> parts) {
  std::vector<CheckResult> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HealthScore, WeightsPointsAndNames) {
  const std::vector<std::tuple<C, unsigned, std::string>> rows{
      {C::Security, 30, "security"}, {C::Updates, 25, "updates"},  {C::Performance, 20, "performance"},
      {C::Backups, 15, "backups"},   {C::Network, 10, "network"}};
  for (const auto& [c, w, name] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(weight(c), w);
    EXPECT_EQ(to_string(c), name);
    EXPECT_EQ(category_from_string(name), c);
  }
  EXPECT_EQ(category_from_string("Security"), std::nullopt);
  EXPECT_EQ(category_from_string("disk"), std::nullopt);
  EXPECT_EQ(points(S::Pass), 100u);
  EXPECT_EQ(points(S::Warn), 50u);
  EXPECT_EQ(points(S::Fail), 0u);
}

TEST(HealthScore, StatusTextsOtherThanPassAndWarnFail) {
  const std::vector<std::pair<std::string, S>> rows{{"pass", S::Pass}, {"warn", S::Warn}, {"fail", S::Fail},
                                                    {"Pass", S::Fail}, {"error", S::Fail}, {"", S::Fail},
                                                    {"pass ", S::Fail}};
  for (const auto& [text, status] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(status_from_text(text), status);
  }
}

TEST(HealthScore, GradeEdges) {
  const std::vector<std::pair<unsigned, char>> rows{{100, 'A'}, {90, 'A'}, {89, 'B'}, {75, 'B'}, {74, 'C'},
                                                    {60, 'C'},  {59, 'D'}, {45, 'D'}, {44, 'F'}, {0, 'F'},
                                                    {250, 'A'}};
  for (const auto& [score, grade] : rows) {
    SCOPED_TRACE(score);
    EXPECT_EQ(grade_for(score), grade);
  }
}

TEST(HealthScore, CategoriesAndOverall) {
  struct Row {
    const char* name;
    std::vector<CheckResult> checks;
    std::optional<std::vector<C>> enabled;
    std::vector<std::pair<C, unsigned>> categories;
    unsigned overall;
    char grade;
    std::vector<C> missing;
  };
  const std::vector<Row> rows{
      {"two categories weigh by their own weights only",
       join({of(C::Security, {S::Pass, S::Pass, S::Warn}), of(C::Updates, {S::Fail, S::Pass})}),
       std::nullopt,
       {{C::Security, 83}, {C::Updates, 50}},
       68,
       'C',
       {C::Performance, C::Backups, C::Network}},
      {"all five",
       join({of(C::Network, {S::Pass}), of(C::Backups, {S::Fail}), of(C::Performance, {S::Pass}),
             of(C::Updates, {S::Warn}), of(C::Security, {S::Pass})}),
       std::nullopt,
       {{C::Security, 100}, {C::Updates, 50}, {C::Performance, 100}, {C::Backups, 0}, {C::Network, 100}},
       72,
       'C',
       {}},
      {"one category is the overall whatever its weight", of(C::Network, {S::Warn, S::Pass}), std::nullopt,
       {{C::Network, 75}}, 75, 'B', {C::Security, C::Updates, C::Performance, C::Backups}},
      {"an enabled list drops the others",
       join({of(C::Security, {S::Fail}), of(C::Network, {S::Pass})}),
       std::vector<C>{C::Network},
       {{C::Network, 100}},
       100,
       'A',
       {}},
      {"nothing present", {}, std::nullopt, {}, 0, 'F',
       {C::Security, C::Updates, C::Performance, C::Backups, C::Network}},
      {"nothing enabled is present", of(C::Security, {S::Pass}), std::vector<C>{C::Backups}, {}, 0, 'F', {C::Backups}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HealthScore s = compute_score(row.checks, std::nullopt, row.enabled);
    std::vector<std::pair<C, unsigned>> got;
    for (const auto& c : s.categories) {
      got.emplace_back(c.category, c.score);
      EXPECT_EQ(c.grade, grade_for(c.score));
      EXPECT_FALSE(c.checks.empty());
    }
    EXPECT_EQ(got, row.categories);
    EXPECT_EQ(s.overall_score, row.overall);
    EXPECT_EQ(s.overall_grade, row.grade);
    EXPECT_EQ(s.missing_categories, row.missing);
  }
}

TEST(HealthScore, JsonKeepsDeclaredKeysAndCheckOrder) {
  ManualClock clock(from_unix_ms(1'741'079'220'250));
  ScopedClock scoped(clock);
  auto s = compute_score({check(C::Updates, S::Warn, "updates.os"), check(C::Security, S::Pass, "security.sip"),
                          check(C::Updates, S::Pass, "updates.brew")},
                         std::nullopt, std::vector<C>{C::Security, C::Updates});
  EXPECT_EQ(to_compact(ojson(s)),
            R"({"overall_score":88,"overall_grade":"B","categories":[)"
            R"({"category":"security","score":100,"grade":"A","checks":[{"id":"security.sip","category":"security","label":"Label","status":"pass","detail":"detail"}]},)"
            R"({"category":"updates","score":75,"grade":"B","checks":[{"id":"updates.os","category":"updates","label":"Label","status":"warn","detail":"detail"},)"
            R"({"id":"updates.brew","category":"updates","label":"Label","status":"pass","detail":"detail"}]}],)"
            R"("computed_at":"2025-03-04T09:07:00.250+00:00","device_id":null})");

  // A score that lacks a category says which, after the keys a whole score has.
  auto lacking = compute_score({check(C::Network, S::Pass, "network.dns")}, std::nullopt,
                               std::vector<C>{C::Updates, C::Network});
  EXPECT_TRUE(to_compact(ojson(lacking)).ends_with(R"("device_id":null,"missing_categories":["updates"]})"));
}

}  // namespace
}  // namespace tolk::health
