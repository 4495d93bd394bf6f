// The warmer and the sync loop as setup starts them: on their own threads, over the
// shared startup facts and the backend.
#include <gtest/gtest.h>

#include <atomic>

#include "app/background_tasks.hpp"
#include "app/fake_sleeper.hpp"
#include "app/headless_app_handle.hpp"
#include "backend/credentials.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/knowledge_outbox.hpp"
#include "consumer/machine_report.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "journal/db.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_index.hpp"
#include "knowledge/playbooks.hpp"
#include "machine/mac_test_script.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BackgroundTasksTest : public tolk::testing::TempEnvTest {
 protected:
  BackgroundTasksTest() : runner_scope_(fake_) {
    fs::create_directories(data_dir());
    sys_paths::set("dir:library", (root() / "Library").string());
    machine::test::script_mac(fake_);
    machine::test::script_snapshot_tools(fake_);
  }

  sys_paths::Scoped paths_;
  tolk::testing::FakeProcessRunner fake_;
  ScopedProcessRunner runner_scope_;
};

TEST_F(BackgroundTasksTest, WarmerFillsTheFactsAndThenTellsTheFrontend) {
  auto app = std::make_shared<HeadlessAppHandle>();
  auto facts = agent::startup_facts::shared();
  {
    Background background(std::make_shared<FakeSleeper>());
    start_startup_facts_warmer(background, std::make_shared<TaskPool>(1), facts, data_dir(), app);
    background.stop();  // joins the warmer after its one run
  }
  auto filled = facts->peek();
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->prompt_text.rfind("Platform: macos (x86_64)\nModel: ", 0), 0u) << filled->prompt_text;
  EXPECT_EQ(filled->payload.machine.os_version, "macOS 14.5");
  EXPECT_TRUE(machine::MachineContext::load(data_dir()));
  EXPECT_TRUE(machine::SystemSnapshot::load(data_dir()));
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "machine-context-ready");
  EXPECT_TRUE(emitted[0].payload.is_null());
}

TEST_F(BackgroundTasksTest, SyncLoopBindsASignedInComputerOnItsFirstPassAtOnce) {
  auto sleeper = std::make_shared<FakeSleeper>(nullptr, 1);  // two passes, then quit
  std::atomic<std::size_t> waits_before_enrolment{99};
  tolk::testing::TestHttpServer backend;
  backend.on("POST", "/device/enroll", [&](const tolk::testing::RecordedRequest&) {
    waits_before_enrolment = sleeper->waits().size();
    tolk::testing::ScriptedResponse enrolled;
    enrolled.body = R"({"token":"device-token-1","hash_verified":true})";
    return enrolled;
  });
  ScopedEnv env({{"TOLK_CONSUMER_URL", backend.base_url()}, {"TOLK_API_URL", std::nullopt}});
  backend::set_session_token(data_dir(), "session-1");

  {
    Background background(sleeper);
    start_sync_loop(background, data_dir(), {});
    for (int i = 0; i < 5000 && sleeper->waits().empty(); ++i) std::this_thread::sleep_for(1ms);
    background.stop();
  }
  // No wait before the first pass; 900 s after it, the second, already bound, sends nothing.
  EXPECT_EQ(waits_before_enrolment.load(), 0u);
  EXPECT_EQ(sleeper->waits(), (std::vector<Duration>{900s}));
  EXPECT_EQ(backend.requests_to("/device/enroll").size(), 1u);
  EXPECT_EQ(backend::get_device_token(data_dir()), "device-token-1");
  EXPECT_TRUE(backend::is_binding_verified(data_dir()));
}

TEST_F(BackgroundTasksTest, EachSyncPassPollsThePolicyAndSaysWhatCameOfIt) {
  tolk::testing::TestHttpServer backend;
  std::vector<tolk::testing::ScriptedResponse> answers(4);
  answers[0].body = R"({"version":"1","requires_tools":["shell_run"]})";
  answers[0].headers = {{"ETag", "\"p1\""}};
  answers[1].status = 304;
  answers[2].body = R"({"version":"2","requires_tools":["mac_uninstall_app"]})";
  answers[3].status = 503;
  std::atomic<std::size_t> next{0};
  backend.on("GET", "/policy", [&](const tolk::testing::RecordedRequest&) { return answers.at(next++); });
  ScopedEnv env({{"TOLK_CONSUMER_URL", backend.base_url()}, {"TOLK_API_URL", std::nullopt}});

  std::vector<std::string> lines;
  {
    ScopedLogSink sink([&](const std::string& l) {
      if (l.starts_with("[policy]")) lines.push_back(l);
    });
    for (int pass = 0; pass < 4; ++pass) sync_pass(data_dir(), {"shell_run", "ui_done_cta"});
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[policy] poll: Updated",
                       "[policy] poll: NotModified",
                       "[policy] poll: Rejected(\"missing required tools: mac_uninstall_app\")",
                       "[policy] poll failed: policy fetch status 503 Service Unavailable",
                   }));
  auto requests = backend.requests_to("/policy");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/policy?caps=shell_run,ui_done_cta");
  // Not signed in: the device id, created for the first pass.
  EXPECT_EQ(requests[0].header("X-Device-Id"), backend::get_device_id(data_dir()).value_or("?"));
  EXPECT_EQ(requests[1].header("If-None-Match"), "\"p1\"");
}

TEST_F(BackgroundTasksTest, APassReportsTheMachineAndFlushesTheOutbox) {
  tolk::testing::TestHttpServer backend;
  backend.on("POST", "/events/log", tolk::testing::ScriptedResponse{});
  ScopedEnv env({{"TOLK_CONSUMER_URL", backend.base_url()}, {"TOLK_API_URL", std::nullopt}});
  ASSERT_TRUE(consumer::event_outbox::enqueue(
      data_dir(), consumer::LoggedEvent::now("app_lifecycle", std::nullopt, json{{"class", "killed"}})));

  // No telemetry preference is stored anywhere: operational events go all the same.
  sync_pass(data_dir(), {});
  std::vector<std::string> sent;
  for (const auto& r : backend.requests_to("/events/log")) sent.push_back(json::parse(r.body)["type"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"app_lifecycle", "machine_context"}));
  EXPECT_TRUE(fs::exists(data_dir() / consumer::machine_report::kReportStateFile));
  EXPECT_TRUE(consumer::event_outbox::read_all(data_dir()).empty());
}

tolk::testing::ScriptedResponse answer(int status, std::string body) {
  tolk::testing::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST_F(BackgroundTasksTest, APassFlushesTheKnowledgeOutboxAfterTheEventOutbox) {
  tolk::testing::TestHttpServer backend;
  backend.on("POST", "/events/log", tolk::testing::ScriptedResponse{});
  backend.on("POST", "/knowledge/sync", answer(200, "{}"));
  ScopedEnv env({{"TOLK_CONSUMER_URL", backend.base_url()}, {"TOLK_API_URL", std::nullopt}});
  backend::set_session_token(data_dir(), "sess-1");
  ASSERT_TRUE(consumer::event_outbox::enqueue(data_dir(), consumer::LoggedEvent::now("a", std::nullopt, json{})));
  consumer::knowledge_outbox::enqueue(data_dir(), consumer::knowledge_outbox::outgoing("issues", "a", "x", 1));

  sync_pass(data_dir(), {});
  std::vector<std::string> paths;
  for (const auto& r : backend.requests())
    if (r.path == "/events/log" || r.path == "/knowledge/sync") paths.push_back(r.path);
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), "/knowledge/sync");
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/knowledge/sync"), 1);
  EXPECT_EQ(consumer::knowledge_outbox::queued_len(data_dir()), 0u);
}

TEST_F(BackgroundTasksTest, TheRestoreTaskIndexesWhatItWroteAndAlwaysTellsTheFrontend) {
  struct Case {
    const char* name;
    tolk::testing::ScriptedResponse answer;
    std::size_t hits;
  };
  const std::vector<Case> cases = {
      {"a note comes back", answer(200, R"({"notes":[{"doc_id":"issues/vpn","body_md":"# VPN\nsplit tunnel"}]})"), 1},
      {"the backend fails", answer(500, ""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolk::testing::TempDir dir;
    tolk::testing::TestHttpServer backend;
    backend.on("GET", "/knowledge/restore", c.answer);
    ScopedEnv env({{"TOLK_CONSUMER_URL", backend.base_url()}, {"TOLK_API_URL", std::nullopt}});
    backend::set_session_token(dir.path(), "sess-1");
    auto kd = knowledge::init_knowledge_dir(dir.path());
    auto db = std::make_shared<journal::SharedDb>(journal::init_db((dir.path() / "journal.db").string()));
    auto app = std::make_shared<HeadlessAppHandle>();
    {
      Background background(std::make_shared<FakeSleeper>());
      start_knowledge_restore(background, app, dir.path(), kd, db);
      background.stop();  // joins the task after its one run
    }
    EXPECT_EQ(knowledge::knowledge_index::search(*db->lock(), "tunnel", std::nullopt, 15).size(), c.hits);
    auto emitted = app->emitted();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].event, "knowledge-restore-sign-in");
    EXPECT_TRUE(emitted[0].payload.is_null());
  }
}

TEST_F(BackgroundTasksTest, APassPollsThePlaybooksAndReindexesOnlyAfterAnUpdate) {
  const std::string wifi = "---\nname: wifi\ndescription: Reconnect a dropping link\n---\n## 1. Look\n";
  tolk::testing::TestHttpServer backend;
  std::vector<tolk::testing::ScriptedResponse> answers(2);
  answers[0].body = json{{"version", "1"}, {"playbooks", {{{"name", "wifi"}, {"content", wifi}}}}}.dump();
  answers[1].status = 304;
  std::atomic<std::size_t> next{0};
  backend.on("GET", "/playbooks", [&](const tolk::testing::RecordedRequest&) { return answers.at(next++); });
  ScopedEnv env({{"TOLK_CONSUMER_URL", backend.base_url()}, {"TOLK_API_URL", std::nullopt}});

  fs::path kd = knowledge::init_knowledge_dir(data_dir());
  auto db = std::make_shared<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
  PlaybookPoll poll{std::make_shared<knowledge::SharedPlaybookRegistry>(knowledge::PlaybookRegistry::init(kd, {})), db,
                    kd};
  std::vector<std::string> lines;
  {
    ScopedLogSink sink([&](const std::string& l) {
      if (l.starts_with("[playbooks]")) lines.push_back(l);
    });
    for (int pass = 0; pass < 2; ++pass) sync_pass(data_dir(), {}, &poll);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"[playbooks] poll: Updated(1)", "[playbooks] poll: NotModified"}));
  auto conn = db->lock();
  EXPECT_EQ(knowledge::knowledge_index::search(*conn, "dropping", std::nullopt, 5).size(), 1u);
}

}  // namespace
}  // namespace tolk::app
