#pragma once
// The managed state the setup sequence builds, and the shared journal connection.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/orchestrator.hpp"
#include "harness/tool_router.hpp"
#include "harness/session_state.hpp"
#include "journal/shared_db.hpp"
#include "knowledge/playbook_registry.hpp"
#include "scanner/manager.hpp"

namespace tolk::app {

// The shared journal connection lives with the journal; the application state holds it.
using journal::SharedDb;

// Lives as long as the application; nothing in it changes after setup apart from what sits
// behind its locks. Fields keep the declared order; the places of fields whose parts are
// not built yet are marked.
struct AppState {
  // An agent turn holds this lock from its start to its end; the lock order is
  // orchestrator, then database.
  std::shared_ptr<agent::SharedOrchestrator> orchestrator;
  // Approve and deny take only this map's lock.
  harness::SharedPendingApprovals pending_approvals;
  std::shared_ptr<SharedDb> db;
  std::shared_ptr<const harness::ToolRouter> router;
  // The capability names the policy is asked and checked with: the router's policy
  // capabilities (its tool names, then "ui_done_cta"), computed once at setup.
  std::vector<std::string> policy_caps;
  std::filesystem::path app_data_dir;
  // The "knowledge" folder of the data directory, as start-up created it.
  std::filesystem::path knowledge_dir;
  // Created by the orchestrator; cancel sets it without any lock.
  std::shared_ptr<std::atomic<bool>> cancel_flag;
  // The scanners and the thread that runs them; it holds the scan trigger slot and the set
  // of paused scans, which the scan-job commands edit and it reads.
  std::shared_ptr<scanner::ScannerManager> scanners;
  // The playbooks known to the agent, behind their reader-writer lock.
  std::shared_ptr<knowledge::SharedPlaybookRegistry> playbooks;
  // What start-up found that an earlier run left unfinished (see start_recovery.hpp), as the
  // frontend shows it; an empty array when nothing was.
  nlohmann::json start_notices = nlohmann::json::array();
};

}  // namespace tolk::app
