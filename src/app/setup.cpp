// The setup sequence: the only place where the application's shared objects are made.
// Steps keep their fixed order; a step whose part is not built yet has its place marked
// by a comment and is simply not there.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/deferred_tools.hpp"
#include "agent/orchestrator.hpp"
#include "cards/ui_tools.hpp"
#include "harness/tool_router.hpp"
#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "app/data_dir.hpp"
#include "app/health_check.hpp"
#include "app/model_auth.hpp"
#include "app/run_events.hpp"
#include "app/shell.hpp"
#include "app/start_recovery.hpp"
#include "agent/startup_facts.hpp"
#include "app/surface_host.hpp"
#include "app/tool_list.hpp"
#include "app/update_watchdog.hpp"
#include "app/updater.hpp"
#include "consumer/app_session.hpp"
#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "consumer/knowledge_outbox.hpp"
#include "consumer/machine_report.hpp"
#include "consumer/turn_marker.hpp"
#include "core/app_info.hpp"
#include "core/json.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "harness/session_state.hpp"
#include "journal/db.hpp"
#include "knowledge/activate_playbook.hpp"
#include "knowledge/general_tools.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_index.hpp"
#include "knowledge/knowledge_seen.hpp"
#include "knowledge/knowledge_tools.hpp"
#include "knowledge/playbook_registry.hpp"
#include "knowledge/product_knowledge.hpp"
#include "knowledge/web_fetch.hpp"
#include "platform/macos/apps/staging.hpp"
#include "platform/macos/apps/trash.hpp"
#include "platform/macos/registry.hpp"

namespace fs = std::filesystem;

namespace tolk::app {

Menu app_menu() {
  using R = MenuItemRole;
  return Menu{{
      {"Tolk", {R::About, R::Separator, R::Services, R::Separator, R::Hide, R::HideOthers, R::ShowAll,
                R::Separator, R::Quit}},
      {"Edit", {R::Undo, R::Redo, R::Separator, R::Cut, R::Copy, R::Paste, R::SelectAll}},
      {"View", {R::Fullscreen}},
      {"Window", {R::Minimize, R::Maximize, R::Separator, R::CloseWindow}},
  }};
}

namespace {

[[noreturn]] void fatal(const std::string& message, const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) throw FatalStartup(err->context(message));
  throw FatalStartup(Error(e.what()).context(message));
}

}  // namespace

void run_setup(const AppHandlePtr& app, Shell& shell) {
  // 1. Window-show failsafe.
  start_window_show_failsafe(app, shell.background);

  // 2. Staging clean-up thread "tolk-staging-gc": staging folders and cache backups past
  //    their 14 days go, where the journal says Tolk put them; it reads HOME itself and does
  //    nothing without one.
  platform::macos::apps::start_staging_gc_thread([]() -> std::optional<fs::path> {
    const auto dir = try_tolk_app_dir();
    return dir ? std::optional<fs::path>(*dir / "journal.db") : std::nullopt;
  });

  // 3. The application menu; its failure is the hook's error.
  app->set_menu(app_menu());

  // 4. The data directory.
  fs::path data_dir;
  try {
    data_dir = tolk_app_dir();
  } catch (const std::exception& e) {
    fatal("Failed to resolve app data directory", e);
  }
  // The identity headers of backend calls use it from here on.
  backend::machine_headers::init(data_dir);

  // 5. Test profile notice.
  if (test_profile_override())
    log_line("tolk", "test profile override in effect: " + data_dir.string());

  // 6. Create it.
  {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) fatal("Failed to create app data directory", Error(ec.message()));
  }

  // 7. The earlier identity's folder.
  migrate_old_data_dir(data_dir);

  // The box's search of the home for private files, from what the last run kept, in the
  // background; until it is done, a call that would run in the box asks.
  start_home_search(shell.background, env_get_text("HOME").value_or(""), data_dir);

  // 8. How the previous run ended; this run's record begins.
  namespace lifecycle = consumer::app_session;
  auto previous = lifecycle::report_previous(data_dir, kAppVersion, proc_name());
  if (previous && previous->exit_class != "clean_quit")
    log_line("telemetry", "previous run ended: " + previous->exit_class + " " + to_compact(previous->evidence));

  // 9. Panics from here on are recorded in this run's record.
  lifecycle::install_panic_hook(data_dir);

  // 10. The heartbeat: 30 s after start and every 30 s.
  shell.background.start_loop("tolk-heartbeat", kHeartbeatTiming, [data_dir] { lifecycle::heartbeat(data_dir); });

  // 11. A turn the previous process did not live to finish.
  {
    std::optional<consumer::turn_marker::Cause> cause;
    if (previous) cause = consumer::turn_marker::Cause{previous->exit_class, previous->evidence};
    if (auto marker = consumer::turn_marker::recover_with_cause(data_dir, cause))
      log_line("telemetry", "previous run died mid-turn (conversation " + marker->conversation_id +
                                "); queued session_end reason=process_died");
  }

  // 12. The journal (a damaged file is moved to journal.db.bak and started fresh).
  fs::path db_path = data_dir / "journal.db";
  if (!is_valid_utf8(db_path.string())) throw FatalStartup(Error("Invalid database path"));
  std::shared_ptr<SharedDb> db;
  try {
    db = std::make_shared<SharedDb>(journal::open_journal(db_path.string()));
  } catch (const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) throw FatalStartup(*err);
    throw FatalStartup(Error(e.what()));
  }

  // The machine report's part in the device binding.
  consumer::set_machine_report_hooks(consumer::machine_report::binding_hooks());

  // 13. The knowledge folder and its category folders.
  fs::path knowledge_dir;
  try {
    knowledge_dir = knowledge::init_knowledge_dir(data_dir);
  } catch (const std::exception& e) {
    fatal("Failed to create knowledge directory", e);
  }

  // 14. One-time file migrations, under the database lock.
  try {
    auto conn = db->lock();
    journal::run_file_migrations(*conn);
  } catch (const std::exception& e) {
    fatal("Failed to run file migrations", e);
  }

  // What an earlier run left in the middle of a change: found, cleaned up where that is safe,
  // and kept for the user, before any tool can run.
  json start_notices = json::array();
  {
    start_recovery::Setting setting;
    setting.home = env_get_text("HOME").value_or("");
    if (auto trash = platform::macos::apps::home_trash_folder()) setting.trash_dirs.push_back(*trash);
    setting.data_dir = data_dir.string();
    auto conn = db->lock();
    const auto notices = start_recovery::recover(*conn, setting);
    start_recovery::log_notices(notices);
    start_notices = start_recovery::to_json(notices);
  }

  // 15. The tool list, in registration order (the order they are offered in; see
  //     tool_list.hpp). The playbook registry comes first (building it seeds the shipped
  //     playbooks), as its tool is the list's last. A run without a resource folder simply
  //     has no shipped playbooks.
  std::shared_ptr<knowledge::SharedPlaybookRegistry> playbooks;
  {
    fs::path shipped;
    try {
      shipped = app->resource_dir() / "playbooks";
    } catch (const std::exception&) {
    }
    try {
      playbooks = std::make_shared<knowledge::SharedPlaybookRegistry>(knowledge::PlaybookRegistry::init(knowledge_dir, shipped));
    } catch (const std::exception& e) {
      fatal("Failed to initialise playbooks", e);
    }
  }
  std::shared_ptr<harness::ToolRouter> router = build_tool_router({db_path, knowledge_dir, db, playbooks});

  // 16. The knowledge index, rebuilt when this version has not built it or it is empty.
  {
    auto conn = db->lock();
    knowledge::knowledge_index::rebuild_if_stale(*conn, knowledge_dir, kAppVersion);
  }

  // 17. The knowledge-restore task; from here on written and deleted notes queue for sync.
  consumer::knowledge_outbox::install_note_sync();
  start_knowledge_restore(shell.background, app, data_dir, knowledge_dir, db);

  // 18. The policy capabilities for the sync loop, then the router is shared read-only.
  std::vector<std::string> policy_caps = router->policy_caps();
  std::shared_ptr<const harness::ToolRouter> shared_router = std::move(router);

  // 19. The model credentials and the model client (never fails; without credentials the
  //     backend's answer says so).
  auto llm = agent::model::LlmClient::with_auth(load_auth(data_dir));

  // 20. The pending-approvals map and the shared startup facts.
  auto pending_approvals = std::make_shared<harness::PendingApprovals>();
  agent::SharedStartupFacts startup = agent::startup_facts::shared();

  // 21. The orchestrator.
  auto orchestrator = std::make_shared<agent::SharedOrchestrator>(
      std::move(llm), shared_router, startup, pending_approvals, db, knowledge_dir, shell.pool);
  auto cancel_flag = orchestrator->lock()->cancel_flag();

  // 22. The scanners. Their thread runs what the scan-job commands start, and goes on with a
  //     disk scan the previous run left unfinished. It ends with the application state; a
  //     command it waits for then is ended with the application's other children.
  std::shared_ptr<scanner::ScannerManager> scanners = scanner::make_scanner_manager(db);
  scanners->start();

  // 23. AppState.
  auto state = std::make_shared<AppState>();
  state->orchestrator = orchestrator;
  state->pending_approvals = pending_approvals;
  state->db = db;
  state->router = shared_router;
  state->policy_caps = policy_caps;
  state->app_data_dir = data_dir;
  state->knowledge_dir = knowledge_dir;
  state->cancel_flag = cancel_flag;
  state->playbooks = playbooks;
  state->scanners = scanners;
  state->start_notices = std::move(start_notices);
  app->state().manage(state, "AppState");
  // The fleet's health-check port: a remediation's verification re-runs the health check.
  register_health_check_port(app, state);

  // 24. PendingUpdate, BootHealth, the update watchdog, then the surface document host.
  FeedUpdaterConfig feed = default_feed_config();
  feed.cancelled = [quitting = shell.background.quit_flag()] { return quitting->load(); };
  app->state().manage(std::make_shared<PendingUpdate>(std::make_shared<FeedUpdater>(std::move(feed)),
                                                      default_release_origin()),
                      "PendingUpdate");
  app->state().manage(std::make_shared<BootHealth>(), "BootHealth");
  update_watchdog::spawn(app, shell.background);
  app->state().manage(std::make_shared<SurfaceHostState>(), "SurfaceHostState");

  // 25. The startup-facts warmer.
  start_startup_facts_warmer(shell.background, shell.pool, startup, data_dir, app);

  // 26. The sync loop.
  start_sync_loop(shell.background, data_dir, policy_caps, PlaybookPoll{playbooks, db, knowledge_dir});
}

}  // namespace tolk::app
