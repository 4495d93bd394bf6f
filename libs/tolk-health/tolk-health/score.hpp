#pragma once
// The score of a health check: each category's checks averaged (100 a pass, 50 a warning,
// 0 a failure), the categories weighted into one overall score, and letter grades for both.
// Only categories that have checks take part, so a Mac is never marked down for what was not
// checked; with no category at all the overall is 0, "F" (callers that must not report such
// a score check for checks first). A category that was to be graded and has no checks is
// named as missing: such a score is not the whole picture, and its overall may read better
// than the Mac is.
//
// Worked example: security pass, pass, warn is 250 / 3 = 83 ("B"); updates fail, pass is 50
// ("D"); overall (30 * 83 + 25 * 50) / 55 = 68 ("C"). All divisions drop the remainder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "tolk-health/checks.hpp"

namespace tolk::health {

struct CheckResult {
  std::string id;  // "security.firewall"
  Category category = Category::Security;
  std::string label;
  CheckStatus status = CheckStatus::Fail;
  std::string detail;
  bool operator==(const CheckResult&) const = default;
};

struct CategoryScore {
  Category category = Category::Security;
  std::uint8_t score = 0;  // 0 to 100
  char grade = 'F';
  std::vector<CheckResult> checks;
  bool operator==(const CategoryScore&) const = default;
};

struct HealthScore {
  std::uint8_t overall_score = 0;
  char overall_grade = 'F';
  std::vector<CategoryScore> categories;  // index order, none without checks
  std::string computed_at;                // RFC 3339, "+00:00"
  std::optional<std::string> device_id;
  // The enabled categories (all five without a list) that have no checks, in index order.
  std::vector<Category> missing_categories;
  bool complete() const { return missing_categories.empty(); }
};

// 90 "A", 75 "B", 60 "C", 45 "D", below that "F"; a score above 100 counts as 100.
char grade_for(unsigned score);

// Keeps only checks of the enabled categories (all of them when none is given), then scores
// them. Pure apart from reading the program's clock.
HealthScore compute_score(std::vector<CheckResult> checks, std::optional<std::string> device_id,
                          const std::optional<std::vector<Category>>& enabled);

// The JSON forms, keys in declaration order; a grade is a one-letter string. A score's
// "missing_categories" (category names) is written only when some are missing, so a complete
// score reads exactly as before.
void to_json(ojson& j, const CheckResult& c);
void to_json(ojson& j, const CategoryScore& c);
void to_json(ojson& j, const HealthScore& s);
ojson categories_json(const std::vector<CategoryScore>& categories);

}  // namespace tolk::health
