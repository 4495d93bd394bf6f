#pragma once
// The application without a window, for the test instruments that must act exactly as it
// does: the same tool list, journal, knowledge folder, playbooks, orchestrator, scanners and
// command table the setup sequence builds, on a data folder the caller names. No background
// loop runs and nothing reaches the backend; the caller answers the approval dialogs.
//
// A call is judged and printed as the application judges it through instruments/call/judgement.hpp.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/headless_app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "instruments/call/judgement.hpp"
#include "harness/pipeline.hpp"
#include "harness/tool_outcome.hpp"

namespace tolk::instruments {

// The tool result as printed: {"text":…,"data":…,"is_error":…}.
[[nodiscard]] ojson outcome_json(const ToolOutcome& outcome);

class Application {
 public:
  // Opens (or creates) the journal and the knowledge folder in `data_dir`, seeds the shipped
  // playbooks from `resource_dir`/playbooks (none when it is empty), and builds the tool list and
  // the managed state on a headless application handle. Throws tolk::Error as start-up would.
  Application(const std::filesystem::path& data_dir, const std::filesystem::path& resource_dir);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const ToolRouter& router() const { return *state_->router; }
  const std::filesystem::path& data_dir() const { return state_->app_data_dir; }

  // One command through the dispatcher and the application's command table, waited for.
  [[nodiscard]] app::CommandAnswer command(const std::string& name, const json& args);

  // A new conversation, as the frontend opens one, whose turn the user typed.
  [[nodiscard]] std::string open_conversation();

  // One model call through the tool call pipeline, in the conversation's turn, with every
  // tool offered and loaded. Each approval request or privacy notice is answered with
  // `approve`; the pipeline's own refusal texts come back as outcomes.
  [[nodiscard]] ToolOutcome call_tool(const std::string& session_id, std::string_view name, const json& input,
                                      bool approve);

  // What the pipeline decides for the call before running it, judged as tolk-decide judges it
  // (a model's call in a turn the user typed, no earlier inspections) with what this
  // application knows: its data folder's fleet rules and Trash route, the files its journal says
  // a secret went into, the program's own folder, the shell's command folders and, for a move,
  // where the package managers keep their caches.
  [[nodiscard]] CallJudgement judge(std::string_view name, const json& input) const;

  // Every approval request answered so far, oldest first, as the dialog would have shown it.
  const std::vector<json>& approval_requests() const { return approval_requests_; }

 private:
  std::shared_ptr<app::HeadlessAppHandle> app_ = std::make_shared<app::HeadlessAppHandle>();
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  std::shared_ptr<TaskPool> pool_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::vector<json> approval_requests_;
};

}  // namespace tolk::instruments
