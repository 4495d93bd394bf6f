/*
 * Formats today's local date and cuts a leading date off a name, testing year, month and day by
 * range alone, without a calendar, so "2025-02-31-x" still gives "x".
 */
#include "knowledge/knowledge_identity.hpp"

#include "core/time.hpp"

namespace tolk::knowledge {

namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "YYYY-MM-" with a year 2000-2199 and a month 01-12.
bool year_month_prefix(std::string_view t) {
  if (t.size() < 8 || t[4] != '-' || t[7] != '-') return false;
  std::string_view year = t.substr(0, 4), month = t.substr(5, 2);
  if (!digits(year) || !digits(month)) return false;
  int y = number(year), m = number(month);
  return y >= 2000 && y <= 2199 && m >= 1 && m <= 12;
}

}  // namespace

std::string today_local() { return format_local(clock().now(), "%Y-%m-%d"); }

std::string_view strip_date_prefix(std::string_view text) {
  if (!year_month_prefix(text) || text.size() == 8) return text;
  std::string_view rest = text.substr(8);
  // Too short for a day, its dash and a name. "2025-03-07" is a bare date and stays whole, while
  // "2025-03-ab" gives "ab".
  if (rest.size() <= 3) {
    if (text.size() == 10 && digits(rest) && rest.size() == 2) return text;
    return rest;
  }
  // At least four bytes remain here, so index 2 is in range and dropping three leaves some text.
  if (rest[2] == '-' && digits(rest.substr(0, 2))) {
    int day = number(rest.substr(0, 2));
    if (day >= 1 && day <= 31) return rest.substr(3);
  }
  return rest;
}

}  // namespace tolk::knowledge
