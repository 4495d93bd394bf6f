#pragma once
// The statements that create the tables of journal.db. Shared by the opening code and
// the tests that compare a migrated file with a fresh one.
#include <string_view>

namespace tolk::journal::schema {

// The base tables as a fresh file has them (sessions with compressed_summary and
// resolved, messages without the action columns).
extern const std::string_view kBaseTables;
extern const std::string_view kTelemetryTables;       // step 1
extern const std::string_view kSuggestionsTable;      // step 6
extern const std::string_view kScannerTables;         // step 7 and every open
extern const std::string_view kHealthScoresTable;     // step 9
extern const std::string_view kRemediationRunsTable;  // step 10
extern const std::string_view kAutoHealRunsTable;     // step 11
extern const std::string_view kMessagesSessionTimeIndex;  // step 17
// The kept latest turn of every session, its triggers, and its filling from the messages
// already stored.
extern const std::string_view kSessionLatestTurns;  // step 19

}  // namespace tolk::journal::schema
