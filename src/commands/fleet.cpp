/*
 * Answers the fleet commands by handing the data directory and the call's arguments to the fleet
 * library and wrapping what comes back as a success or a failure. No link is kept in memory here:
 * it is looked up from the data directory on each call, so unlinking takes effect at once.
 * Starting a playbook is the longest path: orchestrator session, then journal row, then report to
 * the dashboard, and only the first of these decides the answer.
 */
#include "commands/fleet.hpp"

#include "app/app_state.hpp"
#include "commands/settings.hpp"
#include "core/time.hpp"
#include "fleet/actions.hpp"
#include "fleet/enrollment.hpp"
#include "fleet/ports.hpp"

namespace tolk::commands::fleet {

namespace f = ::tolk::fleet;

namespace {

const std::filesystem::path& data_dir(const Context& ctx) { return ctx.state<app::AppState>().app_data_dir; }

// Stored as the kind of trigger in the session's context; the tests compare the literal text.
constexpr const char* kFleetDispatch = "fleet_dispatch";

}  // namespace

CommandAnswer link_dashboard(const Context& ctx, const Args& args) {
  try {
    return CommandAnswer::success(f::link_dashboard(data_dir(ctx), args.text("enrollmentUrl")));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
}

CommandAnswer unlink_dashboard(const Context& ctx, const Args&) {
  f::unlink_dashboard(data_dir(ctx));
  return CommandAnswer::success(nullptr);
}

CommandAnswer get_dashboard_status(const Context& ctx, const Args&) {
  return CommandAnswer::success(f::dashboard_status(data_dir(ctx)));
}

CommandAnswer get_fleet_actions(const Context& ctx, const Args&) {
  return CommandAnswer::success(f::get_fleet_actions(data_dir(ctx)));
}

CommandAnswer resolve_fleet_action(const Context& ctx, const Args& args) {
  try {
    f::resolve_fleet_action(data_dir(ctx), args.text("actionId"), args.text("status"));
    return CommandAnswer::success(nullptr);
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
}

CommandAnswer start_fleet_playbook(const Context& ctx, const Args& args) {
  const app::AppState& state = ctx.state<app::AppState>();
  const std::string& action_id = args.text("actionId");
  std::string session_id;
  {
    // Session and trigger context are set under one lock, so no other holder of it can find the
    // session without its trigger.
    auto orchestrator = state.orchestrator->lock();
    session_id = orchestrator->create_session();
    orchestrator->set_trigger_context(session_id, knowledge::TriggerContext{kFleetDispatch, action_id, std::nullopt});
  }
  // The orchestrator lock is released before the database is taken: never both at once.
  try {
    auto conn = state.db->lock();
    with_context("Failed to insert session record", [&] {
      conn->prepare("INSERT INTO sessions (id, created_at, message_count) VALUES (?1, ?2, 0)")
          .bind(1, session_id)
          .bind(2, rfc3339(clock().now()))
          .run();
    });
  } catch (const std::exception&) {
    // The session lives in memory and goes on; its row is what a restart would miss.
  }
  // The report is a courtesy to the dashboard: neither its absence nor its failure is logged.
  if (auto link = f::DashboardConfig::load(state.app_data_dir)) {
    // Caught here so that a dashboard that is down cannot turn an opened session into a failed
    // command.
    try {
      f::report_action_status(*link, action_id, "completed");
    } catch (const std::exception&) {
    }
  }
  // The slug is echoed back without being looked up, so an unknown one still gets a session.
  ojson result = ojson::object();
  result["playbook_slug"] = args.text("playbookSlug");
  result["session_id"] = session_id;
  return CommandAnswer::success(to_compact(result));
}

CommandAnswer verify_remediation(const Context& ctx, const Args& args) {
  // The port may not be registered, or may hold an empty function; calling that would throw
  // std::bad_function_call.
  auto health = ctx.app()->state().try_get<f::HealthCheckPort>();
  if (!health || !health->run) return CommandAnswer::failure("Health check is not available");
  std::string score;
  try {
    score = health->run();
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  }
  // The port answers the text "null" when there is no score; stopping here keeps that from being
  // pushed as a result.
  if (score == "null") return CommandAnswer::failure("No health data after rescan");
  return CommandAnswer::success(f::push_remediation_result(data_dir(ctx), args.text("actionId"), score));
}

}  // namespace tolk::commands::fleet
