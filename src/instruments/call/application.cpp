#include "instruments/call/application.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include "agent/model/llm_client.hpp"
#include "agent/startup_facts.hpp"
#include "app/health_check.hpp"
#include "app/model_auth.hpp"
#include "app/surface_host.hpp"
#include "app/tool_list.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/host_facts.hpp"
#include "harness/approval.hpp"
#include "journal/db.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/playbook_registry.hpp"
#include "policy/accessors.hpp"
#include "policy/fleet_policy.hpp"
#include "scanner/manager.hpp"

namespace tolk::instruments {

using harness::answer_pending;
using harness::EventSink;
using harness::PendingApprovals;
using harness::ToolCallContext;
using harness::TurnOffer;
using harness::OfferedTools;
using harness::RunOrigin;

namespace fs = std::filesystem;

namespace {

// Workers for the commands that run as tasks; the instrument calls one at a time.
constexpr std::size_t kTaskWorkers = 2;

// The application's events go nowhere, except that each dialog is answered at once: the
// approval request and the privacy notice the way the caller asked. Approval requests are
// kept, so a caller can tell that a call asked and what its dialog said.
class AnsweringSink final : public EventSink {
 public:
  AnsweringSink(PendingApprovals& pending, bool approve, std::vector<json>& requests)
      : pending_(pending), approve_(approve), requests_(requests) {}
  bool emit(std::string_view event, const json& payload) override {
    if (event == "approval-request") requests_.push_back(payload);
    if ((event == "approval-request" || event == "tcc-access-notice") && payload.contains("approval_id"))
      (void)answer_pending(pending_, payload["approval_id"].get<std::string>(), approve_);
    return true;
  }
  void emit_debug(std::string_view, std::string_view, json) override {}

 private:
  PendingApprovals& pending_;
  bool approve_;
  std::vector<json>& requests_;
};

// Events of a call that is only judged: there are none to answer.
class SilentSink final : public EventSink {
 public:
  bool emit(std::string_view, const json&) override { return true; }
  void emit_debug(std::string_view, std::string_view, json) override {}
};

}  // namespace

ojson outcome_json(const ToolOutcome& outcome) {
  ojson out = ojson::object();
  out["text"] = outcome.text;
  out["data"] = ojson::parse(outcome.data.dump());
  out["is_error"] = outcome.is_error;
  return out;
}

Application::Application(const fs::path& data_dir, const fs::path& resource_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw Error(ec.message()).context("Failed to create app data directory");
  const fs::path db_path = data_dir / "journal.db";
  auto db = std::make_shared<app::SharedDb>(journal::open_journal(db_path.string()));
  const fs::path knowledge_dir = knowledge::init_knowledge_dir(data_dir);
  {
    auto conn = db->lock();
    journal::run_file_migrations(*conn);
  }
  // Without a resource folder there are no shipped playbooks, as in a start-up without one.
  auto playbooks = std::make_shared<knowledge::SharedPlaybookRegistry>(
      knowledge::PlaybookRegistry::init(knowledge_dir, resource_dir.empty() ? fs::path() : resource_dir / "playbooks"));
  std::shared_ptr<const ToolRouter> router = app::build_tool_router({db_path, knowledge_dir, db, playbooks});

  pool_ = std::make_shared<TaskPool>(kTaskWorkers, "tolk-call");
  auto pending = std::make_shared<PendingApprovals>();
  auto orchestrator =
      std::make_shared<agent::SharedOrchestrator>(agent::model::LlmClient::with_auth(app::load_auth(data_dir)), router,
                                                  agent::startup_facts::shared(), pending, db, knowledge_dir, pool_);

  state_->orchestrator = orchestrator;
  state_->pending_approvals = pending;
  state_->db = db;
  state_->router = router;
  state_->policy_caps = router->policy_caps();
  state_->app_data_dir = data_dir;
  state_->knowledge_dir = knowledge_dir;
  state_->cancel_flag = orchestrator->lock()->cancel_flag();
  state_->playbooks = playbooks;
  state_->scanners = scanner::make_scanner_manager(db);
  state_->scanners->start();
  if (!resource_dir.empty()) app_->set_resource_dir(resource_dir);
  app_->state().manage(state_, "AppState");
  app::register_health_check_port(app_, state_);
  app_->state().manage(std::make_shared<app::SurfaceHostState>(), "SurfaceHostState");
  dispatcher_ = std::make_unique<commands::Dispatcher>(commands::command_table(), pool_);
}

Application::~Application() {
  if (state_->scanners) state_->scanners->stop();
}

app::CommandAnswer Application::command(const std::string& name, const json& args) {
  auto answer = std::make_shared<std::promise<app::CommandAnswer>>();
  auto done = answer->get_future();
  app::CommandCall call{name, args, [answer](app::CommandAnswer a) { answer->set_value(std::move(a)); }, app_};
  if (!dispatcher_->dispatch(call)) return app::CommandAnswer::failure("Unknown command: " + name);
  return done.get();
}

std::string Application::open_conversation() {
  app::CommandAnswer opened = command("create_session", json::object());
  if (!opened.ok || !opened.value.contains("id")) throw Error(opened.error).context("Failed to open a conversation");
  std::string id = opened.value["id"].get<std::string>();
  state_->orchestrator->lock()->find_session(id)->run_origin = RunOrigin::Instruction;
  return id;
}

ToolOutcome Application::call_tool(const std::string& session_id, std::string_view name, const json& input,
                                   bool approve) {
  auto orchestrator = state_->orchestrator->lock();
  AnsweringSink sink(*state_->pending_approvals, approve, approval_requests_);
  ToolCallContext ctx = orchestrator->tool_call_context(session_id, sink);
  const OfferedTools offered = OfferedTools::from_defs(router().tool_definitions());
  const TurnOffer offer{offered, [](std::string_view) { return true; }};
  return execute_tool(ctx, name, input, &offer);
}

CallJudgement Application::judge(std::string_view name, const json& input) const {
  SilentSink sink;
  auto orchestrator = state_->orchestrator->lock();
  // The pipeline's own hooks and journal, as a call of this application would find them.
  const ToolCallContext ctx = orchestrator->tool_call_context("", sink);
  JudgeSetting setting;
  setting.home = home_dir();
  setting.data_dir = ctx.data_dir;
  const std::optional<policy::FleetPolicy> fleet = policy::FleetPolicy::load(ctx.data_dir);
  setting.fleet = fleet ? &*fleet : nullptr;
  if (ctx.hooks.trash_roots) setting.trash_roots = ctx.hooks.trash_roots();
  const auto activated = policy::activated_tools(ctx.data_dir, router().policy_caps());
  setting.trash_routing = std::find(activated.begin(), activated.end(), "mac_move_to_trash") != activated.end();
  setting.secret_files = harness::secret_written_files(*ctx.db.lock());
  if (name == "mac_move_file") setting.journaled_undos = harness::journaled_undos(*ctx.db.lock());
  setting.app_dir = application_folder();
  setting.search_path = command_search_path();
  if (name == "mac_move_file" && ctx.hooks.reclaimed_caches)
    setting.reclaimed_caches = ctx.hooks.reclaimed_caches(setting.home);
  if (ctx.hooks.box_unavailable) {
    setting.box_unavailable = [&ctx, &setting] {
      return ctx.hooks.box_unavailable(setting.home, setting.data_dir, setting.secret_files);
    };
  }
  if (name == "mac_move_file" && ctx.hooks.private_item) {
    setting.private_item = [&ctx, &setting](const std::string& path) {
      return ctx.hooks.private_item(setting.home, setting.data_dir, setting.secret_files, path);
    };
  }
  return judge_as_application(router(), name, input, setting);
}

}  // namespace tolk::instruments
