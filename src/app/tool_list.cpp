/*
 * Builds a tool router and moves every tool into it, in a fixed order that follows the sequence of
 * calls here. Paths, the journal and the playbooks come from the caller's parts, while the record
 * of shown notes is created inside. Each call therefore yields a separate router with a separate
 * record.
 */
#include "app/tool_list.hpp"

#include <utility>
#include <vector>

#include "agent/deferred_tools.hpp"
#include "cards/ui_tools.hpp"
#include "knowledge/activate_playbook.hpp"
#include "knowledge/general_tools.hpp"
#include "knowledge/knowledge_seen.hpp"
#include "knowledge/knowledge_tools.hpp"
#include "knowledge/product_knowledge.hpp"
#include "knowledge/web_fetch.hpp"
#include "platform/macos/registry.hpp"

namespace tolk::app {

std::shared_ptr<harness::ToolRouter> build_tool_router(const ToolListParts& parts) {
  auto router = std::make_shared<harness::ToolRouter>();
  {
    // The registry call fills a plain list, so its tools are moved to the router one by one, which
    // keeps their order and passes on their ownership.
    std::vector<std::unique_ptr<tools::Tool>> mac_tools;
    platform::macos::register_tools(mac_tools, parts.database);
    for (auto& tool : mac_tools) router->register_tool(std::move(tool));
  }
  // The write and read tools share one record of the notes each conversation was shown.
  auto seen = std::make_shared<knowledge::KnowledgeSeen>();
  // The macOS tools get the path of the database file, while writing and searching knowledge get
  // the open journal, which may be null.
  router->register_tool(std::make_unique<knowledge::WriteKnowledgeTool>(parts.knowledge_dir, seen, parts.db));
  router->register_tool(std::make_unique<knowledge::KnowledgeSearchTool>(parts.knowledge_dir, parts.db));
  router->register_tool(std::make_unique<knowledge::KnowledgeReadTool>(parts.knowledge_dir, seen));
  {
    // The card tools also arrive as a list and are moved over in the same way.
    std::vector<std::unique_ptr<tools::Tool>> card_tools;
    cards::register_ui_tools(card_tools);
    for (auto& tool : card_tools) router->register_tool(std::move(tool));
  }
  router->register_tool(std::make_unique<knowledge::WebFetchTool>());
  router->register_tool(std::make_unique<knowledge::OpenLoopTool>());
  router->register_tool(std::make_unique<knowledge::ProductKnowledgeTool>());
  router->register_tool(std::make_unique<knowledge::MachineAppsTool>());
  router->register_tool(std::make_unique<agent::FindToolsTool>());
  router->register_tool(std::make_unique<knowledge::ActivatePlaybookTool>(parts.playbooks));
  return router;
}

}  // namespace tolk::app
