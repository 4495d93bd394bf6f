#pragma once
// The journal database: one SQLite file shared by the whole application. The connection
// type is a thin owner of the sqlite3 handle; the application keeps one behind its
// database mutex and every journal function takes it already locked.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolk::journal {

class Db;

// A prepared statement. Binding indexes start at 1, column indexes at 0. Failures throw
// tolk::Error whose root message is SQLite's own text. A statement is short-lived: it must
// be gone before its connection is closed or moved. One the connection keeps for reuse
// (`Db::prepare_kept`) is reset and unbound when it goes, not finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Db& db, sqlite3_stmt* stmt, bool* kept_in_use = nullptr) : db_(&db), stmt_(stmt), in_use_(kept_in_use) {}
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Stmt& bind_null(int index);
  template <class T>
  Stmt& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps to the end, for statements that return no rows.
  void run();
  void reset();

  // Column readers are strict: a value of another storage class, or NULL where a value is
  // required, throws ("column 3 (tool_name) holds NULL, not text"). The opt_ forms read
  // NULL as none. real() also takes an integer; int32() throws when the value does not fit.
  [[nodiscard]] bool is_null(int col) const;
  [[nodiscard]] std::string text(int col) const;
  [[nodiscard]] std::optional<std::string> opt_text(int col) const;
  [[nodiscard]] std::int64_t int64(int col) const;
  [[nodiscard]] std::optional<std::int64_t> opt_int64(int col) const;
  [[nodiscard]] std::int32_t int32(int col) const;
  [[nodiscard]] std::optional<std::int32_t> opt_int32(int col) const;
  [[nodiscard]] double real(int col) const;
  [[nodiscard]] std::optional<double> opt_real(int col) const;

  [[nodiscard]] sqlite3_stmt* handle() const { return stmt_; }

 private:
  void release() noexcept;

  Db* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;  // the kept statement's flag, when the connection keeps it
};

// The connection. Movable, not copyable; closes the handle when it goes.
class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)),
                            kept_(std::move(other.kept_)),
                            last_failure_(other.last_failure_) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens read-write, creating the file, URI names accepted, no SQLite-side mutex,
  // extended result codes on and the busy timeout. Throws the SQLite error.
  static Db open(const std::string& path, int busy_timeout_ms = 5000);
  // Opens an existing file read-only, no SQLite-side mutex (the connection belongs to one
  // caller), for reading another program's database or the journal from a tool. Throws the
  // SQLite error.
  static Db open_read_only(const std::string& path, int busy_timeout_ms = 5000);

  [[nodiscard]] bool is_open() const { return handle_ != nullptr; }
  [[nodiscard]] sqlite3* handle() const { return handle_; }

  // Prepares one statement; throws the SQLite error.
  Stmt prepare(std::string_view sql);
  // The same, for the few fixed statements every turn runs: the connection keeps each one,
  // keyed by its text, and hands it out again reset and unbound. While one is out, the same
  // text gets a statement of its own. Finalized when the connection closes.
  Stmt prepare_kept(std::string_view sql);
  // Runs a batch of statements separated by ";"; throws the SQLite error.
  void exec(std::string_view sql);
  // True when `sql` prepares, i.e. the tables and columns it names exist.
  bool prepares(std::string_view sql);

  // Runs `f` inside BEGIN IMMEDIATE ... COMMIT; rolls back and rethrows when it throws.
  template <class F>
  decltype(auto) transaction(F&& f) {
    exec("BEGIN IMMEDIATE");
    try {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        exec("COMMIT");
      } else {
        auto result = f();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  // Rolls back an open transaction, if any; never throws.
  void rollback() noexcept;

  // Rows changed by the last INSERT/UPDATE/DELETE.
  [[nodiscard]] std::int64_t changes() const;

  // Extended result code of the last failure this connection threw (0 when none).
  [[nodiscard]] int last_failure_code() const { return last_failure_; }

  void clear_failure() { last_failure_ = 0; }

  // Builds the error for the current SQLite failure and remembers its code.
  [[nodiscard]] Error failure(int rc);

 private:
  static Db open_flags(const std::string& path, int flags, int busy_timeout_ms);
  // One statement with sqlite3_prepare_v3's flags; throws the SQLite error.
  sqlite3_stmt* compile(std::string_view sql, unsigned flags);
  void close() noexcept;

  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  sqlite3* handle_ = nullptr;
  // On the heap so that a moved connection keeps the entries its statements point into.
  std::unique_ptr<std::map<std::string, Kept, std::less<>>> kept_;
  int last_failure_ = 0;
};

// The error thrown by init_db. `damaged()` tells whether SQLite found the file corrupt or
// not a database at all: only then may start-up move the file aside and start fresh.
class InitDbError : public Error {
 public:
  InitDbError(const Error& e, bool damaged) : Error(e), damaged_(damaged) {}
  [[nodiscard]] bool damaged() const { return damaged_; }

 private:
  bool damaged_;
};

inline constexpr int kSchemaVersion = 19;
inline constexpr int kBusyTimeoutMs = 5000;

// Opens the database at `path` (the data directory joined with "journal.db"), creates
// the tables, backs up and migrates an older file to the current schema and returns the
// connection. Throws InitDbError whose chain starts with the failing step's context.
// Tests shorten the busy timeout; the application always uses kBusyTimeoutMs.
Db init_db(const std::string& path, int busy_timeout_ms = kBusyTimeoutMs);

// Start-up's opening: init_db, and when the file is really damaged, move it to
// "journal.db.bak" beside it, warn on standard error and open a fresh one (failing with
// "Failed to create fresh journal database"). Any other failure is rethrown as it is,
// leaving the file and its backups untouched.
Db open_journal(const std::string& path, int busy_timeout_ms = kBusyTimeoutMs);

// The stored schema version; 0 when missing or unreadable. Never throws.
std::int32_t get_schema_version(Db& db);
void set_schema_version(Db& db, std::int32_t version);

// One-time flag of the old file migration.
void run_file_migrations(Db& db);

// The settings store.
std::optional<std::string> get_setting(Db& db, std::string_view key);
void set_setting(Db& db, std::string_view key, std::string_view value);

}  // namespace tolk::journal
