// The whole start-up, headless, in a temporary data directory.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/background_tasks.hpp"
#include "app/fake_sleeper.hpp"
#include "app/headless_host.hpp"
#include "app/shell.hpp"
#include "app/surface_host.hpp"
#include "backend/credentials.hpp"
#include "commands/dispatcher.hpp"
#include "consumer/app_session.hpp"
#include "consumer/device_binding.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/turn_marker.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "knowledge/note_sync.hpp"
#include "machine/mac_test_script.hpp"
#include "platform/macos/registry.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StartupTest : public tolk::testing::TempEnvTest {
 protected:
  // The startup-facts warmer gathers the machine facts: from scripted tools, not this machine's.
  StartupTest() : runner_scope_(fake_) {
    sys_paths::set("dir:library", (root() / "Library").string());
    machine::test::script_mac(fake_);
    machine::test::script_snapshot_tools(fake_);
  }
  ~StartupTest() override {
    (void)knowledge::install_note_sync({});  // setup connected the notes to its outbox
    backend::machine_headers::reset();
    consumer::set_machine_report_hooks({});
  }

  CommandAnswer call(Dispatcher& d, const app::AppHandlePtr& app, const std::string& name, json args = json::object()) {
    auto p = std::make_shared<std::promise<CommandAnswer>>();
    auto f = p->get_future();
    app::CommandCall c{name, std::move(args), [p](CommandAnswer a) { p->set_value(std::move(a)); }, app};
    if (!d.dispatch(c)) return CommandAnswer::failure("unknown command");
    return f.get();
  }

  sys_paths::Scoped paths_;
  // The backend is nowhere unless a test starts one: nothing leaves this machine.
  ScopedEnv offline_{{{"TOLK_CONSUMER_URL", "http://127.0.0.1:" + std::to_string(tolk::testing::closed_port())}}};
  tolk::testing::FakeProcessRunner fake_;
  ScopedProcessRunner runner_scope_;
};

TEST_F(StartupTest, SetupBuildsTheDataDirectoryJournalAndStateAndCommandsAnswer) {
  ASSERT_FALSE(fs::exists(data_dir()));
  auto sleeper = std::make_shared<app::FakeSleeper>();
  app::Shell shell(sleeper);
  auto app = std::make_shared<app::HeadlessAppHandle>();
  std::vector<std::string> lines;
  {
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    app::run_setup(app, shell);
    shell.background.stop();
  }

  EXPECT_TRUE(fs::is_directory(data_dir()));
  {
    auto db = journal::Db::open((data_dir() / "journal.db").string());
    EXPECT_EQ(journal::get_schema_version(db), journal::kSchemaVersion);
    EXPECT_EQ(journal::get_setting(db, "artifacts_migrated_to_files"), "true");
  }
  EXPECT_EQ(app->state().names(),
            (std::vector<std::string>{"AppState", "HealthCheckPort", "PendingUpdate", "BootHealth", "SurfaceHostState"}));
  auto state = app->state().try_get<app::AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->app_data_dir, data_dir());
  // The model client starts with the device identity (its id created on the way).
  ASSERT_TRUE(state->orchestrator);
  auto model_auth = state->orchestrator->lock()->llm().auth();
  EXPECT_EQ(model_auth.kind, consumer::AuthMode::Kind::Device);
  EXPECT_EQ(model_auth.device_id, read_file(data_dir() / "device_id.txt"));
  EXPECT_TRUE(state->router && state->pending_approvals && state->cancel_flag);
  // The macOS tools that are built, in their table's order, then the rest of the list.
  std::vector<std::string> caps;
  for (const auto& row : platform::macos::mac_tool_table())
    if (row.make) caps.emplace_back(row.name);
  for (std::string name : {"write_knowledge", "knowledge_search", "knowledge_read", "ui_spa", "ui_user_question",
                           "ui_info", "ui_done", "ui_verify", "ui_view", "write_secret", "web_fetch", "open_loop",
                           "product_knowledge", "list_machine_apps", "find_tools", "activate_playbook", "ui_done_cta"})
    caps.push_back(name);
  EXPECT_EQ(state->policy_caps, caps);
  EXPECT_EQ(std::vector<std::string>(state->policy_caps.begin(), state->policy_caps.begin() + 2),
            (std::vector<std::string>{"mac_network_info", "mac_ping"}));
  EXPECT_TRUE(state->playbooks);
  // The knowledge folders, and the index built for this version on the first start.
  EXPECT_EQ(state->knowledge_dir, data_dir() / "knowledge");
  EXPECT_TRUE(fs::is_directory(data_dir() / "knowledge" / "playbooks"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[knowledge] FTS index rebuilt (0 files) for v1.55.0"), lines.end());
  EXPECT_TRUE(app->menu());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[tolk] test profile override in effect: " + data_dir().string()),
            lines.end());
  // The identity headers know the data directory.
  EXPECT_EQ(backend::machine_headers::app_dir(), data_dir());
  // The failsafe waited its 10 s (on the fake clock) and, with no page ever loaded, showed the
  // window. The sync loop's first pass runs at once; it may have begun its 900 s wait before
  // the stop. The heartbeat waits 30 s between writes, and the search of the home its period
  // between passes (the fake sleeper lets them run freely).
  auto waits = sleeper->waits();
  EXPECT_EQ(std::count(waits.begin(), waits.end(), app::Duration(10s)), 1);
  EXPECT_EQ(std::count(waits.begin(), waits.end(), app::Duration(900s)) +
                std::count(waits.begin(), waits.end(), app::Duration(30s)) +
                std::count(waits.begin(), waits.end(), app::kHomeSearchTiming.period) + 1,
            std::ssize(waits));
  // This run's record began; a first start has no previous run to report.
  EXPECT_TRUE(fs::exists(data_dir() / "app_session.json"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("[telemetry]", 0) == 0; }),
            0);
  EXPECT_TRUE(app->window("main")->visible);
  // The warmer ran once: the machine caches are there and the frontend was told.
  EXPECT_TRUE(fs::exists(data_dir() / "machine_context.json"));
  EXPECT_TRUE(fs::exists(data_dir() / "system_snapshot.json"));
  auto calls = app->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "emit machine-context-ready"), 1);

  Dispatcher d(command_table(), shell.pool);
  EXPECT_EQ(call(d, app, "get_app_version").value, "1.55.0");
  EXPECT_EQ(call(d, app, "get_telemetry_consent").value, false);
  EXPECT_TRUE(call(d, app, "set_telemetry_consent", {{"enabled", true}}).ok);
  EXPECT_EQ(call(d, app, "get_telemetry_consent").value, true);
  auto url = call(d, app, "surface_document_stage", {{"html", "<p>x</p>"}}).value.get<std::string>();
  EXPECT_EQ(app::surface_scheme_handler(app, {url, "GET"}).status, 200);
}

TEST_F(StartupTest, APreviousRunThatDiedMidTurnIsReportedAtStart) {
  fs::create_directories(data_dir());
  // No telemetry preference is stored: operational reports go all the same.
  tolk::testing::TestHttpServer backend;
  backend.on("POST", "/events/log", tolk::testing::ScriptedResponse{});
  ScopedEnv env({{"TOLK_CONSUMER_URL", backend.base_url()}});
  // Killed: no exit recorded, the same boot, no crash report, no panic.
  consumer::app_session::write_session(
      data_dir(), {"prev", 1'000, 0x7FFFFFF0, "1.54.0", consumer::app_session::current_boot_id(), 61'000, {}, {}, {}});
  consumer::turn_marker::TurnMarker marker{"conv-7", 50'000, "1.54.0", 0x7FFFFFF0};
  tolk::testing::write_file(data_dir() / consumer::turn_marker::kMarkerFile, consumer::turn_marker::marker_text(marker));

  app::Shell shell(std::make_shared<app::FakeSleeper>());
  auto app = std::make_shared<app::HeadlessAppHandle>();
  std::vector<std::string> lines;
  {
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    app::run_setup(app, shell);
    shell.background.stop();
  }
  auto starts_with = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(starts_with("[telemetry] previous run ended: killed {\"boot_changed\":false,"), 1);
  EXPECT_EQ(starts_with("[telemetry] previous run died mid-turn (conversation conv-7); queued session_end "
                        "reason=process_died"),
            1);
  // The sync loop's first pass delivered both, the report first. The machine report that a
  // device enrolment delivers (the start-up knowledge restore binds the device) may come
  // between them.
  std::vector<json> sent;
  for (const auto& r : backend.requests_to("/events/log")) {
    json e = json::parse(r.body);
    if (e["type"] != "machine_context") sent.push_back(std::move(e));
  }
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "app_lifecycle");
  EXPECT_EQ(sent[0]["data"]["class"], "killed");
  EXPECT_EQ(sent[1]["type"], "session_end");
  EXPECT_EQ(sent[1]["conversation_id"], "conv-7");
  EXPECT_EQ(sent[1]["data"]["detail"]["exit_class"], "killed");
  EXPECT_EQ(consumer::app_session::read_session(data_dir())->app_version, "1.55.0");
  EXPECT_FALSE(fs::exists(data_dir() / consumer::turn_marker::kMarkerFile));
}

TEST_F(StartupTest, ADamagedJournalIsSetAsideAndAFreshOneCreated) {
  tolk::testing::write_file(data_dir() / "journal.db", std::string(4096, 'x'));
  app::Shell shell(std::make_shared<app::FakeSleeper>());
  auto app = std::make_shared<app::HeadlessAppHandle>();
  app::run_setup(app, shell);
  EXPECT_EQ(read_file(data_dir() / "journal.db.bak"), std::string(4096, 'x'));
  auto db = journal::Db::open((data_dir() / "journal.db").string());
  EXPECT_EQ(journal::get_schema_version(db), journal::kSchemaVersion);
}

TEST_F(StartupTest, WhatAnEarlierRunLeftInTheMiddleOfAChangeIsFoundBeforeAnyToolRuns) {
  fs::create_directories(data_dir());
  {
    auto db = journal::init_db((data_dir() / "journal.db").string());
    (void)journal::record_planned_change(db, "s1", "shell_run", "Planned: mkdir ~/x", json{{"command", "mkdir ~/x"}});
  }
  const fs::path note = root() / "xdg/Trash/info/a.txt.trashinfo";
  tolk::testing::write_file(
      note, "[Trash Info]\nPath=" + (home() / "a.txt").string() + "\nDeletionDate=2026-01-01T10:00:00\n");
  fs::last_write_time(note, fs::file_time_type::clock::now() - std::chrono::hours(1));
  app::Shell shell(std::make_shared<app::FakeSleeper>());
  auto app = std::make_shared<app::HeadlessAppHandle>();
  app::run_setup(app, shell);
  shell.background.stop();
  auto state = app->state().try_get<app::AppState>();
  ASSERT_TRUE(state);
  std::vector<std::string> kinds;
  for (const json& n : state->start_notices) kinds.push_back(n["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"unfinished_change", "stray_trash_note"}));
  EXPECT_FALSE(fs::exists(note));
}

TEST_F(StartupTest, TheOldDataDirectoryIsMigratedBeforeTheJournalOpens) {
  tolk::testing::write_file(root() / "com.belto.app" / "device_id.txt", "old-device");
  app::Shell shell(std::make_shared<app::FakeSleeper>());
  auto app = std::make_shared<app::HeadlessAppHandle>();
  app::run_setup(app, shell);
  EXPECT_EQ(read_file(data_dir() / "device_id.txt"), "old-device");
  EXPECT_FALSE(fs::exists(root() / "com.belto.app"));
}

TEST_F(StartupTest, WholeRunAnswersCommandsAndQuitsPromptly) {
  app::Shell shell;  // real time: the failsafe is still waiting its 10 s when we quit
  Dispatcher d(command_table(), shell.pool);
  app::HeadlessHost host;
  std::optional<CommandAnswer> version, unknown;
  std::chrono::steady_clock::time_point quit_at;
  std::thread frontend([&] {
    if (!host.wait_until_ready()) return;
    version = host.call("get_app_version", json::object()).get();
    unknown = host.call("Get_app_version", json::object()).get();
    quit_at = std::chrono::steady_clock::now();
    host.app()->exit(0);
  });
  int code = app::run(host, shell, d.handler());
  auto quit_took = std::chrono::steady_clock::now() - quit_at;
  frontend.join();
  EXPECT_EQ(code, 0);
  EXPECT_LT(quit_took, 2s);
  ASSERT_TRUE(version && unknown);
  EXPECT_EQ(version->value, "1.55.0");
  EXPECT_FALSE(unknown->ok);
  EXPECT_TRUE(shell.background.stopping());
  EXPECT_TRUE(fs::exists(data_dir() / "journal.db"));
}

}  // namespace
}  // namespace tolk::commands
