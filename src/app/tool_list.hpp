#pragma once
// The application's tool list: every agent tool, in the order the router holds and offers
// them. Start-up builds it here, and so does every tool that must see the same list (the
// decision tool judges calls with it), so the two can never drift apart.
#include <filesystem>
#include <memory>
#include <optional>

#include "harness/tool_router.hpp"
#include "journal/shared_db.hpp"
#include "knowledge/playbook_registry.hpp"

namespace tolk::app {

// What the tools are built with.
struct ToolListParts {
  // The journal database file; none when there is none (the tools that need it refuse).
  std::optional<std::filesystem::path> database;
  std::filesystem::path knowledge_dir;
  // The open journal; may be null, the knowledge tools then work without their index.
  std::shared_ptr<journal::SharedDb> db;
  std::shared_ptr<knowledge::SharedPlaybookRegistry> playbooks;
};

// The macOS tools through their one registry call, the knowledge tools, the card tools
// through theirs, web fetch, open loop, product knowledge, the app list and the
// deferred-tools finder, and the playbook tool last.
std::shared_ptr<harness::ToolRouter> build_tool_router(const ToolListParts& parts);

}  // namespace tolk::app
