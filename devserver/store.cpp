#include "devserver/store.hpp"

#include "core/ids.hpp"
#include "core/time.hpp"

namespace tolk::devserver {

namespace {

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
)sql";

}  // namespace

std::string new_token() { return hex_encode(random_bytes(32)); }

Store::Store(const std::filesystem::path& db_path) : db_(journal::Db::open(db_path.string())) {
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec(kSchema);
  create_fleet_tables();
}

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

std::optional<std::string> Store::session_email(const std::string& token) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT email FROM sessions WHERE token_sha256 = ?1 AND revoked_at_ms IS NULL");
  st.bind(1, sha256_hex(token));
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

bool Store::revoke_session(const std::string& token) {
  std::lock_guard l(mu_);
  db_.prepare("UPDATE sessions SET revoked_at_ms = ?2 WHERE token_sha256 = ?1 AND revoked_at_ms IS NULL")
      .bind(1, sha256_hex(token))
      .bind(2, now_ms())
      .run();
  return db_.changes() > 0;
}

std::optional<std::string> Store::enroll_device(const DeviceRecord& d,
                                                const std::optional<std::string>& presented_token) {
  std::string token = new_token();
  std::lock_guard l(mu_);
  {
    auto known = db_.prepare("SELECT token_sha256, hardware_id, machine_id_source FROM devices WHERE device_id = ?1");
    known.bind(1, d.device_id);
    if (known.step()) {
      const bool holds_token = presented_token && sha256_hex(*presented_token) == known.text(0);
      const std::optional<std::string> hardware_id = known.opt_text(1);
      const bool same_machine = hardware_id && d.hardware_id == hardware_id && d.machine_id_source == known.opt_text(2);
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

bool Store::device_token_matches(const std::string& device_id, const std::string& token) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT 1 FROM devices WHERE device_id = ?1 AND token_sha256 = ?2");
  st.bind(1, device_id).bind(2, sha256_hex(token));
  return st.step();
}

void Store::set_device_proof(const DeviceRecord& d) {
  std::lock_guard l(mu_);
  db_.prepare("UPDATE devices SET hardware_id = ?2, machine_id_source = ?3, hash_verified = ?4 WHERE device_id = ?1")
      .bind(1, d.device_id)
      .bind(2, d.hardware_id)
      .bind(3, d.machine_id_source)
      .bind(4, d.hash_verified)
      .run();
}

std::optional<DeviceRecord> Store::device(const std::string& device_id) {
  std::lock_guard l(mu_);
  auto st = db_.prepare("SELECT hardware_id, machine_id_source, hash_verified FROM devices WHERE device_id = ?1");
  st.bind(1, device_id);
  if (!st.step()) return std::nullopt;
  return DeviceRecord{device_id, st.opt_text(0), st.opt_text(1), st.int64(2) != 0};
}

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
  st.step();
  return st.int64(0);
}

std::optional<EventRecord> Store::last_event(const std::string& endpoint) {
  std::lock_guard l(mu_);
  auto st = db_.prepare(
      "SELECT type, conversation_id, payload, age_ms, account, device_id, test FROM events WHERE endpoint = ?1 "
      "ORDER BY id DESC LIMIT 1");
  st.bind(1, endpoint);
  if (!st.step()) return std::nullopt;
  return EventRecord{endpoint,         st.text(0),       st.opt_text(1),   try_parse_strict(st.text(2)).value_or(nullptr),
                     st.opt_int64(3), st.opt_text(4), st.opt_text(5), st.int64(6) != 0};
}

}  // namespace tolk::devserver
