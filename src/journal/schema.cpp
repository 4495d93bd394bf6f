#include "journal/schema.hpp"

namespace tolk::journal::schema {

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

const std::string_view kTelemetryTables = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_events (
    id TEXT PRIMARY KEY,
    event_type TEXT NOT NULL,
    data TEXT NOT NULL DEFAULT '{}',
    timestamp TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_telemetry_ts ON telemetry_events(timestamp);
)sql";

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

const std::string_view kMessagesSessionTimeIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_messages_session_time ON messages(session_id, timestamp);
)sql";

}  // namespace tolk::journal::schema
