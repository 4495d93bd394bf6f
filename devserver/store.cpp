/*
 * Turns each call into one or two SQL statements on a single shared SQLite connection, after the
 * constructor has created the tables. Tokens are made here, handed back in plain form once, and
 * from then on written and looked up by their SHA-256. Each method takes the one mutex for its
 * whole database work, so a check and its write, or a write and its change count, cannot be split
 * by another thread. That mutex is not recursive, so no method may call another locking one while
 * it holds it. Revoked sessions and deleted notes stay as marked rows, which the queries filter
 * out.
 */
#include "devserver/store.hpp"

#include "core/ids.hpp"
#include "core/time.hpp"

namespace tolk::devserver {

namespace {

// IF NOT EXISTS lets the same file be opened again with its rows kept, but it also means that a
// column added here does not reach a table that already exists. A NULL revoked_at_ms marks a live
// session. Deleted notes stay as rows with deleted set, so their mtime is still there to hold off
// an older edit that arrives later. The event id grows with each insert and gives the order of
// arrival.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  token_sha256 TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  revoked_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL,
  hardware_id TEXT,
  machine_id_source TEXT,
  hash_verified INTEGER NOT NULL,
  enrolled_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  endpoint TEXT NOT NULL,
  type TEXT NOT NULL,
  conversation_id TEXT,
  payload TEXT NOT NULL,
  age_ms INTEGER,
  account TEXT,
  device_id TEXT,
  test INTEGER NOT NULL,
  received_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS knowledge_docs (
  owner TEXT NOT NULL,
  doc_id TEXT NOT NULL,
  compartment TEXT NOT NULL,
  body_md TEXT NOT NULL,
  mtime INTEGER,
  deleted INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  PRIMARY KEY (owner, doc_id)
);
CREATE TABLE IF NOT EXISTS device_claims (
  device_id TEXT PRIMARY KEY,
  account TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  report TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS surfaces (
  name TEXT PRIMARY KEY,
  document TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS acquisition_intents (
  build_id TEXT PRIMARY KEY,
  slug TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS fix_intents (
  slug TEXT PRIMARY KEY,
  intent TEXT NOT NULL
);
)sql";

}  // namespace

// Sessions, devices and the fleet tables share this. Two hex digits per byte make a string of 64
// characters.
std::string new_token() { return hex_encode(random_bytes(32)); }

// No lock is needed here, since no other thread can hold the object yet. Both schemas are in place
// before the first method prepares a statement against them.
Store::Store(const std::filesystem::path& db_path) : db_(journal::Db::open(db_path.string())) {
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec(kSchema);
  create_fleet_tables();
}

// The insert does not look for earlier sessions, so one address can hold several live ones, each
// revoked on its own.
std::string Store::create_session(const std::string& email) {
  std::string token = new_token();
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO sessions (token_sha256, email, created_at_ms) VALUES (?1, ?2, ?3)")
      .bind(1, sha256_hex(token))
      .bind(2, email)
      .bind(3, now_ms())
      .run();
  return token;
}

// An unknown token and a revoked one give the same empty result.
std::optional<std::string> Store::session_email(const std::string& token) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT email FROM sessions WHERE token_sha256 = ?1 AND revoked_at_ms IS NULL");
  st.bind(1, sha256_hex(token));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// The revoked_at_ms IS NULL condition keeps the first revocation time: a second call for the same
// token matches no row and returns false.
bool Store::revoke_session(const std::string& token) {
  std::lock_guard l(mu_);
  db_.prepare("UPDATE sessions SET revoked_at_ms = ?2 WHERE token_sha256 = ?1 AND revoked_at_ms IS NULL")
      .bind(1, sha256_hex(token))
      .bind(2, now_ms())
      .run();
  // Counts the rows of the update just run. It has to be read under the same lock, or another
  // thread's write could replace the count.
  return db_.changes() > 0;
}

// Looks up the current row, tests the caller's proof against it, then inserts or overwrites. A
// successful repeat enrolment replaces the stored hash, so the device's previous token stops
// matching at once.
std::optional<std::string> Store::enroll_device(const DeviceRecord& d,
                                                const std::optional<std::string>& presented_token) {
  std::string token = new_token();
  std::lock_guard l(mu_);
  {
    // The inner block ends the read statement's scope before the write below is prepared.
    auto known = db_.prepare("SELECT token_sha256, hardware_id, machine_id_source FROM devices WHERE device_id = ?1");
    known.bind(1, d.device_id);
    if (known.step()) {
      const bool holds_token = presented_token && sha256_hex(*presented_token) == known.text(0);
      const std::optional<std::string> hardware_id = known.opt_text(1);
      // The leading test matters because two empty optionals compare equal: without it, a device
      // recorded with no hardware id would match any caller that also sends none. The id source
      // may be absent on both sides and still count as equal.
      const bool same_machine = hardware_id && d.hardware_id == hardware_id && d.machine_id_source == known.opt_text(2);
      // Either proof is enough. With hardware id A on record, a caller with no token but A and the
      // same source passes, while one with B needs the current token.
      if (!holds_token && !same_machine) return std::nullopt;
    }
  }
  db_.prepare(
         "INSERT INTO devices (device_id, token_sha256, hardware_id, machine_id_source, hash_verified, "
         "enrolled_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(device_id) DO UPDATE SET "
         "token_sha256 = excluded.token_sha256, hardware_id = excluded.hardware_id, "
         "machine_id_source = excluded.machine_id_source, hash_verified = excluded.hash_verified, "
         "enrolled_at_ms = excluded.enrolled_at_ms")
      .bind(1, d.device_id)
      .bind(2, sha256_hex(token))
      .bind(3, d.hardware_id)
      .bind(4, d.machine_id_source)
      .bind(5, d.hash_verified)
      .bind(6, now_ms())
      .run();
  return token;
}

// Id and hash must match in the same row, so a valid token of another device gives false.
bool Store::device_token_matches(const std::string& device_id, const std::string& token) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT 1 FROM devices WHERE device_id = ?1 AND token_sha256 = ?2");
  st.bind(1, device_id).bind(2, sha256_hex(token));
  return st.step();
}

// Only updates: an unknown device id changes nothing, and the token and enrolment time stay as
// they are. The values written here are the ones enroll_device compares on a later enrolment.
void Store::set_device_proof(const DeviceRecord& d) {
  std::lock_guard l(mu_);
  db_.prepare("UPDATE devices SET hardware_id = ?2, machine_id_source = ?3, hash_verified = ?4 WHERE device_id = ?1")
      .bind(1, d.device_id)
      .bind(2, d.hardware_id)
      .bind(3, d.machine_id_source)
      .bind(4, d.hash_verified)
      .run();
}

// The column numbers follow the SELECT order, and the id is taken from the argument as it is not
// selected.
std::optional<DeviceRecord> Store::device(const std::string& device_id) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT hardware_id, machine_id_source, hash_verified FROM devices WHERE device_id = ?1");
  st.bind(1, device_id);
  if (!st.step()) return std::nullopt;
  return DeviceRecord{device_id, st.opt_text(0), st.opt_text(1), st.int64(2) != 0};
}

// The payload is stored as compact JSON text. The time of receipt is stamped here, separately from
// the age_ms the event carries.
void Store::record_event(const EventRecord& e) {
  std::lock_guard l(mu_);
  db_.prepare(
         "INSERT INTO events (endpoint, type, conversation_id, payload, age_ms, account, device_id, test, "
         "received_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
      .bind(1, e.endpoint)
      .bind(2, e.type)
      .bind(3, e.conversation_id)
      .bind(4, to_compact(e.payload))
      .bind(5, e.age_ms)
      .bind(6, e.account)
      .bind(7, e.device_id)
      .bind(8, e.test)
      .bind(9, now_ms())
      .run();
}

std::int64_t Store::event_count(const std::string& endpoint) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT COUNT(*) FROM events WHERE endpoint = ?1");
  st.bind(1, endpoint);
  // COUNT(*) without grouping yields exactly one row, 0 for an unknown endpoint, so the result of
  // the step needs no check.
  st.step();
  return st.int64(0);
}

// Orders by id rather than by time, so two events received in the same millisecond still have a
// clear last one.
std::optional<EventRecord> Store::last_event(const std::string& endpoint) {
  std::lock_guard l(mu_);
  auto st = db_.prepare(
      "SELECT type, conversation_id, payload, age_ms, account, device_id, test FROM events WHERE endpoint = ?1 "
      "ORDER BY id DESC LIMIT 1");
  st.bind(1, endpoint);
  if (!st.step()) return std::nullopt;
  // A payload that does not parse becomes JSON null instead of failing the whole lookup.
  return EventRecord{endpoint,         st.text(0),       st.opt_text(1),   try_parse_strict(st.text(2)).value_or(nullptr),
                     st.opt_int64(3), st.opt_text(4), st.opt_text(5), st.int64(6) != 0};
}

// With a stored mtime of 200, a change at 150 is dropped, while one at 200 or 250 replaces the
// row. A missing mtime on either side cannot be compared, so the incoming change wins. A deletion
// takes the same path with the deleted flag set.
void Store::put_knowledge(const std::string& owner, const KnowledgeDoc& d) {
  std::lock_guard l(mu_);
  // A change older than the stored one is late news: the newer text stays.
  db_.prepare(
         "INSERT INTO knowledge_docs (owner, doc_id, compartment, body_md, mtime, deleted, updated_at_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(owner, doc_id) DO UPDATE SET "
         "compartment = excluded.compartment, body_md = excluded.body_md, mtime = excluded.mtime, "
         "deleted = excluded.deleted, updated_at_ms = excluded.updated_at_ms "
         "WHERE knowledge_docs.mtime IS NULL OR excluded.mtime IS NULL OR excluded.mtime >= knowledge_docs.mtime")
      .bind(1, owner)
      .bind(2, d.doc_id)
      .bind(3, d.compartment)
      .bind(4, d.body_md)
      .bind(5, d.mtime)
      .bind(6, d.deleted)
      .bind(7, now_ms())
      .run();
}

// Asks for one row more than the limit to learn whether there are others without a second query.
// With limit 2 and three live notes, three rows come back, truncated becomes true and the list is
// cut to two; with exactly two notes it stays false.
std::vector<KnowledgeDoc> Store::knowledge(const std::string& owner, std::size_t limit, bool& truncated) {
  std::lock_guard l(mu_);
  auto st = db_.prepare(
      "SELECT doc_id, compartment, body_md, mtime FROM knowledge_docs WHERE owner = ?1 AND deleted = 0 "
      "ORDER BY doc_id LIMIT ?2");
  st.bind(1, owner).bind(2, static_cast<std::int64_t>(limit) + 1);
  std::vector<KnowledgeDoc> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.opt_int64(3), false});
  truncated = out.size() > limit;
  if (truncated) out.resize(limit);
  return out;
}

// One claim per device: a later claim replaces the account of the earlier one.
void Store::claim_device(const std::string& device_id, const std::string& account) {
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO device_claims (device_id, account) VALUES (?1, ?2) ON CONFLICT(device_id) DO UPDATE SET "
              "account = excluded.account")
      .bind(1, device_id)
      .bind(2, account)
      .run();
}

// Tells only that some account has claimed the device, not which one.
bool Store::device_claimed(const std::string& device_id) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT 1 FROM device_claims WHERE device_id = ?1");
  st.bind(1, device_id);
  return st.step();
}

// Accounts have no table of their own, so an address counts as one once it has had a session.
// Revoked sessions count too, so signing out does not make the account vanish.
bool Store::has_account(const std::string& email) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT 1 FROM sessions WHERE email = ?1");
  st.bind(1, email);
  return st.step();
}

// A plain insert, unlike the upserts below: the id is the primary key, so a repeated id conflicts
// and does not replace the stored report.
void Store::put_report(const std::string& id, const std::string& email, const json& report) {
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO reports (id, email, report, created_at_ms) VALUES (?1, ?2, ?3, ?4)")
      .bind(1, id)
      .bind(2, email)
      .bind(3, to_compact(report))
      .bind(4, now_ms())
      .run();
}

std::optional<json> Store::report(const std::string& id) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT report FROM reports WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return parse_lenient(st.text(0));
}

// Replaces the whole document under that name; nothing is merged with the previous one.
void Store::put_surface(const std::string& name, const json& document) {
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO surfaces (name, document) VALUES (?1, ?2) ON CONFLICT(name) DO UPDATE SET "
              "document = excluded.document")
      .bind(1, name)
      .bind(2, to_compact(document))
      .run();
}

std::optional<json> Store::surface(const std::string& name) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT document FROM surfaces WHERE name = ?1");
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return parse_lenient(st.text(0));
}

// Keeps one slug per build id, the latest written.
void Store::put_acquisition_intent(const std::string& build_id, const std::string& slug) {
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO acquisition_intents (build_id, slug) VALUES (?1, ?2) ON CONFLICT(build_id) DO UPDATE SET "
              "slug = excluded.slug")
      .bind(1, build_id)
      .bind(2, slug)
      .run();
}

// Reading does not use up the intent, so repeated calls give the same slug until it is
// overwritten.
std::optional<std::string> Store::acquisition_intent(const std::string& build_id) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT slug FROM acquisition_intents WHERE build_id = ?1");
  st.bind(1, build_id);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

// Here the slug is the key, the reverse of the acquisition table, so a new intent for a slug
// replaces the old one.
void Store::put_fix_intent(const std::string& slug, const std::string& intent) {
  std::lock_guard l(mu_);
  db_.prepare("INSERT INTO fix_intents (slug, intent) VALUES (?1, ?2) ON CONFLICT(slug) DO UPDATE SET "
              "intent = excluded.intent")
      .bind(1, slug)
      .bind(2, intent)
      .run();
}

std::optional<std::string> Store::fix_intent(const std::string& slug) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT intent FROM fix_intents WHERE slug = ?1");
  st.bind(1, slug);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace tolk::devserver
