#pragma once
// The managed state the setup sequence builds, and the shared journal connection.
#include <filesystem>
#include <memory>
#include <mutex>

#include "journal/shared_db.hpp"

namespace tolk::app {

// The shared journal connection lives with the journal; the application state holds it.
using journal::SharedDb;

// Lives as long as the application; nothing in it changes after setup apart from what sits
// behind its locks. Fields keep the declared order; the places of fields whose parts are
// not built yet are marked.
struct AppState {
  // orchestrator, pending_approvals: arrive with the agent loop.
  std::shared_ptr<SharedDb> db;
  // router: arrives with the tool harness.
  std::filesystem::path app_data_dir;
  // knowledge_dir: arrives with the knowledge base.
  // cancel_flag: arrives with the orchestrator, which creates it.
  // scan_trigger, paused_scans: arrive with the scanners.
  // playbooks: arrives with the playbooks.
};

}  // namespace tolk::app
