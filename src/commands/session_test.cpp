/*
 * Checks how a session's mode and locale are set by command, comparing the live session in the
 * orchestrator with its row in `sessions`. The fixture puts one session in both places under the
 * same id, so each test can see which of them a command changed. The mode is written to both and
 * survives in memory when the row cannot be updated; the locale is kept in memory alone.
 */
#include <gtest/gtest.h>

#include "agent/orchestrator.hpp"
#include "commands/command_fixture.hpp"
#include "core/log.hpp"
#include "journal/sessions.hpp"

namespace tolk::commands {
namespace {

class SessionCommands : public testing::CommandTest {
 protected:
  SessionCommands() {
    state_->orchestrator = std::make_shared<agent::SharedOrchestrator>(
        agent::model::LlmClient::with_auth(consumer::AuthMode::none()), std::make_shared<harness::ToolRouter>(), agent::startup_facts::shared(),
        std::make_shared<harness::PendingApprovals>(), state_->db, data_dir() / "knowledge");
    // Memory hands out the id and the row is then inserted under it; with two different ids the
    // mode checks would look at unrelated sessions.
    id_ = state_->orchestrator->lock()->create_session();
    sql("INSERT INTO sessions (id, created_at) VALUES ('" + id_ + "', '2026-03-01T09:00:00Z')");
  }
  std::string stored_mode(const std::string& id) {
    auto conn = state_->db->lock();
    return journal::get_session_mode(*conn, id).value_or("<none>");
  }
  const agent::Session& session() { return *state_->orchestrator->lock()->find_session(id_); }

  std::string id_;
};

TEST_F(SessionCommands, ModeIsSetInMemoryAndInTheRow) {
  EXPECT_EQ(ok("set_session_mode", {{"sessionId", id_}, {"mode", "learn"}}), nullptr);
  EXPECT_EQ(session().mode, "learn");
  EXPECT_EQ(stored_mode(id_), "learn");

  // Wrong case, a trailing space and an empty text are all refused: the mode is matched exactly,
  // without trimming, and the earlier one stays.
  for (const char* bad : {"Learn", "learn ", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(err("set_session_mode", {{"sessionId", id_}, {"mode", bad}}), std::string("Invalid session mode: ") + bad);
    EXPECT_EQ(session().mode, "learn");
  }
  // A session neither in memory nor stored: nothing to change, no error.
  EXPECT_EQ(ok("set_session_mode", {{"sessionId", "gone"}, {"mode", "default"}}), nullptr);
}

TEST_F(SessionCommands, AFailedStoreStillAnswersAndKeepsTheMemoryMode) {
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
  sql("DROP TABLE sessions");
  EXPECT_EQ(ok("set_session_mode", {{"sessionId", id_}, {"mode", "learn"}}), nullptr);
  EXPECT_EQ(session().mode, "learn");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[warn] Failed to persist session mode: Failed to update session mode");
}

TEST_F(SessionCommands, LocaleLivesInMemoryOnly) {
  EXPECT_EQ(ok("set_locale", {{"sessionId", id_}, {"locale", "es"}}), nullptr);
  EXPECT_EQ(session().locale, "es");
  EXPECT_EQ(ok("set_locale", {{"sessionId", id_}, {"locale", ""}}), nullptr);
  EXPECT_EQ(session().locale, "");
  EXPECT_EQ(err("set_locale", {{"sessionId", "unknown"}, {"locale", "zh"}}), "Session not found: unknown");
  // Stored only (the app restarted): brought back into memory to hold the locale.
  sql("INSERT INTO sessions (id, created_at, message_count) VALUES ('earlier', '2026-03-01T09:00:00Z', 0)");
  EXPECT_EQ(ok("set_locale", {{"sessionId", "earlier"}, {"locale", "zh"}}), nullptr);
  EXPECT_EQ(state_->orchestrator->lock()->find_session("earlier")->locale, "zh");
  // The key is misspelt on purpose. The error has to name the argument that was expected, and the
  // locale must remain as it was.
  std::string e = err("set_locale", {{"session_id", id_}, {"locale", "zh"}});
  EXPECT_NE(e.find("sessionId"), std::string::npos) << e;
  EXPECT_EQ(session().locale, "");
}

}  // namespace
}  // namespace tolk::commands
