// Opening journal.db: the schema of a fresh file, the migration ladder from every older
// version, what happens to damaged and unreachable files, and the settings store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "journal/db.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/schema.hpp"
#include "journal/sessions.hpp"

namespace tolk::journal {
namespace {

namespace fs = std::filesystem;
using test::count_rows;
using test::error_chain;
using test::JournalTest;
using test::scalar;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// ---------------------------------------------------------------------------------------
// What a file at the current schema holds, column by column, in the order of a fresh file.

const std::map<std::string, std::vector<std::string>>& expected_tables() {
  // Built once, on the first call. The map sorts table names the way `ORDER BY name` does, while
  // each vector keeps the column order of a fresh file. The `knowledge_fts` entries end in a space
  // because `columns()` joins name and type with one, and an FTS5 column reports an empty type.
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"journal",
       {"id TEXT PRIMARY KEY", "session_id TEXT NOT NULL", "timestamp TEXT NOT NULL",
        "tool_name TEXT NOT NULL", "description TEXT NOT NULL", "undo_tool TEXT NOT NULL",
        "undo_input TEXT NOT NULL", "undone INTEGER NOT NULL DEFAULT 0", "exit_code INTEGER",
        "succeeded INTEGER", "paths_touched TEXT", "bytes_freed INTEGER", "undo_note TEXT",
        "undone_at TEXT", "state TEXT", "planned TEXT"}},
      {"sessions",
       {"id TEXT PRIMARY KEY", "created_at TEXT NOT NULL", "ended_at TEXT", "title TEXT",
        "message_count INTEGER NOT NULL DEFAULT 0", "compressed_summary TEXT",
        "resolved INTEGER", "mode TEXT", "boot_id TEXT"}},
      {"messages",
       {"id TEXT PRIMARY KEY", "session_id TEXT NOT NULL", "role TEXT NOT NULL",
        "content TEXT NOT NULL", "timestamp TEXT NOT NULL",
        "action_taken INTEGER NOT NULL DEFAULT 0",
        "action_confirmation INTEGER NOT NULL DEFAULT 0"}},
      {"llm_traces",
       {"id TEXT PRIMARY KEY", "session_id TEXT NOT NULL", "timestamp TEXT NOT NULL",
        "request TEXT NOT NULL", "response TEXT NOT NULL"}},
      {"settings", {"key TEXT PRIMARY KEY", "value TEXT NOT NULL"}},
      {"telemetry_events",
       {"id TEXT PRIMARY KEY", "event_type TEXT NOT NULL", "data TEXT NOT NULL DEFAULT '{}'",
        "timestamp TEXT NOT NULL"}},
      {"proactive_suggestions",
       {"id TEXT PRIMARY KEY", "created_at TEXT NOT NULL", "category TEXT NOT NULL",
        "headline TEXT NOT NULL", "detail TEXT NOT NULL", "raw_data TEXT NOT NULL",
        "dismissed INTEGER NOT NULL DEFAULT 0", "acted_on INTEGER NOT NULL DEFAULT 0"}},
      {"system_scan_results",
       {"id INTEGER PRIMARY KEY", "scan_type TEXT NOT NULL", "category TEXT", "path TEXT",
        "key TEXT", "value_num REAL", "value_text TEXT", "metadata TEXT",
        "stale INTEGER NOT NULL DEFAULT 0", "scanned_at TEXT NOT NULL",
        "generation INTEGER NOT NULL DEFAULT 0"}},
      {"scan_jobs",
       {"id TEXT PRIMARY KEY", "scan_type TEXT NOT NULL", "status TEXT NOT NULL",
        "progress_pct INTEGER NOT NULL DEFAULT 0", "progress_detail TEXT", "budget_secs INTEGER",
        "started_at TEXT", "updated_at TEXT", "completed_at TEXT", "config TEXT"}},
      {"health_scores",
       {"id TEXT PRIMARY KEY", "score INTEGER NOT NULL", "grade TEXT NOT NULL",
        "categories TEXT NOT NULL", "computed_at TEXT NOT NULL", "device_id TEXT"}},
      {"remediation_runs",
       {"id TEXT PRIMARY KEY", "action_id TEXT", "playbook_slug TEXT",
        "status TEXT NOT NULL DEFAULT 'pending'", "score_before TEXT", "score_after TEXT",
        "started_at TEXT", "completed_at TEXT", "created_at TEXT NOT NULL"}},
      {"auto_heal_runs",
       {"id TEXT PRIMARY KEY", "check_id TEXT NOT NULL", "playbook_slug TEXT NOT NULL",
        "session_id TEXT", "triage_reason TEXT", "started_at TEXT NOT NULL",
        "completed_at TEXT", "success INTEGER DEFAULT 0", "score_before INTEGER",
        "score_after INTEGER", "error_message TEXT"}},
      {"knowledge_fts", {"path ", "title ", "body "}},
      {"session_latest_turn",
       {"session_id TEXT PRIMARY KEY", "message_id TEXT NOT NULL", "role TEXT NOT NULL", "content TEXT NOT NULL",
        "timestamp TEXT NOT NULL", "action_taken INTEGER NOT NULL", "action_confirmation INTEGER NOT NULL"}},
  };
  return tables;
}

// Each value has the exact form `indexes()` builds: the table name, then the column names in index
// order, joined by commas without a space. A new index in the schema needs an entry here, since
// the two maps are compared whole.
const std::map<std::string, std::string>& expected_indexes() {
  static const std::map<std::string, std::string> indexes = {
      {"idx_journal_session", "journal(session_id)"},
      {"idx_messages_session", "messages(session_id)"},
      {"idx_messages_session_time", "messages(session_id,timestamp)"},
      {"idx_llm_traces_session", "llm_traces(session_id)"},
      {"idx_telemetry_ts", "telemetry_events(timestamp)"},
      {"idx_ssr_type", "system_scan_results(scan_type)"},
      {"idx_ssr_type_cat", "system_scan_results(scan_type,category)"},
      {"idx_hs_computed", "health_scores(computed_at)"},
      {"idx_rr_action", "remediation_runs(action_id)"},
  };
  return indexes;
}

std::vector<std::string> table_names(Db& db) {
  std::vector<std::string> names;
  // An underscore is a wildcard in LIKE, so it is escaped to match literally. The second filter
  // drops the shadow tables FTS5 creates for itself, such as `knowledge_fts_data`, but keeps
  // `knowledge_fts`, which has nothing after "fts".
  Stmt st = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' AND name NOT LIKE 'knowledge\\_fts\\_%' ESCAPE '\\' ORDER BY name");
  while (st.step()) names.push_back(st.text(0));
  return names;
}

// Rebuilds a declaration from what SQLite reports, in a fixed order: name, type, PRIMARY KEY, NOT
// NULL, DEFAULT. For example `message_count`, INTEGER, 1, 0, 0 becomes "message_count INTEGER NOT
// NULL DEFAULT 0". The strings in `expected_tables()` must follow the same order, whatever order
// the CREATE statement used.
std::vector<std::string> columns(Db& db, const std::string& table) {
  std::vector<std::string> out;
  Stmt st = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
  st.bind(1, table);
  while (st.step()) {
    std::string c = st.text(0) + " " + st.text(1);
    // `pk` is the 1-based position of the column in the primary key and 0 outside it, so any
    // non-zero value counts.
    if (st.int64(4)) c += " PRIMARY KEY";
    if (st.int64(2)) c += " NOT NULL";
    // `dflt_value` is NULL for a column without a default, which the strict `text()` would refuse.
    // It holds the default as SQL text, so a string default keeps its quotes, as in DEFAULT
    // 'pending'.
    if (auto d = st.opt_text(3)) c += " DEFAULT " + *d;
    out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> indexes(Db& db) {
  std::map<std::string, std::string> out;
  // Indexes SQLite makes by itself, such as those behind the TEXT primary keys, have a NULL `sql`.
  // Leaving them out keeps only the ones created by a CREATE INDEX statement.
  Stmt st = db.prepare(
      "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL");
  while (st.step()) {
    std::string name = st.text(0);
    std::string cols;
    // `seqno` is the position within the index. Column order matters here: (session_id,timestamp)
    // and (timestamp,session_id) are different indexes and must give different strings.
    Stmt info = db.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    info.bind(1, name);
    while (info.step()) cols += (cols.empty() ? "" : ",") + info.text(0);
    out[name] = st.text(1) + "(" + cols + ")";
  }
  return out;
}

// Relies on `std::map` iterating in key order, so the result needs no sorting before it is
// compared with the ordered list from `table_names()`.
std::vector<std::string> sorted_names(const std::map<std::string, std::vector<std::string>>& m) {
  std::vector<std::string> names;
  for (const auto& [k, v] : m) names.push_back(k);
  return names;
}

// Every table of the current schema is there with exactly its columns; `exact_order` also checks
// that the columns stand in the order of a fresh file.
void expect_full_schema(Db& db, bool exact_order) {
  // The match is exact in both directions: a missing table fails, and so does a table that
  // `expected_tables()` does not know.
  EXPECT_THAT(table_names(db), ElementsAreArray(sorted_names(expected_tables())));
  for (const auto& [table, cols] : expected_tables()) {
    // ALTER TABLE adds a column at the end, so a migrated file can differ in order from a fresh
    // one. A file from version 0 gets `resolved` in step 3 and `compressed_summary` in step 8,
    // while a fresh file has them the other way round.
    if (exact_order) {
      EXPECT_THAT(columns(db, table), ElementsAreArray(cols)) << table;
    } else {
      EXPECT_THAT(columns(db, table), UnorderedElementsAreArray(cols)) << table;
    }
  }
  EXPECT_EQ(indexes(db), expected_indexes());
  // The column list cannot show that `path` is UNINDEXED or which tokenizer is used, so those are
  // looked for in the stored CREATE statement.
  std::string fts = scalar(db, "SELECT sql FROM sqlite_master WHERE name = 'knowledge_fts'");
  EXPECT_THAT(fts, ::testing::HasSubstr("fts5("));
  EXPECT_THAT(fts, ::testing::HasSubstr("path UNINDEXED"));
  EXPECT_THAT(fts, ::testing::HasSubstr("porter unicode61"));
}

// ---------------------------------------------------------------------------------------
// Files as older builds left them.

// The base tables of the first builds: sessions without compressed_summary and resolved,
// messages without the action columns, journal without the outcome columns.
constexpr std::string_view kOldBase = R"sql(
CREATE TABLE journal (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, timestamp TEXT NOT NULL,
  tool_name TEXT NOT NULL, description TEXT NOT NULL, undo_tool TEXT NOT NULL,
  undo_input TEXT NOT NULL, undone INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_journal_session ON journal(session_id);
CREATE TABLE sessions (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, ended_at TEXT,
  title TEXT, message_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL,
  content TEXT NOT NULL, timestamp TEXT NOT NULL);
CREATE INDEX idx_messages_session ON messages(session_id);
CREATE TABLE llm_traces (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
  timestamp TEXT NOT NULL, request TEXT NOT NULL, response TEXT NOT NULL);
CREATE INDEX idx_llm_traces_session ON llm_traces(session_id);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// What each older build's ladder step left in the file.
void old_step(Db& db, int n) {
  // A step number without a case, such as 2 or 4, changed nothing in the tables and falls through
  // to `default`. A new schema version that does change them needs a case here, or the files built
  // for it will lack the change.
  switch (n) {
    case 1: db.exec(schema::kTelemetryTables); break;
    case 3: db.exec("ALTER TABLE sessions ADD COLUMN resolved INTEGER"); break;
    case 5:
      // SQLite adds one column per ALTER TABLE, hence two statements. A NOT NULL column can only
      // be added with a non-NULL default, which is also the value that existing rows then show.
      db.exec(
          "ALTER TABLE messages ADD COLUMN action_taken INTEGER NOT NULL DEFAULT 0;"
          "ALTER TABLE messages ADD COLUMN action_confirmation INTEGER NOT NULL DEFAULT 0;");
      break;
    case 6: db.exec(schema::kSuggestionsTable); break;
    case 7: db.exec(schema::kScannerTables); break;
    case 8: db.exec("ALTER TABLE sessions ADD COLUMN compressed_summary TEXT"); break;
    case 9: db.exec(schema::kHealthScoresTable); break;
    case 10: db.exec(schema::kRemediationRunsTable); break;
    case 11: db.exec(schema::kAutoHealRunsTable); break;
    case 12:
      db.exec(
          "ALTER TABLE journal ADD COLUMN exit_code INTEGER;"
          "ALTER TABLE journal ADD COLUMN succeeded INTEGER;"
          "ALTER TABLE journal ADD COLUMN paths_touched TEXT;"
          "ALTER TABLE journal ADD COLUMN bytes_freed INTEGER;");
      break;
    case 13:
      db.exec(
          "ALTER TABLE journal ADD COLUMN undo_note TEXT;"
          "ALTER TABLE journal ADD COLUMN undone_at TEXT;");
      break;
    case 14: db.exec("ALTER TABLE sessions ADD COLUMN mode TEXT"); break;
    case 15:
      db.exec(
          "CREATE VIRTUAL TABLE knowledge_fts USING fts5(path UNINDEXED, title, body, "
          "tokenize = 'porter unicode61')");
      break;
    case 16: db.exec("ALTER TABLE sessions ADD COLUMN boot_id TEXT"); break;
    case 17: db.exec("CREATE INDEX idx_messages_session_time ON messages(session_id, timestamp)"); break;
    case 18: db.exec("ALTER TABLE journal ADD COLUMN state TEXT; ALTER TABLE journal ADD COLUMN planned TEXT;"); break;
    case 19: db.exec(schema::kSessionLatestTurns); break;
    default: break;
  }
}

// One or two rows in every table the version has, written with base columns only.
void seed(Db& db, int v) {
  // `sessions`, `messages` and `journal` gain columns on the ladder, so their inserts name the
  // columns and work at every version. `llm_traces` and `settings` keep their base shape and can
  // be filled by position.
  db.exec(
      "INSERT INTO sessions (id, created_at, ended_at, title, message_count) VALUES "
      "('s1', '2024-01-01T00:00:00+00:00', NULL, 'kept title', 2);"
      "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES "
      "('m1', 's1', 'user', 'hello', '2024-01-01T00:00:01+00:00'),"
      "('m2', 's1', 'assistant', 'hi there', '2024-01-01T00:00:02+00:00');"
      "INSERT INTO journal (id, session_id, timestamp, tool_name, description, undo_tool, "
      "undo_input) VALUES ('j1', 's1', '2024-01-01T00:00:03+00:00', 'shell_run', "
      "'removed cache', '', '{}');"
      "INSERT INTO llm_traces VALUES ('t1', 's1', '2024-01-01T00:00:04+00:00', 'rq', 'rs');"
      "INSERT INTO settings VALUES ('telemetry_consent', 'true');");
  // The number in each condition is the ladder step that creates the table, so nothing is inserted
  // into a table the version does not have yet.
  if (v >= 1) db.exec("INSERT INTO telemetry_events VALUES ('e1', 'opened', '{}', 'x')");
  if (v >= 6) {
    db.exec("INSERT INTO proactive_suggestions (id, created_at, category, headline, detail, "
            "raw_data) VALUES ('p1', 'x', 'disk', 'h', 'd', '{}')");
  }
  if (v >= 7) {
    db.exec(
        "INSERT INTO system_scan_results (scan_type, path, scanned_at) VALUES "
        "('disk', '/a', 'x');"
        "INSERT INTO scan_jobs (id, scan_type, status) VALUES ('job1', 'disk', 'done');");
  }
  if (v >= 9) {
    db.exec("INSERT INTO health_scores VALUES ('h1', 90, 'A', '{}', 'x', NULL)");
  }
  if (v >= 10) db.exec("INSERT INTO remediation_runs (id, created_at) VALUES ('r1', 'x')");
  if (v >= 11) {
    db.exec("INSERT INTO auto_heal_runs (id, check_id, playbook_slug, started_at) "
            "VALUES ('a1', 'c', 'p', 'x')");
  }
  if (v >= 15) db.exec("INSERT INTO knowledge_fts VALUES ('/n.md', 'Note', 'body text')");
}

// A file as the build of schema `v` left it, with rows; `extra` runs before seeding.
void build_at_version(const std::string& path, int v,
                      const std::function<void(Db&)>& extra = nullptr) {
  Db db = Db::open(path);
  // The order matters: the base tables must exist before the steps alter them, and the steps must
  // run before `seed()` fills their tables. The connection closes on return, so callers can then
  // read the file's bytes or open it again.
  db.exec(kOldBase);
  // The cap allows a version above the current one: for 20 the loop runs steps 1 to 19, but 20 is
  // what gets stored.
  for (int n = 1; n <= std::min(v, kSchemaVersion); ++n) old_step(db, n);
  // No rows exist yet at this point, so an UPDATE in `extra` would change nothing, and a table
  // dropped here would make `seed()` fail if it fills that table.
  if (extra) extra(db);
  seed(db, v);
  // Version 0 stands for a file without any stored version, so no `schema_version` row is written.
  if (v != 0) set_schema_version(db, v);
}

std::map<std::string, std::int64_t> row_counts(Db& db) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& t : table_names(db)) {
    // `settings` is left out because opening a version 0 file adds the `schema_version` row, so
    // its count may rightly change.
    if (t != "settings") counts[t] = count_rows(db, t);
  }
  return counts;
}

// The sink's callback writes to `lines` through `this`, so the object must stay where it was
// built. `lines` is declared first and therefore outlives `sink`, as members are destroyed in
// reverse order.
struct LogCapture {
  std::vector<std::string> lines;
  ScopedLogSink sink{[this](const std::string& l) { lines.push_back(l); }};
};

// ---------------------------------------------------------------------------------------

TEST_F(JournalTest, FreshFileGetsTheWholeSchemaWithoutBackupOrNoise) {
  // SQLite treats a zero-byte file as a new, empty database, so both starts must lead to the same
  // result.
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "missing file");
    fs::remove(db_path());
    if (empty_file) testing::write_file(db_path(), "");
    LogCapture log;
    Db db = init_db(db_path());
    expect_full_schema(db, /*exact_order=*/true);
    EXPECT_EQ(get_setting(db, "schema_version"), std::to_string(kSchemaVersion));
    EXPECT_FALSE(fs::exists(db_path() + ".pre-migrate.bak"));
    EXPECT_THAT(log.lines, ElementsAre());
  }
}

class LadderTest : public JournalTest, public ::testing::WithParamInterface<int> {};

// Builds a file of the given version, notes its row counts and bytes, opens it with `init_db` and
// compares. The parameter also decides whether a backup and a log line are expected.
TEST_P(LadderTest, ClimbsToCurrentKeepingEveryRow) {
  const int v = GetParam();
  build_at_version(db_path(), v);
  std::map<std::string, std::int64_t> before;
  {
    // `Db::open` runs no migration, so the counts describe the file as built. The block closes
    // this connection before the bytes are read below.
    Db raw = Db::open(db_path());
    before = row_counts(raw);
  }
  const std::string original = *read_file(db_path());
  const std::string backup = db_path() + ".pre-migrate.bak";

  LogCapture log;
  Db db = init_db(db_path());

  expect_full_schema(db, /*exact_order=*/false);
  // A file from a newer schema keeps its number: for 20 the result is max(20, 19) = 20. Every
  // older file ends at 19.
  EXPECT_EQ(get_setting(db, "schema_version"), std::to_string(std::max(v, kSchemaVersion)));
  EXPECT_EQ(get_setting(db, "telemetry_consent"), "true");
  auto after = row_counts(db);
  // Only tables that existed before are compared, so those the ladder adds may hold any number of
  // rows. A table that got lost reads as 0 here, because `operator[]` inserts a zero.
  for (const auto& [table, n] : before) EXPECT_EQ(after[table], n) << table;
  EXPECT_EQ(scalar(db, "SELECT title FROM sessions WHERE id = 's1'"), "kept title");
  // One string checks three columns: "hi there" followed by 0 and 0. If either flag were NULL the
  // whole concatenation would be NULL, so this also shows that old rows received the defaults.
  EXPECT_EQ(scalar(db, "SELECT content || action_taken || action_confirmation FROM messages "
                       "WHERE id = 'm2'"),
            "hi there00");
  EXPECT_EQ(scalar(db, "SELECT description FROM journal WHERE id = 'j1'"), "removed cache");

  // The latest turn of the stored session is kept from the first open on.
  EXPECT_EQ(latest_turns(db).at("s1").id, "m2");

  // A backup and a log line belong to versions 1 to 18 only. Version 0 has no stored version, 19
  // is already current and 20 is newer, so those three open silently.
  if (v >= 1 && v < kSchemaVersion) {
    ASSERT_TRUE(fs::exists(backup));
    // The copy must equal the file byte for byte as it was before opening, which shows it was
    // taken before any migration step wrote to it.
    EXPECT_EQ(*read_file(backup), original);
    EXPECT_THAT(log.lines, ElementsAre("[info] Migrating DB from schema v" + std::to_string(v) +
                                       " to v" + std::to_string(kSchemaVersion) + " (backup: " + backup + ")"));
  } else {
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_THAT(log.lines, ElementsAre());
  }
}

// Covers 0, each version up to the current one, and one beyond it. When `kSchemaVersion` grows,
// the list must grow too, or the newest step and the newer-than-current case go untested.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, LadderTest,
                         ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                           16, 17, 18, 19, 20));

TEST_F(JournalTest, SecondOpenOfACurrentFileChangesNothing) {
  { Db db = init_db(db_path()); }
  LogCapture log;
  Db db = init_db(db_path());
  // The exact order can be demanded here because the file was created fresh rather than migrated.
  expect_full_schema(db, /*exact_order=*/true);
  EXPECT_FALSE(fs::exists(db_path() + ".pre-migrate.bak"));
  EXPECT_THAT(log.lines, ElementsAre());
}

TEST_F(JournalTest, CurrentFileOnlyGetsScannerTablesBack) {
  build_at_version(db_path(), kSchemaVersion, [](Db& db) {
    // A file that claims the current version but lacks a session column: without a ladder nobody adds it.
    db.exec("ALTER TABLE sessions DROP COLUMN boot_id");
  });
  {
    Db raw = Db::open(db_path());
    // Dropped only after the build, because `seed()` inserts into `scan_jobs` for versions from 7
    // on and would fail without the table.
    raw.exec("DROP TABLE scan_jobs");
  }
  LogCapture log;
  Db db = init_db(db_path());
  // The two checks mark the limit of what opening a current file repairs: the scanner table comes
  // back, the missing session column does not.
  EXPECT_TRUE(db.prepares("SELECT id, config FROM scan_jobs"));
  EXPECT_FALSE(db.prepares("SELECT boot_id FROM sessions"));
  EXPECT_FALSE(fs::exists(db_path() + ".pre-migrate.bak"));
  EXPECT_THAT(log.lines, ElementsAre());
}

TEST_F(JournalTest, ColumnsAnOlderBuildAlreadyAddedAreNotAddedTwice) {
  struct Case {
    int version;
    std::string alter;  // what that older build already had
    std::string fill;   // a value in it that must survive
    std::string check;
    std::string expected;
  };
  // Each version stands just before the step that adds the columns: 2 before step 3, 7 before step
  // 8, 11 before step 12. The last case has only two of the four columns of step 12, so that step
  // must skip `exit_code` and `succeeded` yet still add `paths_touched` and `bytes_freed`.
  const Case cases[] = {
      {2, "ALTER TABLE sessions ADD COLUMN resolved INTEGER",
       "UPDATE sessions SET resolved = 1", "SELECT resolved FROM sessions WHERE id = 's1'", "1"},
      {7, "ALTER TABLE sessions ADD COLUMN compressed_summary TEXT",
       "UPDATE sessions SET compressed_summary = 'short'",
       "SELECT compressed_summary FROM sessions WHERE id = 's1'", "short"},
      {11,
       "ALTER TABLE journal ADD COLUMN exit_code INTEGER;"
       "ALTER TABLE journal ADD COLUMN succeeded INTEGER",
       "UPDATE journal SET exit_code = 3, succeeded = 1",
       "SELECT exit_code || '/' || succeeded FROM journal WHERE id = 'j1'", "3/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Only the database is removed, so from the second case on the migration runs with an earlier
    // case's backup still in place.
    fs::remove(db_path());
    build_at_version(db_path(), c.version, [&](Db& db) { db.exec(c.alter); });
    {
      // The fill needs the seeded rows, and the `extra` hook runs before seeding, so the update
      // goes through a separate connection after the build.
      Db raw = Db::open(db_path());
      raw.exec(c.fill);
    }
    Db db = init_db(db_path());
    EXPECT_EQ(get_setting(db, "schema_version"), std::to_string(kSchemaVersion));
    expect_full_schema(db, /*exact_order=*/false);
    EXPECT_EQ(scalar(db, c.check), c.expected);
  }
}

TEST_F(JournalTest, VersionTextIsReadStrictly) {
  struct Case {
    std::string text;
    std::int32_t version;
  };
  // One sign and leading zeros are accepted. Spaces, a fraction, a second sign or a sign without
  // digits give 0. The limits are those of a 32-bit integer: 2147483647 is read as it is, while
  // 2147483648 and -2147483649 are out of range and give 0 rather than a clipped value.
  const Case cases[] = {{"16", 16},         {"+7", 7},           {"-3", -3},
                        {"0007", 7},        {"abc", 0},          {"", 0},
                        {" 5", 0},          {"5 ", 0},           {"5.0", 0},
                        {"+-5", 0},         {"-", 0},            {"2147483647", 2147483647},
                        {"2147483648", 0},  {"-2147483649", 0},  {"99999999999", 0}};
  Db db = init_db(db_path());
  for (const auto& c : cases) {
    // Stored through `set_setting`, because `set_schema_version` takes an integer and could not
    // write malformed text.
    set_setting(db, "schema_version", c.text);
    EXPECT_EQ(get_schema_version(db), c.version) << "'" << c.text << "'";
  }
  // Without the table the query itself fails, and this must also read as 0 instead of throwing.
  db.exec("DROP TABLE settings");
  EXPECT_EQ(get_schema_version(db), 0);
}

TEST_F(JournalTest, UnreadableVersionReRunsTheWholeLadderHarmlessly) {
  // The first four texts read as version 0 and the last as -4. All are below 1, so the file is
  // treated like one without a version: the ladder starts at the first step, with no backup and no
  // log line.
  for (std::string text : {"abc", "", " 5", "99999999999", "-4"}) {
    SCOPED_TRACE(text);
    fs::remove(db_path());
    {
      Db db = init_db(db_path());
      seed(db, kSchemaVersion);
      set_setting(db, "schema_version", text);
    }
    LogCapture log;
    Db db = init_db(db_path());
    EXPECT_EQ(get_setting(db, "schema_version"), std::to_string(kSchemaVersion));
    // The file was fresh before its version was spoiled, so the exact order shows that the
    // repeated steps neither added nor moved a column.
    expect_full_schema(db, /*exact_order=*/true);
    EXPECT_EQ(count_rows(db, "messages"), 2);
    EXPECT_FALSE(fs::exists(db_path() + ".pre-migrate.bak"));
    EXPECT_THAT(log.lines, ElementsAre());
  }
}

// A step fails part-way: everything it did is rolled back and the version stays at the
// last step that completed.
TEST_F(JournalTest, FailedStepLeavesTheLastGoodVersion) {
  // Step 5 adds `action_taken` and `action_confirmation`. Here only the second is already present,
  // which makes the step fail with a duplicate column. A file that has both gets through, as the
  // unreadable-version test above shows.
  build_at_version(db_path(), 4, [](Db& db) {
    db.exec("ALTER TABLE messages ADD COLUMN action_confirmation INTEGER NOT NULL DEFAULT 0");
  });
  LogCapture log;
  try {
    init_db(db_path());
    FAIL() << "expected an error";
  } catch (const InitDbError& e) {
    EXPECT_FALSE(e.damaged());
    // The chain runs from the outermost context to the cause: first the step that failed, then
    // SQLite's own message.
    EXPECT_THAT(e.chain(), ElementsAre("Migration 5 failed",
                                       "duplicate column name: action_confirmation"));
  }
  // Opened with `Db::open`, because `init_db` would start the failing migration again instead of
  // showing what it left behind.
  Db raw = Db::open(db_path());
  EXPECT_EQ(get_schema_version(raw), 4);
  EXPECT_FALSE(raw.prepares("SELECT action_taken FROM messages"));
  EXPECT_EQ(count_rows(raw, "messages"), 2);
}

// Damage is the only reason to set a file aside: everything else leaves it where it is.
TEST_F(JournalTest, FailuresThatAreNotDamageLeaveTheFileAlone) {
  const std::string bak = (data_dir() / "journal.db.bak").string();
  LogCapture log;

  // A migration step that cannot run: a view stands where step 9 creates a table.
  build_at_version(db_path(), 8, [](Db& db) {
    db.exec("CREATE VIEW health_scores AS SELECT 1 AS computed_at");
  });
  try {
    // Goes through `open_journal` rather than `init_db`, since that is the function that moves a
    // damaged file aside and must not do so here.
    open_journal(db_path());
    FAIL() << "expected an error";
  } catch (const InitDbError& e) {
    EXPECT_FALSE(e.damaged());
    // The message comes from creating an index, not a table: the step got as far as indexing
    // `health_scores`, which is a view in this file.
    EXPECT_THAT(e.chain(), ElementsAre("Migration 9 failed", "views may not be indexed"));
  }
  EXPECT_FALSE(fs::exists(bak));
  // The backup is made before the ladder runs, so it remains even though a step failed.
  EXPECT_TRUE(fs::exists(db_path() + ".pre-migrate.bak"));
  {
    Db raw = Db::open(db_path());
    EXPECT_EQ(get_schema_version(raw), 8);
    EXPECT_EQ(count_rows(raw, "messages"), 2);
  }

  // Another connection holds the file locked.
  fs::remove(db_path());
  fs::remove(db_path() + ".pre-migrate.bak");
  build_at_version(db_path(), 5);
  const std::string original = *read_file(db_path());
  {
    Db other = Db::open(db_path());
    // EXCLUSIVE takes the lock at once. A plain BEGIN would lock nothing until its first read or
    // write, and the open below could then succeed.
    other.exec("BEGIN EXCLUSIVE");
    try {
      // With the default timeout SQLite would keep retrying for 5000 ms before reporting the lock;
      // 5 ms keeps the test short.
      open_journal(db_path(), /*busy_timeout_ms=*/5);
      FAIL() << "expected an error";
    } catch (const InitDbError& e) {
      EXPECT_FALSE(e.damaged());
      EXPECT_EQ(e.chain().front(), "Failed to set the journal mode");
      EXPECT_EQ(e.root(), "database is locked");
    }
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(*read_file(db_path()), original);
  EXPECT_FALSE(fs::exists(bak));

  // The file cannot be opened at all.
  const std::string nowhere = (root() / "missing-dir" / "journal.db").string();
  // SQLite creates a missing file but not a missing directory, so this open fails, and the check
  // after it makes sure nobody created the directory instead.
  auto chain = error_chain([&] { open_journal(nowhere); });
  EXPECT_THAT(chain, ElementsAre("Failed to open journal database", "unable to open database file"));
  EXPECT_FALSE(fs::exists(root() / "missing-dir"));

  // The explicit length of 11 (4 + 1 + 6) keeps the NUL inside the string; without it the path
  // would end at "jour". SQLite takes paths as C strings and would stop there too, so such a path
  // must be refused rather than open a different file.
  chain = error_chain([&] { init_db(std::string("jour\0nal.db", 11)); });
  EXPECT_EQ(chain.front(), "Failed to open journal database");
}

TEST_F(JournalTest, DamagedFileIsSetAsideAndReplaced) {
  std::string healthy_then_broken;
  {
    testing::TempDir scratch;
    std::string p = (scratch.path() / "x.db").string();
    {
      Db db = init_db(p);
      // Fifty rows of 200 characters hold 10,000 bytes of content, so the file spans several pages
      // and is much longer than the part overwritten below.
      for (int i = 0; i < 50; ++i) {
        db.prepare("INSERT INTO messages (id, session_id, role, content, timestamp) "
                   "VALUES (?1, 's', 'user', ?2, 't')")
            .bind(1, std::to_string(i))
            .bind(2, std::string(200, 'x'))
            .run();
      }
    }
    // The inner block has closed the connection, so the file is complete on disk. The bytes are
    // kept in a string declared outside, as the scratch directory goes away with this block.
    healthy_then_broken = *read_file(p);
    // Keep the 100-byte header, wreck the schema page behind it.
    for (std::size_t i = 100; i < 4096; ++i) healthy_then_broken[i] = '\xAB';
  }
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The first two cases have no SQLite header, and the second is even shorter than one. The third
  // keeps its header, so it still looks like a database and fails only on its schema page. All of
  // them must count as damaged.
  const Case cases[] = {
      {"garbage", std::string(2000, 'g')},
      {"short garbage", "not a db"},
      {"corrupt page", healthy_then_broken},
  };
  const std::string bak = (data_dir() / "journal.db.bak").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A backup left by the previous case is removed, so the comparison further down can only pass
    // with a copy made in this round.
    fs::remove(bak);
    testing::write_file(db_path(), c.bytes);
    try {
      init_db(db_path());
      FAIL() << "expected an error";
    } catch (const InitDbError& e) {
      EXPECT_TRUE(e.damaged()) << e.what();
    }
    EXPECT_EQ(*read_file(db_path()), c.bytes) << "init_db itself never moves the file";

    ::testing::internal::CaptureStderr();
    Db db = open_journal(db_path());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Warning: journal.db was corrupted. Backed up to journal.db.bak and starting "
              "fresh.\n");
    EXPECT_EQ(*read_file(bak), c.bytes);
    EXPECT_EQ(get_setting(db, "schema_version"), std::to_string(kSchemaVersion));
    // The corrupt file held 50 messages, so a count of 0 shows that the new file starts empty and
    // nothing is salvaged into it.
    EXPECT_EQ(count_rows(db, "messages"), 0);
  }
}

TEST_F(JournalTest, SettingsRoundTrip) {
  Db db = init_db(db_path());
  // A missing key gives no value, while a stored empty string comes back as an empty string.
  // Callers can tell the two apart.
  EXPECT_EQ(get_setting(db, "release_channel"), std::nullopt);
  set_setting(db, "release_channel", "beta");
  set_setting(db, "release_channel", "");
  EXPECT_EQ(get_setting(db, "release_channel"), "");
  // Writing the same key again replaces the row instead of adding a second one.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM settings WHERE key = 'release_channel'"), "1");
  set_setting(db, "naïve ключ", "välue\n2");
  EXPECT_EQ(get_setting(db, "naïve ключ"), "välue\n2");
}

TEST_F(JournalTest, FileMigrationFlagIsSetOnce) {
  Db db = init_db(db_path());
  run_file_migrations(db);
  EXPECT_EQ(get_setting(db, "artifacts_migrated_to_files"), "true");

  // "false" is still a stored value. That it survives the second run shows that the presence of
  // the flag decides, not its content.
  set_setting(db, "artifacts_migrated_to_files", "false");
  run_file_migrations(db);
  EXPECT_EQ(get_setting(db, "artifacts_migrated_to_files"), "false");
}

TEST_F(JournalTest, SettingsFailuresCarryTheirContext) {
  Db db = init_db(db_path());
  db.exec("DROP TABLE settings");
  EXPECT_THAT(error_chain([&] { get_setting(db, "k"); }),
              ElementsAre("Failed to prepare get_setting", "no such table: settings"));
  EXPECT_THAT(error_chain([&] { set_setting(db, "k", "v"); }),
              ElementsAre("Failed to set setting", "no such table: settings"));
  // The flag is read through `get_setting` before anything else, so the failure carries that
  // function's context.
  EXPECT_THAT(error_chain([&] { run_file_migrations(db); }),
              ElementsAre("Failed to prepare get_setting", "no such table: settings"));
  EXPECT_THAT(error_chain([&] { set_schema_version(db, 3); }),
              ElementsAre("Failed to set schema version", "no such table: settings"));

  // A value that is not text (only possible by hand) fails the read with the plain error.
  db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value);"
          "INSERT INTO settings VALUES ('k', X'00')");
  // Preparing succeeds here and the strict column reader throws instead, so the chain has no
  // context entry in front of it.
  EXPECT_THAT(error_chain([&] { get_setting(db, "k"); }),
              ElementsAre("column 0 (value) holds BLOB, not text"));
}

TEST_F(JournalTest, ConnectionMovesAndClosesOnce) {
  Db a = init_db(db_path());
  Db b = std::move(a);
  // The move takes the handle and leaves null behind, so only one of the two objects ever closes
  // the connection.
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(get_setting(b, "schema_version"), std::to_string(kSchemaVersion));
  // An emptied connection can be assigned to again and is then fully usable.
  a = std::move(b);
  EXPECT_TRUE(a.is_open());
  EXPECT_EQ(get_schema_version(a), kSchemaVersion);
}

TEST_F(JournalTest, KeptStatementsComeBackCleanAndCloseWithTheConnection) {
  Db a = init_db(db_path());
  a.exec("CREATE TABLE t (k TEXT, v TEXT)");
  const char* insert = "INSERT INTO t VALUES (?1, ?2)";
  sqlite3_stmt* first = nullptr;
  {
    Stmt st = a.prepare_kept(insert);
    first = st.handle();
    st.bind(1, "a").bind(2, "1").run();
    // The same text while the kept one is out: a statement of its own.
    Stmt other = a.prepare_kept(insert);
    EXPECT_NE(other.handle(), first);
    other.bind(1, "b").bind(2, "2").run();
  }
  // Both statements are gone by now, as the block above has ended. A statement points to its
  // connection object, so none may be out while that object is moved.
  Db b = std::move(a);
  {
    Stmt again = b.prepare_kept(insert);
    // The same handle after the move shows that the kept entries went along with the connection
    // and the text was not prepared again.
    EXPECT_EQ(again.handle(), first);
    again.bind(1, "c").run();  // the last binding of 2 is gone
  }
  EXPECT_EQ(scalar(b, "SELECT group_concat(k || '=' || coalesce(v, 'null'), ',') FROM t"), "a=1,b=2,c=null");
  // A kept statement that fails leaves the connection usable and is handed out again.
  b.exec("CREATE TRIGGER no_x BEFORE INSERT ON t WHEN NEW.k = 'x' BEGIN SELECT RAISE(ABORT, 'no x'); END");
  // The temporary statement is destroyed while the exception unwinds, which hands the kept one
  // back. Otherwise the next call would find it still marked as in use.
  EXPECT_THAT(error_chain([&] { b.prepare_kept(insert).bind(1, "x").run(); }), ElementsAre("no x"));
  b.prepare_kept(insert).bind(1, "d").run();
  // The rows are a, b, c and d. The trigger aborted the insert of x, so it is not counted.
  EXPECT_EQ(count_rows(b, "t"), 4);
  b = Db();  // closes: the kept statements are finalized with it
  EXPECT_FALSE(b.is_open());
}

}  // namespace
}  // namespace tolk::journal
