// The session commands through the dispatcher: records in memory and in journal.db, the
// listing with its waiting mark, reloaded cards, the Markdown export (golden files under
// tests/fixtures/export, rewritten with TOLK_WRITE_EXPORT_FIXTURES=1), and the end of a
// session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/chat_fixture.hpp"
#include "commands/session_records.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/stored_secrets.hpp"
#include "core/time.hpp"
#include "fleet/dashboard_config.hpp"
#include "knowledge/playbook_run.hpp"
#include "tests/support/http_server.hpp"

#ifndef TOLK_SOURCE_DIR
// When the build gives no source root, the golden file paths resolve against the working
// directory, so the export test then finds its files only when started from the repository root.
#define TOLK_SOURCE_DIR "."
#endif

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWaitingCard =
    R"({"kind":"spa","situation":"Plug in the drive.","action":{"label":"Done","type":"WAIT_FOR_USER"}})";
// Its action type sets it apart from the waiting card: the listing must not mark a session that
// ends on this one, although both are well-formed cards with an action.
constexpr const char* kRunCard = R"({"kind":"spa","situation":"S","action":{"label":"Fix","type":"RUN_STEP"}})";

// Adds the golden-file comparison and nothing else; the helpers that run commands and SQL come
// with the included chat fixture.
class SessionRecordCommands : public testing::ChatCommandTest {
 protected:
  // Two modes: with the environment variable set it writes the file and returns without checking
  // anything, so a rewriting run proves nothing and has to be followed by a normal one. Both modes
  // open the file as binary, so line endings are compared byte for byte.
  void expect_golden(const std::string& name, const std::string& got) {
    fs::path file = fs::path(TOLK_SOURCE_DIR) / "tests/fixtures/export" / (name + ".md");
    if (std::getenv("TOLK_WRITE_EXPORT_FIXTURES")) {
      std::ofstream(file, std::ios::binary) << got;
      return;
    }
    // A file that cannot be opened reads as empty text, so a missing golden file shows up as a
    // mismatch that prints its path.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    EXPECT_EQ(got, s.str()) << file;
  }
};

TEST_F(SessionRecordCommands, CreateThenGetReadTheSessionInMemory) {
  ojson info = ok("create_session");
  ASSERT_TRUE(info.is_object());
  const std::string id = info["id"];
  // Comparing the whole serialized text, not single fields, fixes the key order and proves that
  // there is no fourth key.
  EXPECT_EQ(to_compact(info), R"({"id":")" + id + R"(","created_at":")" + info["created_at"].get<std::string>() +
                                  R"(","message_count":0})");
  EXPECT_TRUE(parse_rfc3339(info["created_at"].get<std::string>()));
  // The row must hold the very text that was answered: two separate clock readings would let
  // memory and journal disagree about when the session began.
  EXPECT_EQ(scalar("SELECT created_at FROM sessions WHERE id = '" + id + "'"), info["created_at"]);
  EXPECT_EQ(ok("get_session", {{"sessionId", id}}), info);

  // Stored but not in memory: only a message restores it.
  stored_session("only-stored");
  EXPECT_EQ(err("get_session", {{"sessionId", "only-stored"}}), "Session not found: only-stored");
}

TEST_F(SessionRecordCommands, CreateSucceedsWhenTheRowCannotBeWritten) {
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
  // Without its table the insert has to fail while the database itself stays usable. The session
  // must still be created in memory, with the failure reduced to one warning in the log.
  sql("DROP TABLE sessions");
  ojson info = ok("create_session");
  EXPECT_TRUE(in_memory(info["id"]));
  EXPECT_EQ(lines, std::vector<std::string>{"[warn] Failed to persist session record: Failed to insert session record"});
}

TEST_F(SessionRecordCommands, RenameAndMarks) {
  stored_session("s");
  EXPECT_EQ(ok("rename_session", {{"sessionId", "s"}, {"title", ""}}), nullptr);
  // The scalar helper shows an SQL null as "NULL", as the first check of
  // MarkResolvedStoresZeroOrOne relies on, so "" here means that an empty title was stored and did
  // not clear the column.
  EXPECT_EQ(scalar("SELECT title FROM sessions WHERE id = 's'"), "");
  EXPECT_EQ(err("rename_session", {{"sessionId", "nobody"}, {"title", "x"}}),
            "Failed to rename session: Session not found: nobody");
  const std::string longest(session_records::kMaxTitleChars, 'x');
  EXPECT_EQ(ok("rename_session", {{"sessionId", "s"}, {"title", longest}}), nullptr);
  // Counted in characters, not bytes: 200 of "é" fit, one more does not.
  std::string accents;
  // Each "é" takes two bytes in UTF-8, so this title is 400 bytes long and a limit counted in
  // bytes would refuse it.
  for (std::size_t i = 0; i < session_records::kMaxTitleChars; ++i) accents += "\u00e9";
  EXPECT_EQ(ok("rename_session", {{"sessionId", "s"}, {"title", accents}}), nullptr);
  EXPECT_EQ(err("rename_session", {{"sessionId", "s"}, {"title", accents + "x"}}),
            "Failed to rename session: the title is longer than 200 characters");
  // 5 << 20 is 5,242,880 characters: a title far past the limit gets the same answer as one that
  // is a single character too long.
  EXPECT_EQ(err("rename_session", {{"sessionId", "s"}, {"title", std::string(5 << 20, 'x')}}),
            "Failed to rename session: the title is longer than 200 characters");
  // The last accepted title is still there after two refusals, so a refused one is neither stored
  // cut nor allowed to clear the old one.
  EXPECT_EQ(scalar("SELECT title FROM sessions WHERE id = 's'"), accents);

  // Two untaken assistant messages five seconds apart: the confirmation must mark the later one
  // and leave the earlier one alone.
  std::string older = message("s", "assistant", "first", "2026-03-01T10:00:00+00:00");
  std::string newer = message("s", "assistant", "second", "2026-03-01T10:00:05+00:00");
  EXPECT_EQ(ok("record_action_confirmation", {{"sessionId", "s"}, {"message", "Go ahead"}}), nullptr);
  auto taken = [&](const std::string& id) {
    return scalar("SELECT CAST(action_taken AS TEXT) FROM messages WHERE id = '" + id + "'");
  };
  EXPECT_EQ(taken(older), "0");
  EXPECT_EQ(taken(newer), "1");
  // The two flags are joined into one text: "1" for being a confirmation, then "0" for its own
  // action not being taken. The mark belongs on the assistant's message, not on the confirmation
  // that answers it.
  EXPECT_EQ(scalar("SELECT CAST(action_confirmation AS TEXT) || action_taken FROM messages WHERE content = 'Go ahead'"),
            "10");

  EXPECT_EQ(ok("mark_action_taken", {{"messageId", older}}), nullptr);
  EXPECT_EQ(taken(older), "1");
  // An id that matches no message is a success that changes nothing, whereas renaming an unknown
  // session is an error.
  EXPECT_EQ(ok("mark_action_taken", {{"messageId", "unknown"}}), nullptr);

  // Without any assistant message the confirmation is still saved.
  EXPECT_EQ(ok("record_action_confirmation", {{"sessionId", "empty"}, {"message", "ok"}}), nullptr);
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE session_id = 'empty'"), "1");

  // Both commands write to this table, so dropping it reaches their failure paths. Each answer is
  // the command's own prefix followed by the reason from the failed database step.
  sql("DROP TABLE messages");
  EXPECT_EQ(err("mark_action_taken", {{"messageId", older}}), "Failed to mark action taken: Failed to mark action taken by id");
  EXPECT_EQ(err("record_action_confirmation", {{"sessionId", "s"}, {"message", "x"}}),
            "Failed to save confirmation message: Failed to insert message");
}

TEST_F(SessionRecordCommands, DeleteRemovesEveryRowAndTheConversationInMemory) {
  std::string id = live_session();
  message(id, "user", "hi", "2026-03-01T10:00:00+00:00");
  change(id, "shell_run", "Ran a command", "2026-03-01T10:00:01+00:00");
  // Traces are inserted by hand because no model is called here, and without a row the trace check
  // below would pass even if nothing were deleted.
  sql("INSERT INTO llm_traces (id, session_id, timestamp, request, response) VALUES ('t', '" + id + "', 'x', '', '')");

  EXPECT_EQ(ok("delete_session", {{"sessionId", id}}), nullptr);
  // These tables refer to the session by session_id, while `sessions` holds it as id and is
  // therefore checked on its own after the loop.
  for (const char* table : {"messages", "journal", "llm_traces"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(scalar(std::string("SELECT CAST(COUNT(*) AS TEXT) FROM ") + table + " WHERE session_id = '" + id + "'"),
              "0");
  }
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM sessions WHERE id = '" + id + "'"), "0");
  EXPECT_FALSE(in_memory(id));
  EXPECT_EQ(err("get_session", {{"sessionId", id}}), "Session not found: " + id);
}

TEST_F(SessionRecordCommands, AFailedDeleteLeavesTheSessionWhole) {
  std::string id = live_session();
  message(id, "user", "hi", "2026-03-01T10:00:00+00:00");
  // Makes one step of the delete fail. The message that is still stored and the conversation that
  // is still in memory show that the delete is all or nothing, and that memory is not cleared when
  // the database part fails.
  sql("DROP TABLE llm_traces");
  EXPECT_EQ(err("delete_session", {{"sessionId", id}}), "Failed to delete session: Failed to delete traces");
  EXPECT_EQ(scalar("SELECT CAST(COUNT(*) AS TEXT) FROM messages WHERE session_id = '" + id + "'"), "1");
  EXPECT_TRUE(in_memory(id));
}

TEST_F(SessionRecordCommands, ListingMarksSessionsWhoseLastCardWaitsForTheCustomer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;  // role, content, a second apart
    // Applies to the final row of the case alone; the rows before it are stored as not taken.
    bool last_taken;
    bool awaiting;
  };
  const std::vector<Case> cases = {
      {"waiting card", {{"user", "hi"}, {"assistant", kWaitingCard}}, false, true},
      {"waiting card taken", {{"user", "hi"}, {"assistant", kWaitingCard}}, true, false},
      {"run-step card", {{"user", "hi"}, {"assistant", kRunCard}}, false, false},
      {"user spoke last", {{"assistant", kWaitingCard}, {"user", "done"}}, false, false},
      {"a machine note after the card", {{"assistant", kWaitingCard}, {"machine", "note"}}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "s" + std::to_string(n);
    // The id uses n before the increment and the date uses it after, so s0 is created on
    // 2026-03-01 and s4 on 2026-03-05. Dates that rise with the case number are what make the
    // listing order predictable. The single-digit day limits the table to nine cases.
    stored_session(id, "", "", "2026-03-0" + std::to_string(++n) + "T00:00:00+00:00");
    // The row's index becomes its second, so the waiting card of the first case, at index 1, is
    // stored at 10:00:01, the time expected in awaiting_since further down. This leaves room for
    // ten rows in a case.
    for (std::size_t i = 0; i < c.rows.size(); ++i)
      message(id, c.rows[i].first, c.rows[i].second, "2026-03-01T10:00:0" + std::to_string(i) + "+00:00",
              c.last_taken && i + 1 == c.rows.size());
  }
  stored_session("empty");
  // Sets the count explicitly, so that the count column and the absent message rows agree that the
  // session is empty.
  sql("UPDATE sessions SET message_count = 0 WHERE id = 'empty'");

  ojson list = ok("list_sessions");
  ASSERT_EQ(list.size(), cases.size());  // "empty" has no messages and is not listed
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Newest first.
    const ojson& row = list[cases.size() - 1 - i];
    EXPECT_EQ(row["id"], "s" + std::to_string(i));
    EXPECT_EQ(row["awaiting_since"].is_string(), cases[i].awaiting) << row.dump();
  }
  const ojson& first = list[cases.size() - 1];
  // The wait is dated by the card's own message, not by the session's creation or by the time of
  // the listing.
  EXPECT_EQ(first["awaiting_since"], "2026-03-01T10:00:01+00:00");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // Fixes the names and the order of the keys, so a field that is added, dropped or moved fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "ended_at", "title", "message_count", "change_count",
                                            "compressed_summary", "resolved", "awaiting_since"}));

  sql("DROP TABLE sessions");
  EXPECT_EQ(err("list_sessions"), "Failed to list sessions: Failed to prepare list_sessions query");
}

TEST_F(SessionRecordCommands, MessagesComeBackWithTheirCards) {
  stored_session("s");
  // The same card text is stored under both roles, so the only thing that can decide whether it
  // comes back as a card is the role.
  message("s", "user", kRunCard, "2026-03-01T10:00:00+00:00");
  message("s", "assistant", kRunCard, "2026-03-01T10:00:01+00:00");
  message("s", "assistant", "plain words", "2026-03-01T10:00:02+00:00");
  ojson list = ok("get_session_messages", {{"sessionId", "s"}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["assistant_ui"], nullptr);  // a user's text is never a card
  EXPECT_EQ(list[1]["assistant_ui"]["kind"], "spa");
  EXPECT_EQ(list[2]["assistant_ui"], nullptr);
  EXPECT_EQ(list[1].size(), 8u);
  // A session without stored messages, even an unknown one, gives an empty list, unlike the
  // export, which answers an unknown id with an error.
  EXPECT_EQ(ok("get_session_messages", {{"sessionId", "nobody"}}), ojson::array());
}

TEST_F(SessionRecordCommands, ExportGolden) {
  // The second and third arguments are pieces of SQL, an extra column and its value, which is why
  // each starts with a comma and the title carries its own quotes.
  stored_session("s", ", title", ", 'Printer offline'", "2026-03-01T09:00:00.250+00:00");
  // The double space and the trailing line break are deliberate: user text is exported as stored,
  // so the golden file would reveal any trimming or collapsing.
  message("s", "user", "My printer  is offline\n", "2026-03-01T10:00:00+00:00");
  message("s", "assistant", "[DONE] Restarted the queue.", "2026-03-01T10:00:01+00:00");
  message("s", "assistant",
          R"({"kind":"user_question","questions":[{"header":"Printer","question":"Which printer?",)"
          R"("options":[{"label":"Office","description":"2nd floor"},{"label":"Home","description":"Basement"}]}]})",
          "2026-03-01T10:00:01.100+00:00", true);
  message("s", "user", "Office", "2026-03-01T10:00:01.200+00:00");
  // In this raw string the JSON contains two backslashes before the n, which decode to one
  // backslash followed by the letter n and not to a line break. One step has a detail and the
  // other has none, so both shapes reach the export.
  message("s", "assistant",
          R"({"kind":"spa","situation":"The queue is stuck.\\nTwo jobs wait.","findings":[{"label":"Jobs","value":"2",)"
          R"("sub":"oldest 3 h"}],"steps":[{"label":"Open Settings","detail":"Printers"},{"label":"Resume"}],)"
          R"("action":{"label":"Done","type":"WAIT_FOR_USER"}})",
          "2026-03-01T10:00:01.300+00:00");
  // The evidence value is the number 0, where the finding in the card before is the text "2", so
  // the export has to handle a numeric value, and a zero at that.
  message("s", "assistant",
          R"({"kind":"view","version":"1","intent":"verify_outcome","question":"Does it print?","symptom":"offline",)"
          R"("outcomes":[{"label":"Yes","result":"resolved"},{"label":"No","result":"unresolved"}],)"
          R"("evidence":[{"label":"Queue","value":0,"unit":"jobs"}]})",
          "2026-03-01T10:00:01.400+00:00");
  // One message for each of the two remaining roles, so the golden file also fixes what the export
  // does with text that neither the user nor the assistant wrote.
  message("s", "system", "System text", "2026-03-01T10:00:02+00:00");
  message("s", "machine", "[app-restored]", "2026-03-01T10:00:03+00:00");
  change("s", "shell_run", "Restarted the print queue", "2026-03-01T10:00:04+00:00");
  change("s", "mac_login_items_disable", "Disabled Helper", "2026-03-01T10:00:05+00:00", true);
  expect_golden("conversation_with_changes", ok("export_session", {{"sessionId", "s"}}).get<std::string>());

  stored_session("quiet");
  message("quiet", "user", "hello", "2026-03-01T10:00:00+00:00");
  expect_golden("untitled_without_changes", ok("export_session", {{"sessionId", "quiet"}}).get<std::string>());

  // A row without messages still exports, under the fallback title and date.
  stored_session("empty", "", "", "2026-03-01T09:00:00+00:00");
  sql("UPDATE sessions SET message_count = 0 WHERE id = 'empty'");
  // The golden file is called unknown_session, yet the row exists here; an id that has no row is
  // an error, as the next check shows.
  expect_golden("unknown_session", ok("export_session", {{"sessionId", "empty"}}).get<std::string>());
  EXPECT_EQ(err("export_session", {{"sessionId", "nobody"}}), "Session not found: nobody");
}

TEST_F(SessionRecordCommands, ExportNeverCarriesAStoredSecret) {
  std::string id = live_session();
  sql("UPDATE sessions SET message_count = 2 WHERE id = '" + id + "'");
  ASSERT_EQ(ok("store_secret", {{"sessionId", id}, {"secretName", "wifi"}, {"secretValue", "hunter2"}}), nullptr);
  message(id, "user", "the password is hunter2", "2026-03-01T10:00:00+00:00");
  std::string doc = ok("export_session", {{"sessionId", id}}).get<std::string>();
  EXPECT_EQ(doc.find("hunter2"), std::string::npos) << doc;
  // The replacement covers the secret value alone, and the words around it stay readable.
  EXPECT_NE(doc.find("the password is [redacted]"), std::string::npos) << doc;

  // A key stored in an earlier run, after an older row had taken it in by another road.
  constexpr const char* kKey = "sk-live-4f9Qz7TbW2xY8pLm";
  constexpr const char* kKeyBase64 = "c2stbGl2ZS00ZjlRejdUYlcyeFk4cExt";
  stored_session("older");
  message("older", "assistant", std::string("Your .env holds ") + kKeyBase64 + " in base64, and " + kKey + ".",
          "2026-03-01T10:00:00+00:00");
  // The key is added after the message was stored, so nothing could have masked it at that time.
  // The export itself has to remove it from an old row.
  StoredSecrets::of(data_dir())->add(kKey);
  StoredSecrets::forget_loaded();  // the next run reads it back from its file
  std::string older = ok("export_session", {{"sessionId", "older"}}).get<std::string>();
  // The export has loaded the stored secrets again, so they are dropped once more to keep this key
  // out of the tests that follow in the same process.
  StoredSecrets::forget_loaded();
  // The encoded form does not contain the plain key, so a search for the plain text alone would
  // leave it in the document; both must be gone.
  for (const char* form : {kKey, kKeyBase64}) EXPECT_EQ(older.find(form), std::string::npos) << form << " in " << older;
}

TEST_F(SessionRecordCommands, EndSessionStoresTheEndOnce) {
  // Ending a session that is not in memory is no error: the answer false says that there was
  // nothing to end.
  EXPECT_EQ(ok("end_session", {{"sessionId", "nobody"}}), false);

  std::string id = live_session();
  // The message goes into memory only, so the count of 1 checked below must come from the
  // conversation in memory and not from stored rows. The temporary lock is released at the end of
  // this statement, before end_session needs it.
  state_->orchestrator->lock()->find_session(id)->messages.push_back({"user", std::string("hi")});
  EXPECT_EQ(ok("end_session", {{"sessionId", id}}), true);
  EXPECT_FALSE(in_memory(id));
  EXPECT_TRUE(parse_rfc3339(scalar("SELECT ended_at FROM sessions WHERE id = '" + id + "'")));
  EXPECT_EQ(scalar("SELECT CAST(message_count AS TEXT) FROM sessions WHERE id = '" + id + "'"), "1");
  // The first call removed the session from memory, so the second finds nothing to end.
  EXPECT_EQ(ok("end_session", {{"sessionId", id}}), false);

  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
  // Created before the table is dropped, so that the only warning collected is the one about the
  // end.
  std::string other = live_session();
  sql("DROP TABLE sessions");
  EXPECT_EQ(ok("end_session", {{"sessionId", other}}), true);
  EXPECT_EQ(lines, std::vector<std::string>{"[warn] Failed to persist session end: Failed to end session record"});
}

TEST_F(SessionRecordCommands, EndAndResolutionAreReportedToALinkedDashboard) {
  tolk::testing::TestHttpServer dashboard;
  dashboard.on("POST", "/dashboard/session-report", tolk::testing::ScriptedResponse{200, {}, "{}", {}, false, {}});
  fleet::DashboardConfig link;
  link.dashboard_url = dashboard.base_url();
  link.device_token = "tok";
  link.device_id = "dev";
  link.linked_at = "2026-03-01T00:00:00+00:00";
  // The commands learn of the link from the data directory, so it has to be saved before the
  // session ends.
  link.save(data_dir());

  std::string id = live_session("2026-03-01T09:00:00+00:00");
  // The row claims two messages while memory is given one below. The report must say 1, which
  // shows that the live conversation decides the count and not the old column value.
  sql("UPDATE sessions SET title = 'Wi-Fi', message_count = 2 WHERE id = '" + id + "'");
  state_->orchestrator->lock()->find_session(id)->messages.push_back({"user", std::string("hi")});
  EXPECT_EQ(ok("end_session", {{"sessionId", id}}), true);
  // Waits for the report to arrive before reading it, since indexing the recorded requests too
  // early would read past their end.
  ASSERT_TRUE(dashboard.wait_for_requests(1));
  json ended = json::parse(dashboard.requests()[0].body);
  EXPECT_EQ(dashboard.requests()[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(ended["session_id"], id);
  EXPECT_EQ(ended["title"], "Wi-Fi");
  EXPECT_EQ(ended["message_count"], 1);
  EXPECT_EQ(ended["started_at"], "2026-03-01T09:00:00+00:00");
  EXPECT_TRUE(ended.contains("ended_at"));
  // A session without a mark leaves the field out; sending false would report it as unresolved,
  // which is a different statement.
  EXPECT_FALSE(ended.contains("resolved"));  // never marked

  EXPECT_EQ(ok("mark_resolved", {{"sessionId", id}, {"resolved", false}}), nullptr);
  ASSERT_TRUE(dashboard.wait_for_requests(2));
  json resolved = json::parse(dashboard.requests()[1].body);
  EXPECT_EQ(resolved["resolved"], false);
  // The session has already left memory, so the second report has to take its end time from the
  // stored row, and it must be the same one.
  EXPECT_EQ(resolved["ended_at"], ended["ended_at"]);
}

TEST_F(SessionRecordCommands, EndingASessionReportsItsPlaybookRunAfterTheSession) {
  tolk::testing::TestHttpServer dashboard;
  dashboard.on("POST", "/dashboard/session-report", tolk::testing::ScriptedResponse{200, {}, "{}", {}, false, {}});
  dashboard.on("POST", "/dashboard/playbook-run", tolk::testing::ScriptedResponse{200, {}, "{}", {}, false, {}});
  fleet::DashboardConfig link;
  link.dashboard_url = dashboard.base_url();
  link.device_token = "tok";
  link.device_id = "dev";
  link.linked_at = "2026-03-01T00:00:00+00:00";
  link.save(data_dir());

  struct Case {
    const char* name;
    const char* resolved;  // the stored mark, as SQL
    std::optional<knowledge::TriggerContext> trigger;
    bool success;
    // Both are JSON values and not strings, so that a run without a check can be expected to send
    // null.
    json trigger_text, check_id;
  };
  const Case cases[] = {
      {"never marked, started by the user", "NULL", std::nullopt, false, "user", nullptr},
      {"marked unresolved", "0", std::nullopt, false, "user", nullptr},
      {"marked resolved, started by the fleet", "1", knowledge::TriggerContext{"fleet_dispatch", "act-7", std::nullopt},
       true, "fleet_dispatch", "act-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the case before, so that the wait for two and the indexes 0 and 1
    // below refer to this case alone.
    dashboard.clear();
    std::string id = live_session();
    sql(std::string("UPDATE sessions SET resolved = ") + c.resolved + " WHERE id = '" + id + "'");
    {
      // Held only within this block. end_session takes the same lock, so keeping it any longer
      // would leave the command waiting for this thread. The session pointer must not be used
      // after the block either.
      auto orch = state_->orchestrator->lock();
      agent::Session* session = orch->find_session(id);
      session->messages.push_back({"user", std::string("hi")});
      session->playbook_run = knowledge::PlaybookRunTracker::start("vpn-fix", 3, c.trigger);
      session->playbook_run->record_tool("activate_playbook");
    }
    EXPECT_EQ(ok("end_session", {{"sessionId", id}}), true);
    ASSERT_TRUE(dashboard.wait_for_requests(2));
    auto sent = dashboard.requests();
    // The wait is over once two requests have arrived; this also rejects a third that had come by
    // then.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/dashboard/session-report");
    EXPECT_EQ(sent[1].path, "/dashboard/playbook-run");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok");
    json run = json::parse(sent[1].body);
    // Success follows the stored mark: 1 gives true, while 0 and a missing mark both give false.
    EXPECT_EQ(run["success"], c.success);
    EXPECT_EQ(run["session_id"], id);
    EXPECT_EQ(run["playbook_slug"], "vpn-fix");
    // A run started without a trigger context is reported as "user", with a null check_id;
    // otherwise both values come from the context.
    EXPECT_EQ(run["trigger"], c.trigger_text);
    EXPECT_EQ(run["check_id"], c.check_id);
    EXPECT_EQ(run["score_before"], nullptr);
    EXPECT_EQ(run["score_after"], nullptr);
    EXPECT_EQ(run["total_steps"], 3);
    // The tool list travels as text that contains a JSON array, not as an array, hence the
    // comparison with a string.
    EXPECT_EQ(run["tools_called"], R"(["activate_playbook"])");
  }
}

TEST_F(SessionRecordCommands, MarkResolvedStoresZeroOrOne) {
  stored_session("s");
  auto resolved = [&] { return scalar("SELECT CAST(resolved AS TEXT) FROM sessions WHERE id = 's'"); };
  // The mark has three states: null until someone decides, then 0 or 1. Storing false must not be
  // confused with never having been asked.
  EXPECT_EQ(resolved(), "NULL");
  EXPECT_EQ(ok("mark_resolved", {{"sessionId", "s"}, {"resolved", false}}), nullptr);
  EXPECT_EQ(resolved(), "0");
  EXPECT_EQ(ok("mark_resolved", {{"sessionId", "s"}, {"resolved", true}}), nullptr);
  EXPECT_EQ(resolved(), "1");
  sql("DROP TABLE sessions");
  EXPECT_EQ(err("mark_resolved", {{"sessionId", "s"}, {"resolved", true}}),
            "Failed to mark session: Failed to mark session resolved");
}

TEST_F(SessionRecordCommands, SummaryWithoutMessagesOrModel) {
  // With nothing to summarise the answer is a fixed sentence, given before this test has set up
  // any model endpoint, and an unknown session counts as empty.
  EXPECT_EQ(ok("get_session_summary", {{"sessionId", "nobody"}}), "No messages in this session.");
  // A model endpoint that refuses connections.
  ScopedEnv env(std::map<std::string, std::optional<std::string>>{{"TOLK_API_URL", "http://127.0.0.1:9"}});
  stored_session("s");
  message("s", "user", "hi", "2026-03-01T10:00:00+00:00");
  EXPECT_EQ(err("get_session_summary", {{"sessionId", "s"}}),
            "Failed to generate summary: Summary generation request failed");
}

// Needs no fixture, because the transcript is built purely from the records passed in, without a
// database or an orchestrator.
TEST(SummaryTranscript, KeepsTheUsersAndTheAssistantsWordsWithinTheirBound) {
  auto rows = [](std::vector<std::pair<std::string, std::string>> in) {
    std::vector<journal::MessageRecord> out;
    for (auto& [role, content] : in) out.push_back({"id", "s", role, content, "t", false, false});
    return out;
  };
  const std::string fill(1994, 'a');  // "user: " + fill is exactly 2000 bytes
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> messages;
    std::string expected;
  };
  // The bound covers the role prefix, and the dots come on top of it, so a cut text can be 2003
  // bytes long. In the last case 6 + 1993 bytes put a two-byte character at bytes 2000 and 2001;
  // cutting at 2000 would split it, so the text ends at 1999.
  const std::vector<Case> cases = {
      {"roles filtered", {{"user", "a"}, {"machine", "m"}, {"assistant", "b"}}, "user: a\nassistant: b"},
      {"only machine notes", {{"machine", "m"}}, ""},
      {"exactly the bound", {{"user", fill}}, "user: " + fill},
      {"one byte over", {{"user", fill + "b"}}, "user: " + fill + "..."},
      {"cut inside a character", {{"user", fill.substr(1) + "\xC3\xA9"}}, "user: " + fill.substr(1) + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_records::summary_transcript(rows(c.messages)), c.expected);
  }
}

}  // namespace
}  // namespace tolk::commands
