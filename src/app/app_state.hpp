#pragma once
// The managed state the setup sequence builds, and the shared journal connection.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/model/llm_client.hpp"
#include "journal/db.hpp"

namespace tolk::app {

// The one journal.db connection, behind its mutex. Every user locks it for short sections;
// the lock order of the application is orchestrator first, then this.
class SharedDb {
 public:
  explicit SharedDb(journal::Db db) : db_(std::move(db)) {}

  class Guard {
   public:
    Guard(std::mutex& mu, journal::Db& db) : lock_(mu), db_(&db) {}
    journal::Db& operator*() const { return *db_; }
    journal::Db* operator->() const { return db_; }

   private:
    std::unique_lock<std::mutex> lock_;
    journal::Db* db_;
  };

  Guard lock() { return Guard(mu_, db_); }

 private:
  std::mutex mu_;
  journal::Db db_;
};

// The orchestrator's place and its lock. An agent turn holds `mu` from its start to its end;
// the account commands and the credential reset take it to replace the model client's
// credentials, so they wait for a running turn. The turn loop joins the model client here.
struct OrchestratorCell {
  explicit OrchestratorCell(agent::model::LlmClient client) : llm(std::move(client)) {}
  std::mutex mu;
  agent::model::LlmClient llm;
};

// Lives as long as the application; nothing in it changes after setup apart from what sits
// behind its locks. Fields keep the declared order; the places of fields whose parts are
// not built yet are marked.
struct AppState {
  std::shared_ptr<OrchestratorCell> orchestrator;
  // pending_approvals: arrives with the agent loop.
  std::shared_ptr<SharedDb> db;
  // router: arrives with the tool harness.
  // The capability names the policy is asked and checked with, computed once at setup. The
  // tool router fills it (its tool names, then "ui_done_cta"); until the router arrives it is
  // empty.
  std::vector<std::string> policy_caps;
  std::filesystem::path app_data_dir;
  // knowledge_dir: arrives with the knowledge base.
  // cancel_flag: arrives with the orchestrator, which creates it.
  // scan_trigger, paused_scans: arrive with the scanners.
  // playbooks: arrives with the playbooks.
};

}  // namespace tolk::app
