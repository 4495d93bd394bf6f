#pragma once
// The chat and session commands through the real dispatcher, over an orchestrator whose
// model client has no credentials (and so reaches no model), with rows written straight
// into the journal at fixed times so that ordering is the test's to choose.
#include <string>

#include "agent/orchestrator.hpp"
#include "commands/command_fixture.hpp"
#include "core/ids.hpp"

namespace tolk::commands::testing {

class ChatCommandTest : public CommandTest {
 protected:
  ChatCommandTest() {
    state_->pending_approvals = std::make_shared<harness::PendingApprovals>();
    state_->orchestrator = std::make_shared<agent::SharedOrchestrator>(
        agent::model::LlmClient::with_auth(consumer::AuthMode::none()), router_,
        agent::startup_facts::shared(), state_->pending_approvals, state_->db, data_dir() / "knowledge");
    state_->cancel_flag = state_->orchestrator->lock()->cancel_flag();
  }

  // A session in memory with its row.
  std::string live_session(const std::string& created_at = "2026-03-01T09:00:00+00:00") {
    std::string id = state_->orchestrator->lock()->create_session();
    sql("INSERT INTO sessions (id, created_at) VALUES ('" + id + "', '" + created_at + "')");
    return id;
  }
  void stored_session(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "",
                      const std::string& created_at = "2026-03-01T09:00:00+00:00") {
    sql("INSERT INTO sessions (id, created_at, message_count" + extra_columns + ") VALUES ('" + id + "', '" +
        created_at + "', 1" + extra_values + ")");
  }
  std::string message(const std::string& session, const std::string& role, const std::string& content,
                      const std::string& timestamp, bool taken = false) {
    std::string id = uuid_v4();
    auto conn = state_->db->lock();
    conn->prepare(
            "INSERT INTO messages (id, session_id, role, content, timestamp, action_taken, action_confirmation) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)")
        .bind(1, id)
        .bind(2, session)
        .bind(3, role)
        .bind(4, content)
        .bind(5, timestamp)
        .bind(6, taken)
        .run();
    return id;
  }
  void change(const std::string& session, const std::string& tool, const std::string& description,
              const std::string& timestamp, bool undone = false) {
    auto conn = state_->db->lock();
    conn->prepare(
            "INSERT INTO journal (id, session_id, timestamp, tool_name, description, undo_tool, undo_input, undone) "
            "VALUES (?1, ?2, ?3, ?4, ?5, '', '{}', ?6)")
        .bind(1, uuid_v4())
        .bind(2, session)
        .bind(3, timestamp)
        .bind(4, tool)
        .bind(5, description)
        .bind(6, undone)
        .run();
  }
  // The one value of a query that selects text (cast numbers), "NULL" for null.
  std::string scalar(const std::string& query) {
    auto conn = state_->db->lock();
    auto st = conn->prepare(query);
    if (!st.step()) return "<no row>";
    if (st.is_null(0)) return "NULL";
    return st.text(0);
  }
  // Tools registered here are the orchestrator's.
  std::shared_ptr<harness::ToolRouter> router_ = std::make_shared<harness::ToolRouter>();

  bool in_memory(const std::string& id) { return state_->orchestrator->lock()->find_session(id) != nullptr; }
};

}  // namespace tolk::commands::testing
