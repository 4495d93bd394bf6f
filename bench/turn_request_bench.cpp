// How long building one turn's model request takes, relative to writing the same request
// body with no processing. One run measures both, interleaved, on the same data:
//  - build: the turn's tool definitions (router, deferred catalog, loaded set), the system
//    blocks (static prompt, dynamic text with this moment's uptime and date, the listing),
//    the turn's machine payload, the history of 200 messages as the model is sent it, and
//    the written body;
//  - write: the body written from the finished request alone.
// Prints the median and p90 of each and the ratio of the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/deferred_tools.hpp"
#include "agent/machine_payload.hpp"
#include "agent/orchestrator.hpp"
#include "agent/prompt_blocks.hpp"
#include "harness/tool_router.hpp"
#include "journal/db.hpp"

namespace {

using namespace tolk;
using namespace tolk::agent;
using tolk::harness::ToolRouter;
using tolk::harness::tool_def;

constexpr int kRounds = 400;
constexpr std::size_t kHistory = 200;
constexpr int kTools = 51;

class BenchTool final : public tools::Tool {
 public:
  explicit BenchTool(int i) : name_("tool_" + std::to_string(i)) {
    description_ = "Inspects one part of the machine and reports what it finds. " + std::string(180, 'd');
    schema_ = {{"type", "object"},
               {"properties",
                {{"path", {{"type", "string"}, {"description", "Folder or file to look at."}}},
                 {"limit", {{"type", "integer"}, {"description", "Most entries to report."}}},
                 {"verbose", {{"type", "boolean"}}}}},
               {"required", {"path"}}};
  }
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json input_schema() const override { return schema_; }
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  tools::ToolResult execute(const nlohmann::json&) const override { return {}; }

 private:
  std::string name_;
  std::string description_;
  nlohmann::json schema_;
};

std::vector<model::Message> history() {
  using model::ContentBlock;
  std::vector<model::Message> m;
  for (std::size_t i = 0; m.size() < kHistory; ++i) {
    std::string id = "toolu_" + std::to_string(i);
    m.push_back({"user", "My Mac is slow again after the update, step " + std::to_string(i) + std::string(150, '.')});
    m.push_back({"assistant", std::vector<ContentBlock>{
                                  model::TextBlock{"Let me check what is running. " + std::string(300, 'a')},
                                  model::ToolUseBlock{id, "tool_3", json{{"path", "/Users/me/Library"}, {"limit", 20}}}}});
    m.push_back({"user", std::vector<ContentBlock>{model::ToolResultBlock{id, std::string(2000, 'r'), std::nullopt}}});
    m.push_back({"assistant", "Here is what I found: " + std::string(500, 'f')});
  }
  m.resize(kHistory);
  return m;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  ToolRouter router;
  for (int i = 0; i < kTools; ++i) router.register_tool(std::make_unique<BenchTool>(i));
  auto shared_router = std::make_shared<const ToolRouter>(std::move(router));
  std::vector<std::string> activated, deferred;
  for (int i = 0; i < kTools; ++i) (i % 5 == 0 ? deferred : activated).push_back("tool_" + std::to_string(i));

  auto db = std::make_shared<journal::SharedDb>(journal::Db::open(":memory:"));
  Orchestrator orchestrator(model::LlmClient::with_auth(consumer::AuthMode::none()), shared_router, std::make_shared<GatherOnce<agent::StartupFacts>>(),
                            std::make_shared<harness::PendingApprovals>(), db, "/tmp/tolk-bench/knowledge");
  std::string session = orchestrator.create_session();
  orchestrator.find_session(session)->messages = history();
  orchestrator.find_session(session)->compressed_summary = "## Current state\n" + std::string(2000, 's');

  const std::string static_prompt(24000, 'p');
  const std::string facts_prompt = "macOS 15.2 (24C101) on MacBookPro18,3, Apple M1 Pro, 16 GB\n" + std::string(800, 'm');
  const std::string toc = "## Knowledge Base\n" + std::string(1500, 'k');
  const std::optional<std::string> locale = "es";
  model::MachineContextPayload base;
  base.machine.platform = "macos";
  base.machine.os_version = "15.2";
  base.machine.model = "MacBookPro18,3";
  const auto ui_event = std::optional(model::UiEvent::action());

  LoadedSet loaded;
  auto build = [&] {
    std::vector<model::ToolDef> registered;
    for (const auto& t : shared_router->tools()) registered.push_back(tool_def(*t));
    Catalog catalog = Catalog::build(deferred, registered, activated);
    auto always_on = catalog.always_on(*shared_router->model_tool_definitions(activated));
    auto blocks = with_hidden_tools(
        system_prompt_blocks(static_prompt, facts_prompt, toc, locale, "default", std::nullopt, std::nullopt),
        catalog.listing(loaded));
    model::ApiRequest request{"tolk-turn", 16384, std::move(blocks), orchestrator.messages_for_llm(session),
                              catalog.tools_array(always_on, loaded),
                              for_turn_at(base, locale, std::nullopt, turn_facts_now())};
    return request;
  };

  const model::ApiRequest finished = build();
  std::size_t body_bytes = model::write_turn_body(finished, ui_event).size();

  std::vector<double> build_us, write_us;
  std::size_t sink = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    sink += model::write_turn_body(build(), ui_event).size();
    auto t1 = std::chrono::steady_clock::now();
    sink += model::write_turn_body(finished, ui_event).size();
    auto t2 = std::chrono::steady_clock::now();
    build_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    write_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }

  double build_median = percentile(build_us, 0.5);
  double write_median = percentile(write_us, 0.5);
  std::printf("turn request: %zu messages, %d tools, body %zu bytes, %d rounds (checksum %zu)\n", kHistory, kTools,
              body_bytes, kRounds, sink % 997);
  std::printf("  build and write : median %9.1f us  p90 %9.1f us\n", build_median, percentile(build_us, 0.9));
  std::printf("  write only      : median %9.1f us  p90 %9.1f us\n", write_median, percentile(write_us, 0.9));
  std::printf("  ratio build+write / write = %.2f\n", build_median / write_median);
  return 0;
}
