/*
 * Wraps a SQLite connection and its statements, and brings a journal file to the current schema
 * when it is opened. open_journal calls init_db, which opens the file, backs it up if it is older,
 * and climbs the migrations, each in its own transaction. A Stmt keeps a pointer to its Db, which
 * must therefore outlive it and stay in place. Failed statements pass through Db::failure, which
 * remembers SQLite's code; init_db reads that code to tell a damaged file from other errors, and
 * open_journal then sets such a file aside and starts again once.
 */
#include "journal/db.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/log.hpp"
#include "journal/knowledge_schema.hpp"
#include "journal/schema.hpp"

namespace tolk::journal {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Stmt

Stmt::~Stmt() { release(); }

// Gives the statement up in one of two ways. One borrowed from the Db's cache has in_use_ set and
// is handed back ready for reuse; one of its own is finalised. The members are left as they are,
// so the caller must overwrite them or be in its destructor.
void Stmt::release() noexcept {
  if (!stmt_) return;
  if (in_use_) {
    // The result is ignored because reset repeats the error of the last step, which step() has
    // already thrown. Resetting also ends an unfinished read, so an idle cached statement does not
    // hold one open.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Empties the source, so that its destructor finds no statement and does not finalise the one now
// held here.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  // Without this check a self-assignment would release the very statement it is meant to keep.
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may point to a temporary. The length
  // is passed, so no terminator is needed. A view whose pointer is null binds SQL NULL, not an
  // empty text.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) throw db_->failure(rc);
  return *this;
}

// Parameter positions count from 1, as in ?1, while the column readers below count from 0.
Stmt& Stmt::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) throw db_->failure(rc);
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) throw db_->failure(rc);
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) throw db_->failure(rc);
  return *this;
}

// True means a row is ready to read and false means the statement has finished. Any other code, a
// busy timeout included, is thrown.
bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw db_->failure(rc);
}

// Steps to the end and drops any rows, for statements run for their effect.
void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so without this a parameter left unbound in the next
  // round would silently reuse the old one.
  sqlite3_clear_bindings(stmt_);
}

namespace {

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Builds the message for a strict read, for example "column 3 (tool_name) holds BLOB, not text".
// It asks for the type before any conversion, as SQLite's answer is undefined after one.
Error column_error(sqlite3_stmt* stmt, int col, const char* wanted) {
  const char* name = sqlite3_column_name(stmt, col);
  return Error("column " + std::to_string(col) + " (" + (name ? name : "?") + ") holds " +
               storage_name(sqlite3_column_type(stmt, col)) + ", not " + wanted);
}

}  // namespace

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// Strict on purpose: SQLite would turn a number or a blob into text without complaint. NULL is
// refused as well; opt_text is the reader for columns that may be NULL.
std::string Stmt::text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) throw column_error(stmt_, col, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is taken after the text call, so it belongs to the UTF-8 form, and using it as
  // the length keeps NUL characters inside the value.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// Only NULL becomes an empty optional; a value of the wrong type still throws, as in the other
// opt_ readers.
std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Stmt::int64(int col) const {
  // Without this check SQLite would read a text such as 'two' as 0, which looks like a valid
  // value.
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    throw column_error(stmt_, col, "an integer");
  }
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Stmt::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

std::int32_t Stmt::int32(int col) const {
  std::int64_t v = int64(col);
  // Checked before the cast, so that 2147483648 is reported and not wrapped to -2147483648.
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    const char* name = sqlite3_column_name(stmt_, col);
    throw Error("column " + std::to_string(col) + " (" + (name ? name : "?") + ") value " +
                std::to_string(v) + " does not fit a 32-bit integer");
  }
  return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> Stmt::opt_int32(int col) const {
  if (is_null(col)) return std::nullopt;
  return int32(col);
}

double Stmt::real(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  // Integers are accepted too, because SQLite may store a whole number such as 3 as INTEGER; it is
  // read as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) throw column_error(stmt_, col, "a number");
  return sqlite3_column_double(stmt_, col);
}

std::optional<double> Stmt::opt_real(int col) const {
  if (is_null(col)) return std::nullopt;
  return real(col);
}

// ---------------------------------------------------------------------------------------
// Db

Db::~Db() { close(); }

// Finalises the cached statements before closing the connection. A Stmt from prepare_kept must be
// gone by then, since its statement and its in-use flag belong to this map.
void Db::close() noexcept {
  if (kept_) {
    for (auto& [sql, kept] : *kept_) sqlite3_finalize(kept.stmt);
    kept_.reset();
  }
  // The v2 close waits for statements that are still open and frees the connection with the last
  // of them. The exchange makes a second close do nothing.
  if (handle_) sqlite3_close_v2(std::exchange(handle_, nullptr));
}

// Closes its own connection before taking over the other. Statements point to the Db they came
// from, so move a Db only while none of them is in use.
Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    kept_ = std::move(other.kept_);
    last_failure_ = other.last_failure_;
  }
  return *this;
}

Db Db::open(const std::string& path, int busy_timeout_ms) {
  // The application's own mutex guards the connection, so SQLite's is left out.
  return open_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                         busy_timeout_ms);
}

Db Db::open_read_only(const std::string& path, int busy_timeout_ms) {
  // Without the create flag a missing file is an error and not a new empty database. The URI flag
  // is left out as well, so this call does not ask for "file:" names to be interpreted.
  return open_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, busy_timeout_ms);
}

Db Db::open_flags(const std::string& path, int flags, int busy_timeout_ms) {
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    throw Error("path holds a NUL character at byte " + std::to_string(path.find('\0')));
  }
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually gives a handle even when the open fails. It carries the message and must
    // still be closed, so the text is copied first.
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    if (handle) sqlite3_close_v2(handle);
    throw Error(msg);
  }
  Db db;
  db.handle_ = handle;
  // Error codes now carry their detailed form, which is why is_damage masks them.
  sqlite3_extended_result_codes(handle, 1);
  // A locked file is retried for up to this many milliseconds before a call fails as busy.
  sqlite3_busy_timeout(handle, busy_timeout_ms);
  return db;
}

// Records the code and builds the error, but leaves throwing to the caller. Call it before any
// other SQLite call on this connection, which could replace the message.
Error Db::failure(int rc) {
  last_failure_ = handle_ ? sqlite3_extended_errcode(handle_) : rc;
  // An error that the connection itself did not record would leave OK here, so the code the call
  // returned is used.
  if (last_failure_ == SQLITE_OK) last_failure_ = rc;
  return Error(handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc));
}

// Compiles the first statement of the text; what follows it is ignored, so SQL with several
// statements belongs in exec.
sqlite3_stmt* Db::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error e = failure(rc);
    if (stmt) sqlite3_finalize(stmt);
    throw e;
  }
  // Blank SQL or a lone comment compiles without error to no statement at all.
  if (!stmt) throw Error("empty statement");
  return stmt;
}

Stmt Db::prepare(std::string_view sql) { return Stmt(*this, compile(sql, 0)); }

// Keeps one compiled statement for each SQL text and lends it out. If it is already lent, as when
// a query runs inside the loop of the same query, the caller gets a separate one that is finalised
// after use.
Stmt Db::prepare_kept(std::string_view sql) {
  if (!kept_) kept_ = std::make_unique<std::map<std::string, Kept, std::less<>>>();
  auto it = kept_->find(sql);
  if (it != kept_->end() && it->second.in_use) return prepare(sql);
  // The compile runs before the insertion, so SQL that fails to compile leaves no entry in the
  // cache.
  if (it == kept_->end())
    it = kept_->emplace(std::string(sql), Kept{compile(sql, SQLITE_PREPARE_PERSISTENT), false}).first;
  it->second.in_use = true;
  // The Stmt keeps the address of the flag. That works because a std::map does not move its
  // entries when others are added.
  return Stmt(*this, it->second.stmt, &it->second.in_use);
}

// Runs one or more statements and stops at the first failure. Those before it stay in effect
// unless the caller has opened a transaction.
void Db::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // Called even when its text is replaced just below, because it also records the failure code.
    Error e = failure(rc);
    if (msg) {
      e = Error(msg);
      sqlite3_free(msg);
    }
    throw e;
  }
}

// A probe that may well fail, so it does not go through failure() and leaves the remembered code
// alone. False covers any reason the SQL does not compile, not just a missing column.
bool Db::prepares(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (stmt) sqlite3_finalize(stmt);
  return rc == SQLITE_OK;
}

std::int64_t Db::changes() const { return sqlite3_changes64(handle_); }

void Db::rollback() noexcept {
  // Autocommit is off only inside a transaction. SQLite ends the transaction itself after some
  // errors, and a ROLLBACK would then be an error of its own.
  if (handle_ && !sqlite3_get_autocommit(handle_)) {
    sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------------------------------
// Schema version and settings

namespace {

// Strict decimal: optional sign, at least one ASCII digit, nothing else, fits 32 bits.
std::optional<std::int32_t> parse_version(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes a minus but no plus
  // Needed besides from_chars: once the plus is dropped, "+-3" would otherwise parse as -3. Here
  // its second sign is not a digit, so it is refused.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number that is too large, such as 2147483648, sets ec and counts as no version.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Gives 0 when the table, the row or a readable number is missing. It uses SQLite directly, so a
// new file without a settings table neither throws nor leaves a failure code behind.
std::int32_t get_schema_version(Db& db) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql = "SELECT value FROM settings WHERE key = 'schema_version'";
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return 0;
  }
  std::int32_t version = 0;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    // No type check here, unlike Stmt::text: a version stored as an integer is converted to text
    // and still read.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (p) {
      std::string_view text(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
      version = parse_version(text).value_or(0);
    }
  }
  sqlite3_finalize(stmt);
  return version;
}

void set_schema_version(Db& db, std::int32_t version) {
  with_context("Failed to set schema version", [&] {
    db.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('schema_version', ?1)")
        .bind(1, std::to_string(version))
        .run();
  });
}

// A missing key gives an empty optional, but a stored NULL throws, because text() accepts nothing
// but text.
std::optional<std::string> get_setting(Db& db, std::string_view key) {
  Stmt stmt = with_context("Failed to prepare get_setting",
                           [&] { return db.prepare("SELECT value FROM settings WHERE key = ?1"); });
  with_context("Failed to execute get_setting", [&] { stmt.bind(1, key); });
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

void set_setting(Db& db, std::string_view key, std::string_view value) {
  with_context("Failed to set setting", [&] {
    db.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)")
        .bind(1, key)
        .bind(2, value)
        .run();
  });
}

void run_file_migrations(Db& db) {
  // The presence of the row decides, not its value, so later calls write nothing.
  if (get_setting(db, "artifacts_migrated_to_files")) return;
  set_setting(db, "artifacts_migrated_to_files", "true");
}

// ---------------------------------------------------------------------------------------
// Opening and the migration ladder

namespace {

// Probes prepare a statement and never step it: success means the column exists.
bool has_column(Db& db, std::string_view table, std::string_view column) {
  // Names cannot be bound as parameters, so they are joined into the SQL and must come from
  // constants in the code. A missing table also reads as a missing column; the ALTER that follows
  // then reports it.
  return db.prepares("SELECT " + std::string(column) + " FROM " + std::string(table) +
                     " LIMIT 0");
}

// SQLite has no "if not exists" for adding a column, so the probe is what lets a step run on a
// table that already has it.
void add_column_if_missing(Db& db, std::string_view table, std::string_view column,
                           std::string_view type) {
  if (has_column(db, table, column)) return;
  db.exec("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
          std::string(type) + ";");
}

struct ColumnDef {
  std::string_view name;
  std::string_view type;
};
// Columns of sessions that steps 8, 3, 14 and 16 add. They are probed again after the climb, which
// covers a file whose version number is ahead of its columns.
constexpr ColumnDef kColumnDefs[] = {
    {"compressed_summary", "TEXT"}, {"resolved", "INTEGER"}, {"mode", "TEXT"}, {"boot_id", "TEXT"}};

// One rung of the ladder: the change of step `n`, with its failure context.
void run_step(Db& db, int n) {
  switch (n) {
    case 1:
      with_context("Migration 1 failed", [&] { db.exec(schema::kTelemetryTables); });
      break;
    case 2:
    case 4:
      break;  // only the version moves
    case 3:
      with_context("Migration 3 failed",
                   [&] { add_column_if_missing(db, "sessions", "resolved", "INTEGER"); });
      break;
    case 5:
      with_context("Migration 5 failed", [&] {
        // One probe stands for both columns, as the step's transaction adds them together or not
        // at all. The return leaves the lambda, and the step still counts as done.
        if (has_column(db, "messages", "action_taken")) return;
        db.exec(
            "ALTER TABLE messages ADD COLUMN action_taken INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE messages ADD COLUMN action_confirmation INTEGER NOT NULL DEFAULT 0;");
      });
      break;
    case 6:
      with_context("Migration 6 failed", [&] { db.exec(schema::kSuggestionsTable); });
      break;
    case 7:
      with_context("Migration 7 failed", [&] { db.exec(schema::kScannerTables); });
      break;
    case 8:
      with_context("Migration 8 failed",
                   [&] { add_column_if_missing(db, "sessions", "compressed_summary", "TEXT"); });
      break;
    case 9:
      with_context("Migration 9 failed", [&] { db.exec(schema::kHealthScoresTable); });
      break;
    case 10:
      with_context("Migration 10 failed", [&] { db.exec(schema::kRemediationRunsTable); });
      break;
    case 11:
      with_context("Migration 11 failed", [&] { db.exec(schema::kAutoHealRunsTable); });
      break;
    case 12: {
      static constexpr ColumnDef kOutcomeColumns[] = {{"exit_code", "INTEGER"},
                                                          {"succeeded", "INTEGER"},
                                                          {"paths_touched", "TEXT"},
                                                          {"bytes_freed", "INTEGER"}};
      // Probes each column separately, so a table that has some of them gets the rest, and the
      // error names the column that failed.
      for (const auto& col : kOutcomeColumns) {
        with_context("Migration 12: add journal." + std::string(col.name),
                     [&] { add_column_if_missing(db, "journal", col.name, col.type); });
      }
      break;
    }
    case 13:
      for (const char* col : {"undo_note", "undone_at"}) {
        with_context(std::string("Migration 13: add journal.") + col,
                     [&] { add_column_if_missing(db, "journal", col, "TEXT"); });
      }
      break;
    case 14:
      with_context("Migration 14: add sessions.mode",
                   [&] { add_column_if_missing(db, "sessions", "mode", "TEXT"); });
      break;
    case 15:
      with_context("Migration 15: knowledge_fts", [&] { knowledge_index::ensure_schema(db); });
      break;
    case 16:
      with_context("Migration 16: add sessions.boot_id",
                   [&] { add_column_if_missing(db, "sessions", "boot_id", "TEXT"); });
      break;
    case 17:
      // The recent messages of one session, and its latest turn, are read without a scan
      // of every message.
      with_context("Migration 17: index messages by session and time",
                   [&] { db.exec(schema::kMessagesSessionTimeIndex); });
      break;
    case 18:
      // Rows written ahead of their change: "planned" until the run completes them. Rows from
      // before this step have no state and read as completed, as they always did.
      for (const char* col : {"state", "planned"}) {
        with_context(std::string("Migration 18: add journal.") + col,
                     [&] { add_column_if_missing(db, "journal", col, "TEXT"); });
      }
      break;
    case 19:
      // The session list reads each session's latest turn from a copy the writes keep.
      with_context("Migration 19: keep each session's latest turn", [&] { db.exec(schema::kSessionLatestTurns); });
      break;
    default:
      break;
  }
}

// The context for a failed BEGIN or COMMIT around a step. Errors inside the step get theirs from
// run_step, so a new step with its own wording needs an entry in both.
std::string step_context(int n) {
  switch (n) {
    case 12: return "Migration 12 failed";
    case 13: return "Migration 13 failed";
    case 14: return "Migration 14: add sessions.mode";
    case 15: return "Migration 15: knowledge_fts";
    case 16: return "Migration 16: add sessions.boot_id";
    case 17: return "Migration 17: index messages by session and time";
    case 18: return "Migration 18: add journal.state and journal.planned";
    case 19: return "Migration 19: keep each session's latest turn";
    default: return "Migration " + std::to_string(n) + " failed";
  }
}

// Each rung and the version it reaches commit together, so a failed rung leaves the file
// at the last version that was fully reached.
void climb(Db& db, int n) {
  try {
    // IMMEDIATE takes the write lock at once, so a busy file fails here and not halfway through
    // the step.
    db.exec("BEGIN IMMEDIATE");
  } catch (const Error& e) {
    throw e.context(step_context(n));
  }
  try {
    run_step(db, n);
    set_schema_version(db, n);
  } catch (...) {
    // Undoes the step's table changes together with the version, as SQLite's schema changes are
    // transactional. The original error is then passed on.
    db.rollback();
    throw;
  }
  try {
    db.exec("COMMIT");
  } catch (const Error& e) {
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // fail.
    db.rollback();
    throw e.context(step_context(n));
  }
}

bool is_damage(int code) {
  // The low byte of an extended code is its basic code: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff
  // gives 11, SQLITE_CORRUPT.
  int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void make_backup(const std::string& path, int from_version) {
  std::string backup = path + ".pre-migrate.bak";
  std::error_code ec;
  // Replaces the copy from an earlier upgrade, so one backup is kept per path. A failed copy is
  // logged and does not stop the migration.
  fs::copy_file(fs::path(path), fs::path(backup), fs::copy_options::overwrite_existing, ec);
  if (ec) {
    log_line("warn", "Failed to create pre-migration backup: " + ec.message());
    return;
  }
  log_line("info", "Migrating DB from schema v" + std::to_string(from_version) + " to v" +
                       std::to_string(kSchemaVersion) + " (backup: " + backup + ")");
}

// Fills the caller's Db and does not return one, so that after an exception the caller can still
// ask it for the failure code.
void open_and_migrate(const std::string& path, int busy_timeout_ms, Db& db) {
  db = with_context("Failed to open journal database",
                    [&] { return Db::open(path, busy_timeout_ms); });

  std::int32_t first = get_schema_version(db);
  // Version 0 is a new file or one whose version cannot be read, and gets no copy. A file at the
  // current version or above has nothing to upgrade.
  if (first >= 1 && first < kSchemaVersion) {
    // The copy is of the main file alone: what the log still holds goes into it first.
    db.clear_failure();
    try {
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const Error& e) {
      log_line("warn", "Failed to checkpoint before the pre-migration backup: " + e.message());
    }
    make_backup(path, first);
  }

  // Write-ahead logging, synced at checkpoints rather than at every commit: a killed process
  // loses no committed row, only a power cut can lose the last commits, and the file is
  // never corrupted. The single-instance lock keeps every other process away from the file.
  db.clear_failure();
  // The version read above hides its errors, so for a file that is not a database this is the
  // first step that throws and records the code. It must stay outside a transaction, where SQLite
  // cannot switch to WAL.
  with_context("Failed to set the journal mode",
               [&] { db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); });

  db.clear_failure();
  // Runs before the climb because each step writes its version into settings, and later steps
  // alter tables that must exist.
  with_context("Failed to create database tables", [&] { db.exec(schema::kBaseTables); });

  std::int32_t current = get_schema_version(db);
  if (current < kSchemaVersion) {
    // A file at version 16 starts with step 17; version 0 or below starts with step 1. Each pass
    // commits, so an interrupted climb resumes at the step after the last one reached.
    for (int n = current <= 0 ? 1 : current + 1; n <= kSchemaVersion; ++n) {
      db.clear_failure();
      climb(db, n);
    }
    for (const auto& col : kColumnDefs) {
      db.clear_failure();
      with_context("Failed to add missing column '" + std::string(col.name) + "' to sessions",
                   [&] { add_column_if_missing(db, "sessions", col.name, col.type); });
    }
  }

  db.clear_failure();
  // Outside the version check, so it runs on each open, even when there was nothing to migrate.
  with_context("Failed to ensure scanner schema invariants",
               [&] { db.exec(schema::kScannerTables); });
}

}  // namespace

Db init_db(const std::string& path, int busy_timeout_ms) {
  // Declared outside the try so the handler can still read its failure code. It is destroyed as
  // the exception leaves, which closes the file before open_journal renames it.
  Db db;
  try {
    open_and_migrate(path, busy_timeout_ms, db);
    return db;
  } catch (const Error& e) {
    // If the open itself failed, db holds no connection and the error does not count as damage.
    bool damaged = db.is_open() && is_damage(db.last_failure_code());
    throw InitDbError(e, damaged);
  }
}

Db open_journal(const std::string& path, int busy_timeout_ms) {
  try {
    return init_db(path, busy_timeout_ms);
  } catch (const InitDbError& e) {
    // A locked file or a full disk is no reason to set the user's journal aside, so those errors
    // go straight to the caller.
    if (!e.damaged()) throw;
  }
  // Only a file SQLite calls corrupt or not a database is set aside. Its rollback journal and
  // its write-ahead log go with it, so neither is ever replayed into the fresh file.
  fs::path db_path(path);
  fs::path bak = db_path.parent_path() / "journal.db.bak";
  std::error_code ec;
  // The error is not checked: if the file could not be moved, the second init_db meets the same
  // file and reports it.
  fs::rename(db_path, bak, ec);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    // SQLite finds these files by the database's name, so they are renamed to match the backup:
    // journal.db-wal becomes journal.db.bak-wal.
    fs::path side = fs::path(path + suffix);
    if (fs::exists(side, ec)) fs::rename(side, fs::path(bak.string() + suffix), ec);
  }
  static constexpr std::string_view kWarning =
      "Warning: journal.db was corrupted. Backed up to journal.db.bak and starting fresh.\n";
  [[maybe_unused]] auto n = ::write(2, kWarning.data(), kWarning.size());
  try {
    // Tried once more and no further: a failure here, damage included, goes to the caller.
    return init_db(path, busy_timeout_ms);
  } catch (const Error& e) {
    throw e.context("Failed to create fresh journal database");
  }
}

}  // namespace tolk::journal
