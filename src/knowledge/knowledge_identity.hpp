#pragma once
// How notes are named by date: the local date that names journal notes, and the removal of a
// leading date from a name, so that one topic keeps one file whatever date the model adds.
#include <string>
#include <string_view>

namespace tolk::knowledge {

// Today's local date, "%Y-%m-%d", from the process clock.
std::string today_local();

// A suffix of `text` without a leading "YYYY-MM-" (year 2000-2199, month 01-12) and, when one
// follows, "DD-" (day 01-31). A bare date "YYYY-MM-DD" and a text that is only the year and
// month stay whole. Works on bytes; never fails.
//   "2025-03-07-printer-reset" -> "printer-reset", "2025-03-printer" -> "printer",
//   "2025-03-32-x" -> "32-x", "2025-03-07-" -> "07-", "1999-03-07-x" unchanged.
std::string_view strip_date_prefix(std::string_view text);

}  // namespace tolk::knowledge
