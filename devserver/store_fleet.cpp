// The stand-in fleet dashboard's tables. Every value goes in as a bound parameter.
#include "core/ids.hpp"
#include "core/time.hpp"
#include "devserver/store.hpp"

namespace tolk::devserver {

namespace {

// NULL in the three fleet settings means "not set". Actions carry two keys: id is the random one
// given to callers, while seq grows with each insert and gives the newest-first order. Removed
// computers keep their row with a flag, and score_after stays NULL until a score is reported.
constexpr const char* kFleetSchema = R"sql(
CREATE TABLE IF NOT EXISTS fleets (
  name TEXT PRIMARY KEY,
  enabled_categories TEXT,
  policy TEXT,
  playbooks TEXT
);
CREATE TABLE IF NOT EXISTS fleet_enrollments (
  token_sha256 TEXT PRIMARY KEY,
  fleet_name TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS fleet_devices (
  device_id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL UNIQUE,
  device_name TEXT NOT NULL,
  device_os TEXT NOT NULL,
  fleet_name TEXT NOT NULL,
  removed INTEGER NOT NULL DEFAULT 0,
  enrolled_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS fleet_checkins (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  health_score INTEGER NOT NULL,
  health_grade TEXT NOT NULL,
  categories TEXT NOT NULL,
  received_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS fleet_actions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL,
  check_id TEXT NOT NULL,
  check_label TEXT NOT NULL,
  action_hint TEXT NOT NULL,
  action_type TEXT NOT NULL,
  playbook_slug TEXT,
  playbook_content TEXT,
  issue_id TEXT,
  created_at TEXT NOT NULL,
  status TEXT NOT NULL,
  score_after INTEGER
);
CREATE TABLE IF NOT EXISTS fleet_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL,
  received_at_ms INTEGER NOT NULL
);
)sql";

// An absent value becomes SQL NULL, which keeps "not set" apart from a value that is present but
// empty, such as [].
std::optional<std::string> json_text(const std::optional<json>& v) {
  return v ? std::optional<std::string>(to_compact(*v)) : std::nullopt;
}

// The reverse of json_text: NULL gives none, and other text is parsed.
std::optional<json> json_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_lenient(*text);
}

// device_row reads these by position, so the order here and the indexes there must change
// together.
constexpr const char* kDeviceColumns = "device_id, device_name, device_os, fleet_name, removed, enrolled_at_ms";

// The statement must already stand on a row, so callers step first.
FleetDevice device_row(const journal::Stmt& st) {
  return {st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4) != 0, st.int64(5)};
}

}  // namespace

// Takes no lock, as it runs from the constructor.
void Store::create_fleet_tables() { db_.exec(kFleetSchema); }

// REPLACE swaps the whole row, so a setting left empty in the record clears the stored one. To
// change one setting, read the fleet first and write the full record back.
void Store::put_fleet(const FleetRecord& f) {
  std::optional<json> categories;
  // An empty list is stored as [], not NULL, so "no categories enabled" survives the round trip
  // apart from "not set".
  if (f.enabled_categories) categories = json(*f.enabled_categories);
  std::lock_guard l(mu_);
  db_.prepare("INSERT OR REPLACE INTO fleets (name, enabled_categories, policy, playbooks) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, f.name)
      .bind(2, json_text(categories))
      .bind(3, json_text(f.policy))
      .bind(4, json_text(f.playbooks))
      .run();
}

std::optional<FleetRecord> Store::fleet(const std::string& name) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT enabled_categories, policy, playbooks FROM fleets WHERE name = ?1");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  FleetRecord f{name, std::nullopt, json_of(st.opt_text(1)), json_of(st.opt_text(2))};
  // The record starts with no categories, and they are filled in only when the stored JSON is an
  // array.
  if (auto c = json_of(st.opt_text(0)); c && c->is_array()) f.enabled_categories = c->get<std::vector<std::string>>();
  return f;
}

std::string Store::create_enrollment(const std::string& fleet_name) {
  // Both calls lock the mutex themselves, so they must come before the guard below, or the thread
  // would block on itself. The check also protects an existing fleet, whose settings put_fleet
  // would overwrite with empty ones.
  if (!fleet(fleet_name)) put_fleet({fleet_name, std::nullopt, std::nullopt, std::nullopt});
  std::string token = new_token();
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO fleet_enrollments (token_sha256, fleet_name, created_at_ms) VALUES (?1, ?2, ?3)")
      .bind(1, sha256_hex(token))
      .bind(2, fleet_name)
      .bind(3, now_ms())
      .run();
  return token;
}

// The lookup leaves the row in place, so the same token keeps resolving to its fleet on later
// calls.
std::optional<std::string> Store::enrollment_fleet(const std::string& token) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT fleet_name FROM fleet_enrollments WHERE token_sha256 = ?1");
  st.bind(1, sha256_hex(token));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Each call makes a new id, so a computer that enrols twice appears as two devices with separate
// tokens. The fleet name is stored as given, without checking that such a fleet exists.
std::pair<FleetDevice, std::string> Store::enroll_fleet_device(const std::string& fleet_name,
                                                               const std::string& device_name,
                                                               const std::string& device_os) {
  FleetDevice d{uuid_v4(), device_name, device_os, fleet_name, false, now_ms()};
  std::string token = new_token();
  std::lock_guard l(mu_);
  db_.prepare(
         "INSERT INTO fleet_devices (device_id, token_sha256, device_name, device_os, fleet_name, removed, "
         "enrolled_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6)")
      .bind(1, d.device_id)
      .bind(2, sha256_hex(token))
      .bind(3, d.device_name)
      .bind(4, d.device_os)
      .bind(5, d.fleet_name)
      .bind(6, d.enrolled_at_ms)
      .run();
  return {d, token};
}

// Filtering on the removed flag makes a token stop working as soon as its computer is removed.
std::optional<FleetDevice> Store::fleet_device_by_token(const std::string& token) {
  std::lock_guard l(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kDeviceColumns +
                        " FROM fleet_devices WHERE token_sha256 = ?1 AND removed = 0");
  st.bind(1, sha256_hex(token));
  if (!st.step()) return std::nullopt;
  return device_row(st);
}

// Marks the row instead of deleting it. The removed = 0 condition makes a second removal, like an
// unknown id, return false.
bool Store::remove_fleet_device(const std::string& device_id) {
  std::lock_guard l(mu_);
  db_.prepare("UPDATE fleet_devices SET removed = 1 WHERE device_id = ?1 AND removed = 0").bind(1, device_id).run();
  return db_.changes() > 0;
}

// Removed computers are listed too, so callers must look at the flag.
std::vector<FleetDevice> Store::fleet_devices() {
  std::lock_guard l(mu_);
  auto st = db_.prepare(std::string("SELECT ") + kDeviceColumns + " FROM fleet_devices ORDER BY enrolled_at_ms DESC");
  std::vector<FleetDevice> out;
  while (st.step()) out.push_back(device_row(st));
  return out;
}

// The store's clock gives the time of receipt; received_at_ms in the argument is ignored.
void Store::record_checkin(const FleetCheckin& c) {
  std::lock_guard l(mu_);
  db_.prepare(
         "INSERT INTO fleet_checkins (device_id, health_score, health_grade, categories, received_at_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, c.device_id)
      .bind(2, c.health_score)
      .bind(3, c.health_grade)
      .bind(4, c.categories)
      .bind(5, now_ms())
      .run();
}

// Ordered by id, so check-ins from the same millisecond still come out newest first.
std::vector<FleetCheckin> Store::fleet_checkins() {
  std::lock_guard l(mu_);
  auto st = db_.prepare(
      "SELECT device_id, health_score, health_grade, categories, received_at_ms FROM fleet_checkins ORDER BY id DESC");
  std::vector<FleetCheckin> out;
  while (st.step()) out.push_back({st.text(0), st.int64(1), st.text(2), st.text(3), st.int64(4)});
  return out;
}

// Works on its own copy of the action. The id is always new and the status always starts as
// pending, whatever the caller put there, and score_after is not written. Only created_at is kept
// when given.
std::string Store::queue_fleet_action(FleetActionRecord a) {
  a.id = uuid_v4();
  if (a.created_at.empty()) a.created_at = rfc3339(clock().now());
  std::lock_guard l(mu_);
  db_.prepare(
         "INSERT INTO fleet_actions (id, device_id, check_id, check_label, action_hint, action_type, playbook_slug, "
         "playbook_content, issue_id, created_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending')")
      .bind(1, a.id)
      .bind(2, a.device_id)
      .bind(3, a.check_id)
      .bind(4, a.check_label)
      .bind(5, a.action_hint)
      .bind(6, a.action_type)
      .bind(7, a.playbook_slug)
      .bind(8, a.playbook_content)
      .bind(9, a.issue_id)
      .bind(10, a.created_at)
      .run();
  return a.id;
}

// Each filter switches itself off inside the SQL: a NULL device id matches every device, and
// pending_only bound as 0 accepts every status. With no device and false, the whole table comes
// back.
std::vector<FleetActionRecord> Store::fleet_actions(const std::optional<std::string>& device_id, bool pending_only) {
  std::lock_guard l(mu_);
  auto st = db_.prepare(
      "SELECT id, device_id, check_id, check_label, action_hint, action_type, playbook_slug, playbook_content, "
      "issue_id, created_at, status, score_after FROM fleet_actions WHERE (?1 IS NULL OR device_id = ?1) AND "
      "(?2 = 0 OR status = 'pending') ORDER BY seq DESC");
  st.bind(1, device_id).bind(2, pending_only);
  std::vector<FleetActionRecord> out;
  // The fields are filled by position, so the SELECT list must keep the order of
  // FleetActionRecord's members.
  while (st.step())
    out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.opt_text(6),
                   st.opt_text(7), st.opt_text(8), st.text(9), st.text(10), st.opt_int64(11)});
  return out;
}

// Matching on both ids keeps one device from changing another's action. The status text is not
// checked here, and anything other than "pending" takes the action off the pending list. SQLite
// counts matched rows, so setting the same status again still returns true.
bool Store::set_fleet_action_status(const std::string& device_id, const std::string& action_id,
                                    const std::string& status) {
  std::lock_guard l(mu_);
  db_.prepare("UPDATE fleet_actions SET status = ?3 WHERE id = ?1 AND device_id = ?2")
      .bind(1, action_id)
      .bind(2, device_id)
      .bind(3, status)
      .run();
  return db_.changes() > 0;
}

// Writes the score alone, so it neither needs nor causes a change of status.
bool Store::set_fleet_action_score(const std::string& device_id, const std::string& action_id, std::int64_t score) {
  std::lock_guard l(mu_);
  db_.prepare("UPDATE fleet_actions SET score_after = ?3 WHERE id = ?1 AND device_id = ?2")
      .bind(1, action_id)
      .bind(2, device_id)
      .bind(3, score)
      .run();
  return db_.changes() > 0;
}

// The body is stored as text without being parsed, so a malformed report is kept too.
void Store::record_fleet_report(const FleetReport& r) {
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO fleet_reports (device_id, kind, body, received_at_ms) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, r.device_id)
      .bind(2, r.kind)
      .bind(3, r.body)
      .bind(4, now_ms())
      .run();
}

// Returns the reports of all devices and both kinds together; callers pick out what they need.
std::vector<FleetReport> Store::fleet_reports() {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT device_id, kind, body, received_at_ms FROM fleet_reports ORDER BY id DESC");
  std::vector<FleetReport> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.int64(3)});
  return out;
}

}  // namespace tolk::devserver
