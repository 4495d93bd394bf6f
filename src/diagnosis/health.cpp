/*
 * Starts the given scanners, normally on separate threads, waits a bounded time for them, then
 * scores the rows they left in the journal and renders that score as JSON or a text report.
 * Scanners hand back no results: `tick` returns nothing, so data reaches the score only through
 * stored rows, and `score_stored` can score without a scan. `run_health_check` ties this together
 * by turning scan types that outlast the wait into categories `score_stored` must skip, then
 * giving the result to `store_score`. One process-wide mutex covers that whole sequence, while the
 * journal lock is taken here only after the wait.
 */
#include "diagnosis/health.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "diagnosis/cards.hpp"
#include "fleet/dashboard_config.hpp"

namespace tolk::diagnosis::health {

namespace h = tolk::health;
using namespace std::chrono_literals;

// Each failure line ends in a colon and a space because the error message is appended directly to
// it. The ages decide which stored rows still count: a backup row 30 hours old is past its 24
// hours, while a security row of that age is well within its 168.
const std::array<ScanTypeInfo, 5> kScanTypes{{
    {"security", Category::Security, 24h * 7, "security scan failed: "},
    {"updates", Category::Updates, 24h * 7, "update scan failed: "},
    {"backups", Category::Backups, 24h, "backup scan failed: "},
    {"performance", Category::Performance, 24h, "performance scan failed: "},
    {"network", Category::Network, 24h, "network scan failed: "},
}};

// Each name here must also be in `kScanTypes`: `score_stored` looks it up and uses the result
// without a null check.
const std::array<std::string_view, 5> kReadOrder{"security", "updates", "backups", "performance", "network"};

namespace {

// Exact match on the scan type, null for an unknown one. The pointer leads into the static table,
// so it stays good for as long as the program runs.
const ScanTypeInfo* info_of(std::string_view scan_type) {
  for (const auto& t : kScanTypes) {
    if (t.scan_type == scan_type) return &t;
  }
  return nullptr;
}

// One health check at a time: two at once would probe the same things twice and race to
// write the same rows.
std::mutex g_check_mu;

// No list means every category is enabled, while a list that is present but empty enables none.
// `enabled_categories_from_names` avoids the second case by returning no list when nothing is
// left.
bool enabled_has(const std::optional<std::vector<Category>>& enabled, Category c) {
  return !enabled || std::find(enabled->begin(), enabled->end(), c) != enabled->end();
}

// The scanners of one check, each on a thread of its own, waited for together.
class ScanRound {
 public:
  // The thread holds the connection itself: a scanner given up on may outlive the check.
  void start(const HealthScan& scan, std::shared_ptr<journal::SharedDb> db, std::chrono::seconds budget) {
    // The thread shares ownership of the state, not of this ScanRound, so a scanner that ends
    // after the round is destroyed still has a live mutex and set to sign off in.
    auto self = state_;
    {
      // Entered before the thread starts. If the thread did this itself, `wait` could find the set
      // empty and return before a scanner had begun.
      std::lock_guard l(self->mu);
      self->running.insert(scan.scan_type);
    }
    // Everything is captured by value, the scan included, because the caller's references may be
    // gone while a late scanner still runs.
    auto body = [self, scan, db, budget] {
      try {
        scan.tick(*db, budget);
      } catch (const std::exception& e) {
        report(scan.scan_type, top(e));
      } catch (...) {
        // Nothing thrown may leave the body: it would skip the erase below, and the scan would
        // stay listed as running until the wait ran out.
        report(scan.scan_type, "unknown error");
      }
      std::lock_guard l(self->mu);
      // Erasing by iterator removes one entry. Erasing by key would drop all equal ones, so with
      // two scans of the same type the first to end would also sign off the second.
      self->running.erase(self->running.find(scan.scan_type));
      self->cv.notify_all();
    };
    try {
      spawn_detached("tolk-health-scan", body);
    } catch (const std::system_error&) {
      body();  // no thread to be had: this one runs it
    }
  }

  // The scan types still running when `wait` has passed.
  std::vector<std::string> wait(std::chrono::milliseconds wait) {
    std::unique_lock l(state_->mu);
    // The predicate makes early or spurious wake-ups harmless: the wait ends when the set is empty
    // or the time is up. A scan that `start` had to run on the calling thread has already left the
    // set by now.
    state_->cv.wait_for(l, wait, [&] { return state_->running.empty(); });
    return {state_->running.begin(), state_->running.end()};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::multiset<std::string> running;
  };
  static std::string top(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->chain().front();
    return e.what();
  }
  static void report(const std::string& scan_type, const std::string& message) {
    // For an unknown type the fallback text is a temporary seen through a string_view. It lives
    // until the end of the full expression, by which time std::string has copied it.
    const ScanTypeInfo* info = info_of(scan_type);
    log_line("health", std::string(info ? info->failure_line : scan_type + " scan failed: ") + message);
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::optional<std::vector<Category>> enabled_categories_from_names(
    const std::optional<std::vector<std::string>>& names) {
  if (!names) return std::nullopt;
  std::vector<Category> out;
  for (const auto& n : *names) {
    // Duplicate names stay duplicated in the result, in the order given.
    if (auto c = h::category_from_string(n)) out.push_back(*c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<Category>> enabled_categories_from_config(const std::filesystem::path& data_dir) {
  auto link = fleet::DashboardConfig::load(data_dir);
  if (!link) return std::nullopt;
  return enabled_categories_from_names(link->enabled_categories);
}

std::vector<CheckResult> checks_from_scan_results(journal::Db& db, std::string_view scan_type, Category category,
                                                  SystemTime now) {
  const ScanTypeInfo* info = info_of(scan_type);
  std::vector<CheckResult> out;
  try {
    for (const auto& row :
         journal::query_scan_results(db, scan_type, std::nullopt, std::nullopt, std::nullopt, kRowsPerScanType)) {
      // An unknown scan type has no age to judge its rows by, so all of them are skipped and the
      // list comes back empty.
      if (!info || !row_is_current(row, now, info->max_age)) continue;
      // A row without a status text counts as Fail, not as a pass or a gap. Other absent columns
      // become empty strings.
      out.push_back({row.path.value_or(""), category, row.key.value_or(""),
                     row.value_text ? h::status_from_text(*row.value_text) : h::CheckStatus::Fail,
                     row.metadata.value_or("")});
    }
  } catch (const std::exception&) {
    // Drops checks gathered before the error, so a category is not scored from part of its rows.
    out.clear();
  }
  return out;
}

std::optional<HealthScore> score_stored(journal::Db& db, const std::optional<std::vector<Category>>& enabled,
                                        SystemTime now, const std::vector<Category>& left_out) {
  std::vector<CheckResult> checks;
  for (auto scan_type : kReadOrder) {
    const ScanTypeInfo* info = info_of(scan_type);
    if (!enabled_has(enabled, info->category)) continue;
    if (std::find(left_out.begin(), left_out.end(), info->category) != left_out.end()) continue;
    auto some = checks_from_scan_results(db, scan_type, info->category, now);
    checks.insert(checks.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  // Tested before scoring, so that having nothing to judge gives no score instead of a number.
  if (checks.empty()) return std::nullopt;
  return h::compute_score(std::move(checks), std::nullopt, enabled);
}

std::string categories_text(const HealthScore& score) {
  try {
    return to_compact(h::categories_json(score.categories));
  } catch (const std::exception&) {
    // A serialisation failure yields empty text instead of an exception, so `store_score` can
    // still go on to write the row.
    return "";
  }
}

void store_score(journal::Db& db, const HealthScore& score, bool only_if_changed) {
  if (!score.complete()) return;
  const std::string categories = categories_text(score);
  if (only_if_changed) {
    // Only the newest row is compared, so a return to an earlier score is recorded: 80, 75, 80
    // gives three rows.
    auto newest = journal::list_health_scores(db, 1);
    if (!newest.empty() && newest[0].score == score.overall_score &&
        newest[0].grade == std::string(1, score.overall_grade) && newest[0].categories == categories)
      return;
  }
  db.prepare(
        "INSERT INTO health_scores (id, score, grade, categories, computed_at, device_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, uuid_v4())
      .bind(2, static_cast<std::int64_t>(score.overall_score))
      .bind(3, std::string(1, score.overall_grade))
      .bind(4, categories)
      .bind(5, score.computed_at)
      .bind(6, score.device_id)
      .run();
  // Runs after the insert so that the new row is counted: with 365 rows stored, the insert makes
  // 366 and the one with the oldest `computed_at` goes.
  db.prepare(
        "DELETE FROM health_scores WHERE id NOT IN "
        "(SELECT id FROM health_scores ORDER BY computed_at DESC LIMIT ?1)")
      .bind(1, kHistoryKeep)
      .run();
}

std::string history_json(journal::Db& db, std::uint64_t limit) {
  // The cap is applied while the value is still unsigned. Casting first could turn a huge limit
  // negative, and the minimum would then keep it. A limit of 500 becomes 365.
  const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, kHistoryKeep));
  ojson list = ojson::array();
  for (const auto& row : journal::list_health_scores(db, capped)) list.push_back(row);
  return to_compact(list);
}

std::optional<HealthScore> run_health_check(const std::shared_ptr<journal::SharedDb>& db,
                                            const std::vector<HealthScan>& scans,
                                            const std::optional<std::vector<Category>>& enabled,
                                            const HealthCheckLimits& limits) {
  std::lock_guard one_at_a_time(g_check_mu);
  ScanRound round;
  for (const auto& scan : scans) {
    const ScanTypeInfo* info = info_of(scan.scan_type);
    // A scan of a type missing from the table is run whatever is enabled, since it has no category
    // to test.
    if (info && !enabled_has(enabled, info->category)) continue;
    round.start(scan, db, limits.budget);
  }
  // Rows an overrunning scanner wrote on an earlier day would stand in for a check it has not
  // finished: its category is left out and named missing instead.
  std::vector<Category> left_out;
  for (const auto& scan_type : round.wait(limits.wait)) {
    log_line("health", "the " + scan_type + " scan is still running; scoring without it");
    // An overrunning scan of unknown type is logged but leaves no category out.
    if (const ScanTypeInfo* info = info_of(scan_type)) left_out.push_back(info->category);
  }

  auto conn = db->lock();
  // The time is read after the wait. Taken at the start, it would lie before the stamps of rows
  // written during this check, and those would be dropped as coming from the future.
  auto score = score_stored(*conn, enabled, clock().now(), left_out);
  if (!score) return std::nullopt;
  try {
    store_score(*conn, *score, false);
  } catch (const std::exception&) {
    // The score stands whether or not the history took it.
  }
  return score;
}

std::string missing_names(const HealthScore& score) {
  std::string names;
  for (Category c : score.missing_categories)
    names += std::string(names.empty() ? "" : ", ") + std::string(h::to_string(c));
  return names;
}

std::string score_json(const std::optional<HealthScore>& score) {
  if (!score) return "null";
  return to_compact(ojson(*score));
}

std::string redact_home(std::string text, const std::string& home) {
  // Trailing slashes go first, so "/home/al/" and "/home/al" redact alike.
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A base of "/" would match every separator, and an empty one would match without moving
  // forward, so the loop below would not end.
  if (base.empty() || base == "/") return text;
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(base, from);
    if (at == std::string::npos) break;
    std::size_t end = at + base.size();
    // "/home/al" is not the start of "/home/alice".
    if (end < text.size() && text[end] != '/') {
      // Copies the rejected match and searches on after it. With base "/home/al", the text
      // "/home/alice /home/al/x" keeps its first 8 characters here; the next match, at 12, is
      // followed by a slash, and the result is "/home/alice ~/x".
      out.append(text, from, end - from);
      from = end;
      continue;
    }
    out.append(text, from, at - from);
    out += '~';
    from = end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Works on its own copy, so the caller's score keeps the full paths. Only the check texts are
// rewritten.
HealthScore without_home(HealthScore score, const std::string& home) {
  for (auto& category : score.categories) {
    for (auto& check : category.checks) {
      check.id = redact_home(std::move(check.id), home);
      check.label = redact_home(std::move(check.label), home);
      check.detail = redact_home(std::move(check.detail), home);
    }
  }
  return score;
}

namespace {

// Needed because the box-drawing characters take several bytes each in UTF-8, and the fill
// constructor of std::string repeats a single char.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const char* display_name(Category c) {
  switch (c) {
    case Category::Security: return "Security";
    case Category::Updates: return "Updates";
    case Category::Performance: return "Performance";
    case Category::Backups: return "Backups";
    case Category::Network: return "Network";
  }
  return "";
}

const char* mark(h::CheckStatus s) {
  switch (s) {
    case h::CheckStatus::Pass: return "\u2713";
    case h::CheckStatus::Warn: return "\u26A0";
    case h::CheckStatus::Fail: return "\u2717";
  }
  // A value outside the enum is shown as a failure, not as a pass.
  return "\u2717";
}

}  // namespace

std::string render_report(const HealthScore& score, const std::string& host, SystemTime generated_at) {
  const std::string rule = repeat("\u2500", 44);
  const std::string dash = " \u2014 ";
  std::string r;
  r += "\u2554" + repeat("\u2550", 42) + "\u2557\n";
  // The padding is counted by hand to fill the 42 columns between the borders: 9 + 18 for the
  // title + 15. With the two border characters the box is 44 wide, the length of `rule`. Changing
  // the title means changing the padding.
  r += "\u2551" + std::string(9, ' ') + "TOLK HEALTH REPORT" + std::string(15, ' ') + "\u2551\n";
  r += "\u255A" + repeat("\u2550", 42) + "\u255D\n";
  r += "\n";
  r += "Device:     " + host + "\n";
  r += "OS:         macOS\n";
  r += "Generated:  " + format_utc(generated_at, "%Y-%m-%d %H:%M UTC") + "\n";
  r += "\n";
  r += "Overall Score: " + std::to_string(score.overall_score) + " (" + std::string(1, score.overall_grade) + ")\n";
  if (!score.complete()) {
    std::string names;
    // Uses the capitalised display names to match the headings below, unlike `missing_names`.
    for (Category c : score.missing_categories) names += std::string(names.empty() ? "" : ", ") + display_name(c);
    r += "Not checked:  " + names + "\n";
  }
  r += rule + "\n";
  for (const auto& category : score.categories) {
    r += "\n";
    r += std::string("\u25B8 ") + display_name(category.category) + dash + std::to_string(category.score) + " (" +
         std::string(1, category.grade) + ")\n";
    for (const auto& check : category.checks)
      r += std::string("  ") + mark(check.status) + " " + check.label + dash + check.detail + "\n";
  }
  r += "\n";
  r += rule + "\n";
  r += "Generated by Tolk (https://tolkhq.app)\n";
  r += "Health data collected locally on this device.\n";
  return r;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 2] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the text is
  // terminated even if a long name is cut without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "Unknown";
  std::string name(buf);
  if (name.empty() || !is_valid_utf8(name)) return "Unknown";
  return name;
}

}  // namespace tolk::diagnosis::health
