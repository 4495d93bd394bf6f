/*
 * Answers the health commands from the checks stored in the journal; only run_health_check starts
 * a scan. Reading the score and exporting the report both take the enabled categories from the
 * data directory, then lock the database and score the stored rows at the current time. The score
 * goes out as JSON or as a text report, and the settings links come from a fixed table that needs
 * no state.
 */
#include "commands/health.hpp"

#include <array>
#include <utility>

#include "app/app_state.hpp"
#include "app/health_check.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"
#include "core/env.hpp"
#include "core/time.hpp"
#include "diagnosis/health.hpp"

namespace tolk::commands::health {

namespace dh = diagnosis::health;

namespace {

constexpr const char* kNoHealthData = "No health data available. Run a health check first.";
constexpr const char* kSipFromRecovery = "SIP must be changed from Recovery Mode (csrutil enable)";

// Ids are matched whole, and two checks may share a pane. The views point at string literals, so a
// returned link stays valid for the life of the program.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kFixPanes{{
    {"updates.os", "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"},
    {"security.xprotect", "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"},
    {"security.firewall", "x-apple.systempreferences:com.apple.Network-Settings.extension?Firewall"},
    {"security.filevault", "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?FileVault"},
    {"security.gatekeeper", "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"},
    {"security.screen_lock", "x-apple.systempreferences:com.apple.Lock-Screen-Settings.extension"},
    {"backups.timemachine", "x-apple.systempreferences:com.apple.Time-Machine-Settings.extension"},
    {"backups.timemachine_dest", "x-apple.systempreferences:com.apple.Time-Machine-Settings.extension"},
}};

}  // namespace

std::optional<std::string_view> health_fix_url(std::string_view check_id) {
  for (const auto& [id, url] : kFixPanes) {
    if (id == check_id) return url;
  }
  return std::nullopt;
}

CommandAnswer run_health_check(const Context& ctx, const Args&) {
  try {
    return CommandAnswer::success(app::run_health_check(ctx.app(), ctx.state<app::AppState>()));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  }
}

CommandAnswer get_health_score(const Context& ctx, const Args&) {
  const auto& state = ctx.state<app::AppState>();
  // Read before the lock is taken, so the journal is not held during file access.
  auto enabled = dh::enabled_categories_from_config(state.app_data_dir);
  auto conn = state.db->lock();
  auto score = dh::score_stored(*conn, enabled, clock().now());
  if (score) {
    try {
      dh::store_score(*conn, *score, true);
    } catch (const std::exception&) {
      // The score is answered whether or not the history took it.
    }
  }
  try {
    // An empty score is no error here: it becomes the text "null".
    return CommandAnswer::success(dh::score_json(score));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  }
}

CommandAnswer get_health_history(const Context& ctx, const Args& args) {
  // A null limit counts as absent and gets the default, but 0 is kept and gives an empty list.
  const auto limit = args.optional_uint("limit").value_or(dh::kHistoryDefault);
  try {
    auto conn = ctx.state<app::AppState>().db->lock();
    return CommandAnswer::success(dh::history_json(*conn, limit));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
}

CommandAnswer export_health_report(const Context& ctx, const Args&) {
  const auto& state = ctx.state<app::AppState>();
  auto enabled = dh::enabled_categories_from_config(state.app_data_dir);
  std::optional<dh::HealthScore> score;
  {
    // The lock covers only the scoring. The score is a value of its own, so the report is rendered
    // after others can use the journal again.
    auto conn = state.db->lock();
    score = dh::score_stored(*conn, enabled, clock().now());
  }
  if (!score) return CommandAnswer::failure(kNoHealthData);
  return CommandAnswer::success(
      dh::render_report(dh::without_home(std::move(*score), home_dir()), dh::host_name(), clock().now()));
}

CommandAnswer open_health_fix(const Context&, const Args& args) {
  const std::string& id = args.text("checkId");
  // Tested before the table, which has no entry for it; otherwise the user would get the general
  // "No settings pane" message instead of the way to change it.
  if (id == "security.sip") return CommandAnswer::failure(kSipFromRecovery);
  auto url = health_fix_url(id);
  if (!url) return CommandAnswer::failure("No settings pane for check: " + id);
  try {
    settings_links::spawn_open(desktop_calls(), {std::string(*url)});
  } catch (const Error& e) {
    return CommandAnswer::failure(e.message());
  }
  return CommandAnswer::success(nullptr);
}

}  // namespace tolk::commands::health
