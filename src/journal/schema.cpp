/*
 * Holds the SQL scripts that build the journal database; nothing here runs them. The CREATE
 * statements use IF NOT EXISTS, so a script can run again on a file that has its tables, but it
 * then leaves existing columns as they are. Order matters: the messages table from the first
 * script must exist before the session-time index and the latest-turn triggers. The latest-turn
 * script also reads action_taken and action_confirmation, which the first script does not create,
 * and it ends by emptying and refilling its table, so a rerun rebuilds the copies.
 */
#include "journal/schema.hpp"

namespace tolk::journal::schema {

// The extern declarations in the header give these constants external linkage; a namespace-level
// const would otherwise be private to this source. No foreign keys tie the tables together, so a
// message may name a session without a row, and deletion has to visit each table. With a TEXT
// primary key the hidden rowid remains, and the latest-turn script uses it to break ties between
// equal timestamps; WITHOUT ROWID on messages would break that. A NULL in resolved means no answer
// yet, distinct from 0.
const std::string_view kBaseTables = R"sql(
CREATE TABLE IF NOT EXISTS journal (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    description TEXT NOT NULL,
    undo_tool TEXT NOT NULL,
    undo_input TEXT NOT NULL,
    undone INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_journal_session ON journal(session_id);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    ended_at TEXT,
    title TEXT,
    message_count INTEGER NOT NULL DEFAULT 0,
    compressed_summary TEXT,
    resolved INTEGER
);
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE TABLE IF NOT EXISTS llm_traces (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    request TEXT NOT NULL,
    response TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_llm_traces_session ON llm_traces(session_id);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Events carry no session_id column, so deleting a session leaves them in place. An insert without
// data stores an empty JSON object rather than failing on NOT NULL.
const std::string_view kTelemetryTables = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_events (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    data TEXT NOT NULL DEFAULT '{}',
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_telemetry_ts ON telemetry_events(timestamp);
)sql";

// The two flags start at 0 and are independent columns, so a row can have both set. The text
// columns have no defaults: an insert that omits one fails.
const std::string_view kSuggestionsTable = R"sql(
CREATE TABLE IF NOT EXISTS proactive_suggestions (
    id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    category TEXT NOT NULL,
    headline TEXT NOT NULL,
    detail TEXT NOT NULL,
    raw_data TEXT NOT NULL,
    dismissed INTEGER NOT NULL DEFAULT 0,
    acted_on INTEGER NOT NULL DEFAULT 0
);
)sql";

// The INTEGER primary key is an alias of the rowid, so SQLite assigns it when an insert leaves it
// out. Nothing in this script stops two rows with the same scan_type and path; the rule of one row
// per pair has to be kept by whoever writes. REAL turns a stored integer into a floating value. A
// new scan job may omit its times and budget, which then read as NULL, while progress_pct starts
// at 0.
const std::string_view kScannerTables = R"sql(
CREATE TABLE IF NOT EXISTS system_scan_results (
    id INTEGER PRIMARY KEY,
    scan_type TEXT NOT NULL,
    category TEXT,
    path TEXT,
    key TEXT,
    value_num REAL,
    value_text TEXT,
    metadata TEXT,
    stale INTEGER NOT NULL DEFAULT 0,
    scanned_at TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ssr_type ON system_scan_results(scan_type);
CREATE INDEX IF NOT EXISTS idx_ssr_type_cat ON system_scan_results(scan_type, category);
CREATE TABLE IF NOT EXISTS scan_jobs (
    id TEXT PRIMARY KEY,
    scan_type TEXT NOT NULL,
    status TEXT NOT NULL,
    progress_pct INTEGER NOT NULL DEFAULT 0,
    progress_detail TEXT,
    budget_secs INTEGER,
    started_at TEXT,
    updated_at TEXT,
    completed_at TEXT,
    config TEXT
);
)sql";

// INTEGER is only an affinity in SQLite: text that is not a number is stored as text, so readers
// must check the type. The index on computed_at can be walked backwards for newest-first lists
// without sorting. Inserts that name no columns rely on the order given here.
const std::string_view kHealthScoresTable = R"sql(
CREATE TABLE IF NOT EXISTS health_scores (
    id TEXT PRIMARY KEY,
    score INTEGER NOT NULL,
    grade TEXT NOT NULL,
    categories TEXT NOT NULL,
    computed_at TEXT NOT NULL,
    device_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_hs_computed ON health_scores(computed_at);
)sql";

// Here started_at may be NULL while created_at may not, so a row can exist before its run begins,
// with the status defaulting to 'pending'. The scores are TEXT, unlike the INTEGER scores of
// auto_heal_runs, so the two are not interchangeable.
const std::string_view kRemediationRunsTable = R"sql(
CREATE TABLE IF NOT EXISTS remediation_runs (
    id TEXT PRIMARY KEY,
    action_id TEXT,
    playbook_slug TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    score_before TEXT,
    score_after TEXT,
    started_at TEXT,
    completed_at TEXT,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_rr_action ON remediation_runs(action_id);
)sql";

// A row needs its started_at from the beginning. An insert that leaves out success reads back as
// 0, the same value as a stored failure, so success alone does not tell the two apart.
const std::string_view kAutoHealRunsTable = R"sql(
CREATE TABLE IF NOT EXISTS auto_heal_runs (
    id TEXT PRIMARY KEY,
    check_id TEXT NOT NULL,
    playbook_slug TEXT NOT NULL,
    session_id TEXT,
    triage_reason TEXT,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    success INTEGER DEFAULT 0,
    score_before INTEGER,
    score_after INTEGER,
    error_message TEXT
);
)sql";

// With session_id fixed by equality, the entries of one session lie in timestamp order. A query
// for the newest few can walk them backwards and stop at its limit, with no sort; swapping the two
// columns would lose that.
const std::string_view kMessagesSessionTimeIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_session_time ON messages(session_id, timestamp);
)sql";

// Each session's newest turn ("user" or "assistant" message; on equal times the one
// inserted last), a copy kept by triggers wherever messages are written, so the session list
// reads one small table instead of searching the messages or looking each turn up among
// them. The triggers keep it right for every writer of the file: inserts, deletes of single
// messages or whole sessions, rewrites of a message's id, session, role or time, and
// rewrites of the kept message's text or flags.
const std::string_view kSessionLatestTurns = R"sql(
CREATE TABLE IF NOT EXISTS session_latest_turn (
    session_id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    action_taken INTEGER NOT NULL,
    action_confirmation INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS session_latest_turn_insert AFTER INSERT ON messages
WHEN NEW.role IN ('user', 'assistant')
BEGIN
    INSERT INTO session_latest_turn
        (session_id, message_id, role, content, timestamp, action_taken, action_confirmation)
    VALUES (NEW.session_id, NEW.id, NEW.role, NEW.content, NEW.timestamp, NEW.action_taken, NEW.action_confirmation)
    ON CONFLICT (session_id) DO UPDATE SET message_id = excluded.message_id, role = excluded.role,
        content = excluded.content, timestamp = excluded.timestamp, action_taken = excluded.action_taken,
        action_confirmation = excluded.action_confirmation
    WHERE excluded.timestamp >= session_latest_turn.timestamp;
END;
CREATE TRIGGER IF NOT EXISTS session_latest_turn_delete AFTER DELETE ON messages
WHEN OLD.id = (SELECT message_id FROM session_latest_turn WHERE session_id = OLD.session_id)
BEGIN
    DELETE FROM session_latest_turn WHERE session_id = OLD.session_id;
    INSERT INTO session_latest_turn
        (session_id, message_id, role, content, timestamp, action_taken, action_confirmation)
    SELECT session_id, id, role, content, timestamp, action_taken, action_confirmation FROM messages
    WHERE session_id = OLD.session_id AND role IN ('user', 'assistant')
    ORDER BY timestamp DESC, rowid DESC LIMIT 1;
END;
CREATE TRIGGER IF NOT EXISTS session_latest_turn_update AFTER UPDATE ON messages
WHEN OLD.id IS NOT NEW.id OR OLD.session_id IS NOT NEW.session_id OR OLD.role IS NOT NEW.role
    OR OLD.timestamp IS NOT NEW.timestamp
    OR OLD.id = (SELECT message_id FROM session_latest_turn WHERE session_id = OLD.session_id)
BEGIN
    DELETE FROM session_latest_turn WHERE session_id IN (OLD.session_id, NEW.session_id);
    INSERT INTO session_latest_turn
        (session_id, message_id, role, content, timestamp, action_taken, action_confirmation)
    SELECT session_id, id, role, content, timestamp, action_taken, action_confirmation FROM messages
    WHERE session_id = OLD.session_id AND role IN ('user', 'assistant')
    ORDER BY timestamp DESC, rowid DESC LIMIT 1;
    INSERT OR REPLACE INTO session_latest_turn
        (session_id, message_id, role, content, timestamp, action_taken, action_confirmation)
    SELECT session_id, id, role, content, timestamp, action_taken, action_confirmation FROM messages
    WHERE session_id = NEW.session_id AND role IN ('user', 'assistant')
    ORDER BY timestamp DESC, rowid DESC LIMIT 1;
END;
DELETE FROM session_latest_turn;
INSERT INTO session_latest_turn
    (session_id, message_id, role, content, timestamp, action_taken, action_confirmation)
SELECT session_id, id, role, content, timestamp, action_taken, action_confirmation FROM (
    SELECT session_id, id, role, content, timestamp, action_taken, action_confirmation,
           ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY timestamp DESC, rowid DESC) AS rn
    FROM messages WHERE role IN ('user', 'assistant'))
WHERE rn = 1;
)sql";

}  // namespace tolk::journal::schema
