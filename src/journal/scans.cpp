/*
 * Stores scan findings and reads them back, along with scan jobs and health scores, through
 * prepared statements on the caller's Db. Writes go row by row as a delete followed by an insert.
 * Reads build a SELECT, bind its parameters, and step through the rows, copying columns into plain
 * records by position, so each column list and its reading code must change together. Optional
 * fields carry SQL NULL through to the records, and the JSON converters turn them into null.
 */
#include "journal/scans.hpp"

#include "core/time.hpp"

namespace tolk::journal {

namespace {

// Both branches must be ojson for the conditional to compile; a bare nullptr would not share a
// type with the value.
template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// A macro rather than a constant, so that callers can append their WHERE or ORDER BY by joining
// adjacent string literals. The column order here fixes the indices in map_scan_job.
#define TOLK_SCAN_JOB_SELECT                                                                  \
  "SELECT id, scan_type, status, progress_pct, progress_detail, budget_secs, started_at, " \
  "updated_at, completed_at, config\n         FROM scan_jobs"

ScanJobRecord map_scan_job(const Stmt& st) {
  ScanJobRecord r;
  r.id = st.text(0);
  r.scan_type = st.text(1);
  r.status = st.text(2);
  r.progress_pct = st.int32(3);
  r.progress_detail = st.opt_text(4);
  r.budget_secs = st.opt_int32(5);
  r.started_at = st.opt_text(6);
  r.updated_at = st.opt_text(7);
  r.completed_at = st.opt_text(8);
  r.config = st.opt_text(9);
  return r;
}

ScanResult map_scan_result(const Stmt& st) {
  ScanResult r;
  r.id = st.int64(0);
  r.scan_type = st.text(1);
  r.category = st.opt_text(2);
  r.path = st.opt_text(3);
  r.key = st.opt_text(4);
  r.value_num = st.opt_real(5);
  r.value_text = st.opt_text(6);
  r.metadata = st.opt_text(7);
  r.long_unopened = st.int32(8) != 0;
  r.scanned_at = st.text(9);
  r.generation = st.int64(10);
  return r;
}

}  // namespace

// "\" escapes the LIKE wildcards, so a prefix matches only itself.
std::string like_prefix(std::string_view prefix) {
  std::string out;
  // Room for the closing "%" and one escape; further escapes just let the string grow.
  out.reserve(prefix.size() + 2);
  for (char c : prefix) {
    // For example, "/a_b" becomes "/a\_b%", so "/axb" does not match. An empty prefix gives "%".
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

void to_json(ojson& j, const ScanJobRecord& r) {
  j = ojson::object();
  j["id"] = r.id;
  j["scan_type"] = r.scan_type;
  j["status"] = r.status;
  j["progress_pct"] = r.progress_pct;
  j["progress_detail"] = or_null(r.progress_detail);
  j["budget_secs"] = or_null(r.budget_secs);
  j["started_at"] = or_null(r.started_at);
  j["updated_at"] = or_null(r.updated_at);
  j["completed_at"] = or_null(r.completed_at);
  j["config"] = or_null(r.config);
}

void to_json(ojson& j, const HealthScoreRecord& r) {
  j = ojson::object();
  j["id"] = r.id;
  j["score"] = r.score;
  // Still a string holding JSON text, so a reader of the output has to parse it a second time.
  j["grade"] = r.grade;
  j["categories"] = r.categories;
  j["computed_at"] = r.computed_at;
  j["device_id"] = or_null(r.device_id);
}

// Paths absent from `rows` keep their earlier findings, and an empty `rows` changes nothing. If a
// path occurs twice in one call, the later row wins, since its delete removes the earlier one. No
// transaction is opened here; a caller that needs all rows or none must hold one.
void upsert_scan_results(Db& db, std::string_view scan_type, const std::vector<ScanRow>& rows) {
  std::string now = rfc3339(clock().now());
  Stmt del = db.prepare("DELETE FROM system_scan_results WHERE scan_type = ?1 AND path = ?2");
  Stmt ins = db.prepare(
      "INSERT OR REPLACE INTO system_scan_results (scan_type, category, path, key, value_num, "
      "value_text, metadata, stale, scanned_at, generation)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  for (const auto& row : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
    // statements are reset on each pass.
    del.reset();
    del.bind(1, scan_type).bind(2, row.path).run();
    ins.reset();
    ins.bind(1, scan_type)
        .bind(2, row.category)
        .bind(3, row.path)
        .bind(4, row.key)
        .bind(5, row.value_num)
        .bind(6, row.value_text)
        .bind(7, row.metadata)
        .bind(8, row.long_unopened)
        .bind(9, now)
        .bind(10, row.generation)
        .run();
  }
}

std::vector<ScanResult> query_scan_results(Db& db, std::string_view scan_type,
                                           const std::optional<std::string>& category,
                                           std::optional<double> min_value,
                                           const std::optional<std::string>& path_prefix,
                                           std::uint64_t limit) {
  std::string sql =
      "SELECT id, scan_type, category, path, key, value_num, value_text, metadata, stale, "
      "scanned_at, generation\n         FROM system_scan_results WHERE scan_type = ?1";
  // Parameter numbers are handed out only to the filters present, in the order their clauses are
  // added. With no category, a minimum and a prefix, the minimum is ?2 and the prefix ?3. An index
  // of 0 means unused and is never bound.
  int next = 2;
  const int category_index = category ? next++ : 0;
  if (category) sql += " AND category = ?" + std::to_string(category_index);
  const int min_index = min_value ? next++ : 0;
  // A row whose value_num is NULL fails this comparison, so setting a minimum also drops findings
  // without a number.
  if (min_value) sql += " AND value_num >= ?" + std::to_string(min_index);
  const int prefix_index = path_prefix ? next++ : 0;
  if (path_prefix) sql += " AND path LIKE ?" + std::to_string(prefix_index) + " ESCAPE '\\'";
  // Without a minimum, NULL values sort last under DESC. The limit is formatted from an unsigned
  // integer, so it adds only digits to the SQL; 0 returns no rows.
  sql += " ORDER BY value_num DESC LIMIT " + std::to_string(limit);

  Stmt st = db.prepare(sql);
  st.bind(1, scan_type);
  if (category) st.bind(category_index, *category);
  if (min_value) st.bind(min_index, *min_value);
  if (path_prefix) st.bind(prefix_index, like_prefix(*path_prefix));
  std::vector<ScanResult> out;
  while (st.step()) out.push_back(map_scan_result(st));
  return out;
}

// A job with no updated_at is ranked by its started_at, and one with neither comes last. Gives
// nullopt when the type has no job.
std::optional<ScanJobRecord> get_latest_scan_job(Db& db, std::string_view scan_type) {
  Stmt st = db.prepare(TOLK_SCAN_JOB_SELECT
                       " WHERE scan_type = ?1\n"
                       "         ORDER BY COALESCE(updated_at, started_at) DESC LIMIT 1");
  st.bind(1, scan_type);
  if (!st.step()) return std::nullopt;
  return map_scan_job(st);
}

std::vector<ScanJobRecord> list_scan_jobs(Db& db) {
  Stmt st = db.prepare(TOLK_SCAN_JOB_SELECT " ORDER BY COALESCE(updated_at, started_at) DESC");
  std::vector<ScanJobRecord> out;
  while (st.step()) out.push_back(map_scan_job(st));
  return out;
}

std::vector<HealthScoreRecord> list_health_scores(Db& db, std::int64_t limit) {
  Stmt st = db.prepare(
      "SELECT id, score, grade, categories, computed_at, device_id\n"
      "         FROM health_scores ORDER BY computed_at DESC LIMIT ?1");
  st.bind(1, limit);
  std::vector<HealthScoreRecord> out;
  while (st.step()) {
    HealthScoreRecord r;
    r.id = st.text(0);
    r.score = st.int32(1);
    r.grade = st.text(2);
    r.categories = st.text(3);
    r.computed_at = st.text(4);
    r.device_id = st.opt_text(5);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tolk::journal
