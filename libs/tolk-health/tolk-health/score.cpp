/*
 * Turns a flat list of check results into a graded health score and writes it as JSON.
 * compute_score filters the checks, groups them by category in index order, averages each group
 * and combines the averages by weight; grade_for puts letters on both levels. The text conversions
 * supply the names used in the JSON, and the to_json overloads build on one another, from a single
 * check up to the whole score.
 */
#include "tolk-health/score.hpp"

#include <algorithm>

namespace tolk::health {

std::string_view to_string(Category c) {
  switch (c) {
    case Category::Security: return "security";
    case Category::Updates: return "updates";
    case Category::Performance: return "performance";
    case Category::Backups: return "backups";
    case Category::Network: return "network";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stray integer.
  return "";
}

// Compares against to_string, so the names are spelled in one place; an empty name matches none.
std::optional<Category> category_from_string(std::string_view name) {
  for (Category c : kCategories) {
    if (to_string(c) == name) return c;
  }
  return std::nullopt;
}

std::string_view to_string(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass: return "pass";
    case CheckStatus::Warn: return "warn";
    case CheckStatus::Fail: return "fail";
  }
  return "fail";
}

CheckStatus status_from_text(std::string_view text) {
  if (text == "pass") return CheckStatus::Pass;
  if (text == "warn") return CheckStatus::Warn;
  return CheckStatus::Fail;
}

char grade_for(unsigned score) {
  score = std::min(score, 100u);
  if (score >= 90) return 'A';
  if (score >= 75) return 'B';
  if (score >= 60) return 'C';
  if (score >= 45) return 'D';
  return 'F';
}

// An absent list enables every category, while a list that is present but empty removes every
// check and yields 0, "F", with nothing reported missing.
HealthScore compute_score(std::vector<CheckResult> checks, std::optional<std::string> device_id,
                          const std::optional<std::vector<Category>>& enabled) {
  if (enabled) {
    std::erase_if(checks, [&](const CheckResult& c) {
      return std::find(enabled->begin(), enabled->end(), c.category) == enabled->end();
    });
  }
  HealthScore out;
  unsigned weighted = 0;
  unsigned weights = 0;
  for (Category category : kCategories) {
    CategoryScore cs;
    cs.category = category;
    unsigned sum = 0;
    for (const auto& c : checks) {
      if (c.category != category) continue;
      sum += points(c.status);
      cs.checks.push_back(c);
    }
    if (cs.checks.empty()) {
      // A category that was switched off is skipped silently; only an enabled one counts as
      // missing.
      if (!enabled || std::find(enabled->begin(), enabled->end(), category) != enabled->end())
        out.missing_categories.push_back(category);
      continue;
    }
    // The division is safe from zero because empty categories have already been skipped.
    const unsigned score = std::min(sum / static_cast<unsigned>(cs.checks.size()), 100u);
    cs.score = static_cast<std::uint8_t>(score);
    cs.grade = grade_for(score);
    weighted += weight(category) * score;
    // Only scored categories add their weight. With just backups at 100 and network at 50, the
    // overall is (15 * 100 + 10 * 50) / 25 = 80, a "B".
    weights += weight(category);
    out.categories.push_back(std::move(cs));
  }
  const unsigned overall = weights == 0 ? 0 : std::min(weighted / weights, 100u);
  out.overall_score = static_cast<std::uint8_t>(overall);
  out.overall_grade = grade_for(overall);
  out.computed_at = rfc3339(clock().now());
  out.device_id = std::move(device_id);
  return out;
}

void to_json(ojson& j, const CheckResult& c) {
  j = ojson::object();
  j["id"] = c.id;
  j["category"] = std::string(to_string(c.category));
  j["label"] = c.label;
  j["status"] = std::string(to_string(c.status));
  j["detail"] = c.detail;
}

void to_json(ojson& j, const CategoryScore& c) {
  j = ojson::object();
  j["category"] = std::string(to_string(c.category));
  j["score"] = c.score;
  // Wrapped in a string because a bare char would be written as a number.
  j["grade"] = std::string(1, c.grade);
  j["checks"] = c.checks;
}

ojson categories_json(const std::vector<CategoryScore>& categories) {
  ojson list = ojson::array();
  for (const auto& c : categories) list.push_back(c);
  return list;
}

void to_json(ojson& j, const HealthScore& s) {
  j = ojson::object();
  j["overall_score"] = s.overall_score;
  j["overall_grade"] = std::string(1, s.overall_grade);
  j["categories"] = categories_json(s.categories);
  j["computed_at"] = s.computed_at;
  // Written as null when there is no id, so the key is present either way.
  j["device_id"] = s.device_id ? ojson(*s.device_id) : ojson(nullptr);
  if (!s.missing_categories.empty()) {
    ojson names = ojson::array();
    for (Category c : s.missing_categories) names.push_back(std::string(to_string(c)));
    j["missing_categories"] = std::move(names);
  }
}

}  // namespace tolk::health
