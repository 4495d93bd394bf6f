// The command table: one row per frontend command whose body is built. A row gives the
// exact name, where it runs, what the shell injects (in order), the arguments with their
// kinds (in order) and the body. Later work adds its rows here; a name without a row is
// answered as an unknown command.
#include "app/app_state.hpp"
#include "app/surface_host.hpp"
#include "app/updater.hpp"
#include "commands/agent_control.hpp"
#include "commands/agent_turn.hpp"
#include "commands/consumer.hpp"
#include "commands/diagnosis.hpp"
#include "commands/dispatcher.hpp"
#include "commands/fleet.hpp"
#include "commands/health.hpp"
#include "commands/knowledge.hpp"
#include "commands/policy.hpp"
#include "commands/safety.hpp"
#include "commands/scanner.hpp"
#include "commands/server_content.hpp"
#include "commands/session.hpp"
#include "commands/session_records.hpp"
#include "commands/settings.hpp"
#include "commands/surface_documents.hpp"
#include "commands/system.hpp"
#include "commands/telemetry.hpp"
#include "commands/updater.hpp"

namespace tolk::commands {

std::vector<CommandRow> command_table() {
  using K = ArgKind;
  const Inject app_state = state<app::AppState>("AppState");
  const Inject surface_host = state<app::SurfaceHostState>("SurfaceHostState");
  namespace s = settings;
  namespace c = consumer;
  namespace u = updater;
  namespace turn = agent_turn;
  namespace control = agent_control;
  namespace records = session_records;
  const Inject pending_update = state<app::PendingUpdate>("PendingUpdate");

  return {
      // The chat: turns, card events and what reaches into a running turn. A turn can wait
      // minutes on the model and on approvals, so it does not hold a pool worker meanwhile;
      // approve, deny and cancel get threads of their own too, so they answer whatever the
      // pool is doing.
      {"send_message", Runs::OwnThread, {app_handle(), app_state},
       {{"sessionId", K::Text}, {"message", K::Text}, {"isConfirmation", K::OptionalBoolean}}, turn::send_message},
      {"send_message_v2", Runs::OwnThread, {app_handle(), app_state},
       {{"sessionId", K::Text}, {"message", K::Text}, {"isConfirmation", K::OptionalBoolean}}, turn::send_message_v2},
      {"send_user_event", Runs::OwnThread, {app_handle(), app_state},
       {{"sessionId", K::Text}, {"eventType", K::UserEventType}, {"payload", K::OptionalText}}, turn::send_user_event},
      {"set_seed_context", Runs::OwnThread, {app_state}, {{"sessionId", K::Text}, {"context", K::Text}},
       turn::set_seed_context},
      {"approve_action", Runs::OwnThread, {app_state}, {{"approvalId", K::Text}}, control::approve_action},
      {"deny_action", Runs::OwnThread, {app_state}, {{"approvalId", K::Text}}, control::deny_action},
      {"cancel_processing", Runs::OwnThread, {app_state}, {{"sessionId", K::Text}, {"reason", K::OptionalText}},
       control::cancel_processing},
      {"store_secret", Runs::OwnThread, {app_state},
       {{"sessionId", K::Text}, {"secretName", K::Text}, {"secretValue", K::Text}}, control::store_secret},
      {"app_tool_call", Runs::OwnThread, {app_handle(), app_state},
       {{"sessionId", K::Text}, {"resourceUri", K::Text}, {"toolName", K::Text}, {"args", K::JsonValue}},
       control::app_tool_call},

      // Sessions. Those that wait for the orchestrator (and so for a running turn) run on a
      // thread of their own; the database-only ones answer from the pool.
      {"create_session", Runs::OwnThread, {app_state}, {}, records::create_session},
      {"get_session", Runs::OwnThread, {app_state}, {{"sessionId", K::Text}}, records::get_session},
      {"rename_session", Runs::Task, {app_state}, {{"sessionId", K::Text}, {"title", K::Text}},
       records::rename_session},
      {"delete_session", Runs::OwnThread, {app_state}, {{"sessionId", K::Text}}, records::delete_session},
      {"mark_action_taken", Runs::Task, {app_state}, {{"messageId", K::Text}}, records::mark_action_taken},
      {"record_action_confirmation", Runs::Task, {app_state}, {{"sessionId", K::Text}, {"message", K::Text}},
       records::record_action_confirmation},
      {"list_sessions", Runs::Task, {app_state}, {}, records::list_sessions},
      {"get_session_messages", Runs::Task, {app_state}, {{"sessionId", K::Text}}, records::get_session_messages},
      {"export_session", Runs::Task, {app_state}, {{"sessionId", K::Text}}, records::export_session},
      {"end_session", Runs::OwnThread, {app_state}, {{"sessionId", K::Text}}, records::end_session},
      {"mark_resolved", Runs::Task, {app_state}, {{"sessionId", K::Text}, {"resolved", K::Boolean}},
       records::mark_resolved},
      {"get_session_summary", Runs::OwnThread, {app_state}, {{"sessionId", K::Text}}, records::get_session_summary},

      // Settings and preferences.
      {"act_on_proactive_suggestion", Runs::Task, {app_state}, {{"id", K::Text}}, s::act_on_proactive_suggestion},
      {"dismiss_proactive_suggestion", Runs::Task, {app_state}, {{"id", K::Text}}, s::dismiss_proactive_suggestion},
      {"get_app_version", Runs::Task, {}, {}, s::get_app_version},
      {"get_auto_heal_enabled", Runs::Task, {app_state}, {}, s::get_auto_heal_enabled},
      {"get_feedback_context", Runs::Task, {app_state}, {}, s::get_feedback_context},
      {"get_proactive_enabled", Runs::Task, {app_state}, {}, s::get_proactive_enabled},
      {"get_session_mode", Runs::Task, {app_state}, {{"sessionId", K::Text}}, s::get_session_mode},
      {"get_telemetry_consent", Runs::Task, {app_state}, {}, s::get_telemetry_consent},
      {"set_auto_heal_enabled", Runs::Task, {app_state}, {{"enabled", K::Boolean}}, s::set_auto_heal_enabled},
      {"set_locale", Runs::Task, {app_state}, {{"sessionId", K::Text}, {"locale", K::Text}}, session::set_locale},
      {"set_proactive_enabled", Runs::Task, {app_state}, {{"enabled", K::Boolean}}, s::set_proactive_enabled},
      {"set_session_mode", Runs::Task, {app_state}, {{"sessionId", K::Text}, {"mode", K::Text}},
       session::set_session_mode},
      {"set_telemetry_consent", Runs::Task, {app_state}, {{"enabled", K::Boolean}}, s::set_telemetry_consent},
      {"track_event", Runs::Task, {app_state}, {{"eventType", K::Text}, {"data", K::Text}}, s::track_event},

      // Model connection check and credential reset.
      {"check_proxy_status", Runs::Task, {app_state}, {}, s::check_proxy_status},
      {"clear_auth", Runs::Task, {app_state}, {}, s::clear_auth},

      // Account and device.
      {"check_backend_reachable", Runs::Task, {}, {}, c::check_backend_reachable},
      {"consumer_complete_sign_in", Runs::Task, {app_handle(), app_state}, {{"token", K::Text}},
       c::consumer_complete_sign_in},
      {"consumer_ensure_device_id", Runs::Task, {app_state}, {}, c::consumer_ensure_device_id},
      {"consumer_has_session", Runs::Task, {app_state}, {}, c::consumer_has_session},
      {"consumer_notify_app_open", Runs::Task, {app_state}, {}, c::consumer_notify_app_open},
      {"consumer_request_magic_link", Runs::Task, {app_handle(), app_state}, {{"email", K::Text}},
       c::consumer_request_magic_link},
      {"consumer_sign_out", Runs::Task, {app_state}, {}, c::consumer_sign_out},

      // Telemetry.
      {"consumer_track", Runs::Task, {app_state},
       {{"eventType", K::Text}, {"conversationId", K::OptionalText}, {"detail", K::OptionalText}},
       telemetry::consumer_track},

      // System integration.
      {"available_settings_panes", Runs::Task, {}, {}, settings_links::available_settings_panes},
      {"open_settings_pane", Runs::Task, {}, {{"pane", K::Text}}, settings_links::open_settings_pane},
      {"open_trash", Runs::OwnThread, {}, {}, system::open_trash},
      {"share_text", Runs::Task, {app_handle()}, {{"text", K::Text}}, system::share_text},
      {"system_restart", Runs::Task, {}, {}, system::system_restart},

      // Updates and the update watchdog. Checks, downloads and installs wait on the network
      // and on each other's lock, so they do not hold pool workers while they wait.
      {"get_auto_update_enabled", Runs::Task, {app_state}, {}, u::get_auto_update_enabled},
      {"get_auto_update_prompted", Runs::Task, {app_state}, {}, u::get_auto_update_prompted},
      {"get_last_update_attempt", Runs::Task, {app_state}, {}, u::get_last_update_attempt},
      {"get_release_channel", Runs::Task, {app_state}, {}, u::get_release_channel},
      {"set_auto_update_enabled", Runs::Task, {app_state}, {{"enabled", K::Boolean}}, u::set_auto_update_enabled},
      {"set_auto_update_prompted", Runs::Task, {app_state}, {}, u::set_auto_update_prompted},
      {"set_last_update_attempt", Runs::Task, {app_state}, {{"value", K::Text}}, u::set_last_update_attempt},
      {"set_release_channel", Runs::Task, {app_state}, {{"channel", K::Text}}, u::set_release_channel},
      {"updater_check", Runs::OwnThread, {app_handle(), app_state, pending_update}, {}, u::updater_check},
      {"updater_download", Runs::OwnThread, {app_handle(), pending_update}, {}, u::updater_download},
      {"updater_install", Runs::OwnThread, {app_handle(), pending_update}, {}, u::updater_install},
      {"frontend_healthy", Runs::Task, {app_handle(), app_state}, {}, u::frontend_healthy},

      // The change log and the machine facts.
      {"get_changes", Runs::Task, {app_state}, {{"sessionId", K::Text}}, safety::get_changes},
      {"get_start_notices", Runs::Task, {app_state}, {}, safety::get_start_notices},
      {"get_machine_context", Runs::Task, {app_state}, {}, diagnosis::get_machine_context},
      // Quick diagnosis cards wait seconds on their probes: a thread each, not a pool worker.
      {"get_diagnosis", Runs::OwnThread, {app_state}, {{"problem", K::Text}}, diagnosis::get_diagnosis},
      {"get_diagnosis_partial", Runs::OwnThread, {app_state}, {{"problem", K::Text}},
       diagnosis::get_diagnosis_partial},

      // Scan jobs. A trigger waits until its scan has started, which can be a step of another
      // scan away, so it does not hold a pool worker meanwhile.
      {"pause_scan", Runs::Task, {app_state}, {{"scanType", K::Text}}, scanner::pause_scan},
      {"resume_scan", Runs::Task, {app_state}, {{"scanType", K::Text}}, scanner::resume_scan},
      {"trigger_scan", Runs::OwnThread, {app_state}, {{"scanType", K::Text}}, scanner::trigger_scan},
      {"get_scan_jobs", Runs::Task, {app_state}, {}, scanner::get_scan_jobs},

      // Knowledge notes.
      {"delete_knowledge_file", Runs::Task, {app_state}, {{"path", K::Text}}, knowledge::delete_knowledge_file},
      {"list_knowledge", Runs::Task, {app_state}, {{"category", K::OptionalText}}, knowledge::list_knowledge},
      {"read_knowledge_file", Runs::Task, {app_state}, {{"path", K::Text}}, knowledge::read_knowledge_file},

      // The server policy's flags and translations (answered in place).
      {"policy_i18n_bundles", Runs::InPlace, {app_state}, {}, c::policy_i18n_bundles},
      {"policy_remote_flags", Runs::InPlace, {app_state}, {}, c::policy_remote_flags},

      // Knowledge restore, server documents, reports and intents.
      {"acquisition_intent_message", Runs::OwnThread, {app_state}, {}, c::acquisition_intent_message},
      {"consumer_dismiss_knowledge_restore_sign_in", Runs::Task, {app_state}, {},
       c::consumer_dismiss_knowledge_restore_sign_in},
      {"consumer_get_report", Runs::Task, {app_state}, {{"id", K::Text}}, c::consumer_get_report},
      {"consumer_knowledge_restore_sign_in_pending", Runs::Task, {app_state}, {},
       c::consumer_knowledge_restore_sign_in_pending},
      {"consumer_report_email", Runs::Task, {app_state}, {{"email", K::Text}, {"scan", K::JsonValue}},
       c::consumer_report_email},
      {"consumer_restore_knowledge_now", Runs::OwnThread, {app_handle(), app_state}, {},
       c::consumer_restore_knowledge_now},
      {"consumer_surface_document", Runs::Task, {app_state}, {{"name", K::Text}}, c::consumer_surface_document},
      {"fix_intent_message", Runs::Task, {}, {{"slug", K::Text}}, c::fix_intent_message},

      // Surface documents (answered in place).
      {"surface_document_clear", Runs::InPlace, {surface_host}, {{"url", K::OptionalText}}, c::surface_document_clear},
      {"surface_document_stage", Runs::InPlace, {surface_host}, {{"html", K::Text}}, c::surface_document_stage},

      // The fleet dashboard: the link, then the fleet actions.
      {"get_dashboard_status", Runs::Task, {app_state}, {}, fleet::get_dashboard_status},
      {"link_dashboard", Runs::Task, {app_state}, {{"enrollmentUrl", K::Text}}, fleet::link_dashboard},
      {"unlink_dashboard", Runs::Task, {app_state}, {}, fleet::unlink_dashboard},
      {"get_fleet_actions", Runs::Task, {app_state}, {}, fleet::get_fleet_actions},
      {"resolve_fleet_action", Runs::Task, {app_state}, {{"actionId", K::Text}, {"status", K::Text}},
       fleet::resolve_fleet_action},
      {"start_fleet_playbook", Runs::Task, {app_state}, {{"actionId", K::Text}, {"playbookSlug", K::Text}},
       fleet::start_fleet_playbook},
      // A verification re-runs the health check, which waits on the scanners: not on a pool worker.
      {"verify_remediation", Runs::OwnThread, {app_state, app_handle()}, {{"actionId", K::Text}},
       fleet::verify_remediation},

      // The health check waits on its scanners on a thread of its own; the others read the
      // journal for a moment and answer from the pool.
      {"run_health_check", Runs::OwnThread, {app_handle(), app_state}, {}, health::run_health_check},
      {"get_health_score", Runs::Task, {app_state}, {}, health::get_health_score},
      {"get_health_history", Runs::Task, {app_state}, {{"limit", K::OptionalNonNegativeInt}},
       health::get_health_history},
      {"export_health_report", Runs::Task, {app_state}, {}, health::export_health_report},
      {"open_health_fix", Runs::Task, {}, {{"checkId", K::Text}}, health::open_health_fix},
  };
}

}  // namespace tolk::commands
