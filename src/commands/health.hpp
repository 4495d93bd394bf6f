#pragma once
// The health check, its score and history, the report and the settings pane for a failed
// check. Answers that hold a score are JSON texts the frontend parses, or exactly "null" when
// no current check is stored.
#include <optional>
#include <string_view>

#include "commands/dispatcher.hpp"

namespace tolk::commands::health {

// Runs the scanners, scores, stores, and starts the fleet check-in. On a thread of its own:
// it waits on the scanners, never holding the journal lock meanwhile.
CommandAnswer run_health_check(const Context& ctx, const Args& args);
// Scores what is stored now, without scanning. A history row is added only when the score
// differs from the newest one, so reading the score does not grow the history.
CommandAnswer get_health_score(const Context& ctx, const Args& args);
// `limit` rows, newest first (30 when absent; never more than the history keeps).
CommandAnswer get_health_history(const Context& ctx, const Args& args);
// The plain-text report of what is stored; no home folder path appears in it.
CommandAnswer export_health_report(const Context& ctx, const Args& args);
// Opens the settings pane that fixes a check, through the desktop's opener.
CommandAnswer open_health_fix(const Context& ctx, const Args& args);

// The settings link for a check id (exact and case-sensitive), none for a check without one.
std::optional<std::string_view> health_fix_url(std::string_view check_id);

}  // namespace tolk::commands::health
