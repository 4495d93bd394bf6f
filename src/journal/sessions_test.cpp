// Sessions and messages: round trips, ordering, the latest turn, deletion and the failure
// contexts callers see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/ids.hpp"
#include "journal/changes.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/sessions.hpp"
#include "journal/traces.hpp"

namespace tolk::journal {
namespace {

using test::count_rows;
using test::error_chain;
using test::scalar;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SessionsTest : public test::StoreTest {
 protected:
  // Writes the row directly with a count chosen by the test, so the counter can differ from the
  // number of messages actually stored.
  void add_session(const std::string& id, const std::string& created_at, int message_count) {
    db.prepare("INSERT INTO sessions (id, created_at, message_count) VALUES (?1, ?2, ?3)")
        .bind(1, id)
        .bind(2, created_at)
        .bind(3, message_count)
        .run();
  }
  // Saves `n` messages a second apart, returning their ids in order.
  std::vector<std::string> add_messages(const std::string& session, int n,
                                        const std::string& role = "user") {
    std::vector<std::string> ids;
    for (int i = 1; i <= n; ++i) {
      // The clock moves before each save, so messages of one batch have distinct, rising times and
      // their order does not depend on tie-breaking.
      clock_.advance(std::chrono::seconds(1));
      ids.push_back(
          save_message_with_flags(db, session, role, "msg " + std::to_string(i), false, false));
    }
    return ids;
  }
  std::vector<std::string> contents(const std::vector<MessageRecord>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.content);
    return out;
  }
};

TEST_F(SessionsTest, SessionRecordKeepsEveryKeyInOrder) {
  add_session("bare", "2024-05-01T10:00:00+00:00", 0);
  // The values sit at the edges of the mapping: an empty title must stay "" rather than become
  // null, 7 must read as true, and the fraction .5 in created_at must come back unchanged.
  db.exec(
      "INSERT INTO sessions (id, created_at, ended_at, title, message_count, "
      "compressed_summary, resolved) VALUES ('full', '2024-05-01T11:00:00.5+00:00', "
      "'2024-05-01T12:00:00+00:00', '', 4, 'sum', 7)");

  auto bare = get_session(db, "bare");
  ASSERT_TRUE(bare);
  // Comparing the whole text catches a missing key or a changed order as well as a wrong value.
  EXPECT_EQ(to_compact(ojson(*bare)),
            R"({"id":"bare","created_at":"2024-05-01T10:00:00+00:00","ended_at":null,)"
            R"("title":null,"message_count":0,"change_count":0,"compressed_summary":null,)"
            R"("resolved":null,"awaiting_since":null})");
  auto full = get_session(db, "full");
  ASSERT_TRUE(full);
  EXPECT_EQ(to_compact(ojson(*full)),
            R"({"id":"full","created_at":"2024-05-01T11:00:00.5+00:00",)"
            R"("ended_at":"2024-05-01T12:00:00+00:00","title":"","message_count":4,)"
            R"("change_count":0,"compressed_summary":"sum","resolved":true,)"
            R"("awaiting_since":null})");

  // A stored 0 must give false, which differs from the null that an unanswered session shows.
  db.exec("UPDATE sessions SET resolved = 0 WHERE id = 'full'");
  EXPECT_EQ(get_session(db, "full")->resolved, false);
  EXPECT_EQ(get_session(db, "nope"), std::nullopt);
}

TEST_F(SessionsTest, ListHoldsSessionsWithMessagesNewestFirstWithTheirChangeCounts) {
  add_session("old", "2024-01-01T00:00:00+00:00", 2);
  // This is the newest session of the three, so only the filter on the counter keeps it out of the
  // list. The other two are listed by their counters alone, since no messages are stored.
  add_session("empty", "2024-06-01T00:00:00+00:00", 0);
  add_session("new", "2024-03-01T00:00:00+00:00", 1);
  for (int i = 0; i < 3; ++i) {
    record_change_with_outcome(db, "new", "shell_run", {"c" + std::to_string(i), "", json::object()},
                               {});
  }
  // Marking one of the three changes as undone must not lower the count, so the list still reports
  // 3.
  db.exec("UPDATE journal SET undone = 1 WHERE description = 'c1'");

  auto list = list_sessions(db);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[0].change_count, 3);
  EXPECT_EQ(list[1].id, "old");
  // The session has no journal rows, so the join finds nothing and the count falls back to 0.
  EXPECT_EQ(list[1].change_count, 0);

  // A direct lookup has no filter on the counter, so the session left out of the list is still
  // found.
  auto empty = get_session(db, "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->change_count, 0);
  EXPECT_EQ(empty->message_count, 0);
}

TEST_F(SessionsTest, ModeBootIdAndTitleReads) {
  add_session("s", "2024-01-01T00:00:00+00:00", 0);
  // A session with unset columns and a session that does not exist give the same empty answer for
  // mode and boot id; the title check at the end does tell them apart.
  EXPECT_EQ(get_session_mode(db, "s"), std::nullopt);
  EXPECT_EQ(get_session_boot_id(db, "s"), std::nullopt);
  EXPECT_EQ(get_session_mode(db, "missing"), std::nullopt);
  EXPECT_EQ(get_session_boot_id(db, "missing"), std::nullopt);
  EXPECT_TRUE(session_needs_title(db, "s"));

  // The empty title is deliberate: it counts as stored, so no title is needed any more.
  db.exec("UPDATE sessions SET mode = 'it_admin', boot_id = 'B-1', title = '' WHERE id = 's'");
  EXPECT_EQ(get_session_mode(db, "s"), "it_admin");
  EXPECT_EQ(get_session_boot_id(db, "s"), "B-1");
  EXPECT_FALSE(session_needs_title(db, "s"));

  auto chain = error_chain([&] { session_needs_title(db, "missing"); });
  // The check for an empty chain comes first because front() on an empty vector is undefined.
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front(), "Failed to check session title");
}

TEST_F(SessionsTest, MessagesRoundTripInTimeOrder) {
  add_session("s", "2024-01-01T00:00:00+00:00", 0);
  clock_.set(from_unix_ms(1'714'557'600'250));  // 2024-05-01T10:00:00.250Z
  // The text mixes accented letters and an emoji, so the JSON comparison below also shows that
  // UTF-8 passes through without being escaped.
  std::string id = save_message_with_flags(db, "s", "user", "Ja, gör det 👍", false, true);
  EXPECT_TRUE(is_uuid(id));

  auto m = get_message(db, "s", id);
  ASSERT_TRUE(m);
  // The time keeps its milliseconds and is written with the offset +00:00, and the two flags keep
  // their different values, which would reveal a swap.
  EXPECT_EQ(to_compact(ojson(*m)),
            R"({"id":")" + id +
                R"(","session_id":"s","role":"user","content":"Ja, gör det 👍",)"
                R"("timestamp":"2024-05-01T10:00:00.250+00:00","action_taken":false,)"
                R"("action_confirmation":true})");
  // The id exists, but under session "s"; asking through another session must not reveal it.
  EXPECT_EQ(get_message(db, "other", id), std::nullopt);
  EXPECT_EQ(get_message(db, "s", "no-such-id"), std::nullopt);

  // The count follows the messages stored.
  EXPECT_EQ(get_session(db, "s")->message_count, 1);

  db.exec("UPDATE messages SET action_taken = 1");
  EXPECT_TRUE(get_message(db, "s", id)->action_taken);
  // A message may name a session that has no row.
  EXPECT_NO_THROW(save_message_with_flags(db, "ghost", "machine", "x", false, false));
}

TEST_F(SessionsTest, RecentMessagesAreTheNewestOldestFirst) {
  // Neither session has a row in sessions. Messages are stored and read by session_id alone, and
  // the second batch checks that they do not mix.
  add_messages("s", 10);
  add_messages("other", 3);
  EXPECT_THAT(contents(get_messages(db, "s")),
              ElementsAre("msg 1", "msg 2", "msg 3", "msg 4", "msg 5", "msg 6", "msg 7",
                          "msg 8", "msg 9", "msg 10"));
  struct Case {
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // Of ten messages, 6 drops the oldest four, 20 asks for more than there are, -1 lifts the limit
  // and 0 returns nothing.
  const Case cases[] = {
      {6, {"msg 5", "msg 6", "msg 7", "msg 8", "msg 9", "msg 10"}},
      {20, contents(get_messages(db, "s"))},
      {-1, contents(get_messages(db, "s"))},
      {0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contents(get_recent_messages(db, "s", c.limit)), c.expected) << c.limit;
  }
  EXPECT_THAT(get_messages(db, "none"), IsEmpty());
  EXPECT_THAT(get_recent_messages(db, "none", 6), IsEmpty());
}

TEST_F(SessionsTest, RecentMessagesAreFoundThroughTheSessionTimeIndex) {
  // Without it every message of the journal is read and sorted on each turn.
  std::string plan;
  // The query repeats the filter, order and limit of get_recent_messages in literal form; if that
  // function's query changes, this copy has to follow. Column 3 of the plan output is its readable
  // detail text.
  Stmt st = db.prepare(
      "EXPLAIN QUERY PLAN SELECT id FROM messages WHERE session_id = 's' ORDER BY timestamp DESC LIMIT 6");
  while (st.step()) plan += st.text(3) + "\n";
  EXPECT_THAT(plan, ::testing::HasSubstr("idx_messages_session_time"));
  // SQLite names a temporary B-tree in the plan when it has to sort, so its absence shows that the
  // index already delivers the rows in time order.
  EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE")));
}

TEST_F(SessionsTest, TheListAnswersWhileAnotherWriteIsOpen) {
  add_session("a", "2024-01-01T00:00:00+00:00", 2);
  add_messages("a", 2);
  // A long write on another connection, larger than the page cache, still open.
  Db writer = Db::open(db_path(), /*busy_timeout_ms=*/0);
  // Takes the write lock at once and holds it until the rollback at the end of the test.
  writer.exec("BEGIN IMMEDIATE");
  // 3000 rows of 2000 bytes make about 6 MB of uncommitted data. With a rollback journal, a writer
  // whose cache spills into the file locks readers out, and with a zero busy timeout the reads
  // below would then fail immediately.
  for (int i = 0; i < 3000; ++i) {
    writer.prepare("INSERT INTO messages (id, session_id, role, content, timestamp) VALUES (?1, 'b', 'user', ?2, 't')")
        .bind(1, "w" + std::to_string(i))
        .bind(2, std::string(2000, 'w'))
        .run();
  }
  // The readers see what was committed, and never wait for the writer to finish.
  Db reader = Db::open(db_path(), /*busy_timeout_ms=*/0);
  auto list = list_sessions(reader);
  // Session "b" has messages only in the open transaction and no session row, so neither the list
  // nor the latest turns may show it.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "a");
  auto turns = latest_turns(reader);
  ASSERT_EQ(turns.size(), 1u);
  // The triggers run inside the writer's transaction, so the reader still finds the copy made by
  // the committed messages.
  EXPECT_EQ(turns.at("a").content, "msg 2");
  writer.exec("ROLLBACK");
}

TEST_F(SessionsTest, LatestTurnSkipsMachineNoticesAndPrefersTheLastInsert) {
  // The times rise through user, user, assistant and machine. The machine message is the newest,
  // so the assistant one must be chosen by role rather than by time alone.
  add_messages("a", 2, "user");
  add_messages("a", 1, "assistant");
  add_messages("a", 1, "machine");
  // Two turns at one instant: the one inserted last wins.
  clock_.advance(std::chrono::seconds(1));
  // The clock stands still between these two saves, so their timestamps are equal. The insert
  // trigger replaces its copy on equal or later times, which lets the second one win.
  save_message_with_flags(db, "b", "assistant", "first", false, false);
  save_message_with_flags(db, "b", "user", "second", false, false);
  // A session with nothing but machine messages gets no entry at all, so the map holds two
  // sessions and not three.
  add_messages("c", 2, "machine");

  auto turns = latest_turns(db);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns.at("a").role, "assistant");
  EXPECT_EQ(turns.at("a").session_id, "a");
  EXPECT_EQ(turns.at("b").content, "second");
  EXPECT_FALSE(turns.count("c"));
}

// The kept latest turns must stay what a search of every message gives, whatever writes
// the messages: single deletes (a rolled-back user message), rewrites of a message's time,
// role, session or id, text and flag updates, and whole-session deletes.
TEST_F(SessionsTest, KeptLatestTurnsFollowEveryWrite) {
  // Works out the expected answer from the messages table alone by ranking the turns of each
  // session and taking the first. It does not read the copies, so it can serve as the reference.
  auto searched = [&] {
    std::map<std::string, std::string> out;
    Stmt st = db.prepare(
        "SELECT session_id, id || ':' || content || ':' || action_taken FROM (SELECT session_id, id, content, "
        "action_taken, ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY timestamp DESC, rowid DESC) AS rn "
        "FROM messages WHERE role IN ('user', 'assistant')) WHERE rn = 1");
    while (st.step()) out[st.text(0)] = st.text(1);
    return out;
  };
  // Builds the same id, content and flag string from the copies, so the two maps can be compared
  // directly.
  auto kept = [&] {
    std::map<std::string, std::string> out;
    for (const auto& [session, m] : latest_turns(db))
      out[session] = m.id + ":" + m.content + ":" + (m.action_taken ? "1" : "0");
    return out;
  };
  // Saved in this order, the single message of "c" is later than those of "a" and "b", which
  // matters when a message of "a" moves into "c" below.
  const auto a = add_messages("a", 3);
  const auto b = add_messages("b", 2, "assistant");
  add_messages("c", 1);
  // Runs one statement on the message with id `id`.
  auto on = [&](const char* sql, const std::string& id) {
    // The statement text and id are captured by value because the lambda runs later, in the loop,
    // when the parameters of this helper are gone.
    return [this, sql, id] { db.prepare(sql).bind(1, id).run(); };
  };
  // The steps share one database, and each starts from the state the previous one left. For "b",
  // the older message moved to 2999 becomes the latest; when it turns into a notice, the scrubbed
  // b[1] takes its place again. For "a", deleting a[2] promotes a[1], and moving that to "c"
  // leaves "a" without a turn, while "c" keeps its own later message.
  const struct {
    const char* name;
    std::function<void()> write;
  } steps[] = {
      {"saved", [] {}},
      {"newest deleted", on("DELETE FROM messages WHERE id = ?1", a[2])},
      {"older deleted", on("DELETE FROM messages WHERE id = ?1", a[0])},
      {"text and flag rewritten", on("UPDATE messages SET content = 'scrubbed', action_taken = 1 WHERE id = ?1", b[1])},
      {"older moved to the front", on("UPDATE messages SET timestamp = '2999-01-01T00:00:00Z' WHERE id = ?1", b[0])},
      {"newest becomes a notice", on("UPDATE messages SET role = 'machine' WHERE id = ?1", b[0])},
      {"moved to another session", on("UPDATE messages SET session_id = 'c' WHERE id = ?1", a[1])},
      {"id rewritten", on("UPDATE messages SET id = 'renamed' WHERE id = ?1", a[1])},
      {"equal time, inserted last",
       [&] {
         // No clock step separates the saves, so both have one timestamp and only the insert order
         // decides.
         save_message_with_flags(db, "d", "user", "first", false, false);
         save_message_with_flags(db, "d", "assistant", "second", false, false);
       }},
      {"only notices left", [&] { db.exec("DELETE FROM messages WHERE session_id = 'b' AND role != 'machine'"); }},
      {"session deleted", [&] { delete_session(db, "c"); }},
  };
  for (const auto& step : steps) {
    // Names the step in a failure message; otherwise the shared comparison below would not tell
    // which write broke the copies.
    SCOPED_TRACE(step.name);
    step.write();
    EXPECT_EQ(kept(), searched());
  }
  // Agreement alone would also hold if both sides were wrong in the same way, so the end state is
  // checked by itself: "b" has only a notice left and "c" was deleted.
  EXPECT_EQ(kept().count("b"), 0u);
  EXPECT_EQ(kept().count("c"), 0u);
  EXPECT_EQ(latest_turns(db).at("d").content, "second");
}

TEST_F(SessionsTest, DeleteSessionRemovesOnlyThatSession) {
  // Both sessions get the same contents, so whatever differs afterwards is due to the delete.
  for (std::string s : {"gone", "kept"}) {
    add_session(s, "2024-01-01T00:00:00+00:00", 2);
    add_messages(s, 2);
    record_change_with_outcome(db, s, "shell_run", {"d", "", json::object()}, {});
    save_llm_trace(db, s, "rq", "rs");
  }
  // Telemetry does not belong to a session, so this event must survive the delete.
  record_telemetry_event(db, "session_deleted", "{}");

  delete_session(db, "gone");
  for (std::string table : {"messages", "journal", "llm_traces"}) {
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM " + table + " WHERE session_id = 'gone'"), "0");
    // Each session stored two messages but one change and one trace, hence the different expected
    // count for messages.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM " + table + " WHERE session_id = 'kept'"),
              table == "messages" ? "2" : "1");
  }
  EXPECT_EQ(get_session(db, "gone"), std::nullopt);
  EXPECT_TRUE(get_session(db, "kept"));
  EXPECT_EQ(count_rows(db, "telemetry_events"), 1);

  // The deletes match no rows and still commit, so an unknown id is not an error.
  EXPECT_NO_THROW(delete_session(db, "never-was"));
}

TEST_F(SessionsTest, FailedDeleteLeavesTheSessionWhole) {
  add_session("s", "2024-01-01T00:00:00+00:00", 2);
  add_messages("s", 2);
  record_change_with_outcome(db, "s", "shell_run", {"d", "", json::object()}, {});
  save_llm_trace(db, "s", "rq", "rs");
  // Traces are deleted third, after messages and change rows. Refusing there proves that the two
  // earlier deletes are undone.
  db.exec(
      "CREATE TRIGGER keep_traces BEFORE DELETE ON llm_traces "
      "BEGIN SELECT RAISE(ABORT, 'traces are kept'); END");

  // The chain runs from the outer context to the database's own message, and the context names the
  // step that failed.
  EXPECT_THAT(error_chain([&] { delete_session(db, "s"); }),
              ElementsAre("Failed to delete traces", "traces are kept"));
  EXPECT_EQ(count_rows(db, "messages"), 2);
  EXPECT_EQ(count_rows(db, "journal"), 1);
  EXPECT_TRUE(get_session(db, "s"));

  db.exec("DROP TRIGGER keep_traces");
  // The second attempt can begin its own transaction only if the failed one was closed; BEGIN
  // inside an open transaction is an error.
  delete_session(db, "s");
  EXPECT_EQ(count_rows(db, "messages"), 0);
}

TEST_F(SessionsTest, FailuresCarryTheirContexts) {
  // Each case damages a database with setup, makes one call and compares the full chain of error
  // texts, outermost first.
  struct Case {
    std::string name;
    std::string setup;
    std::function<void(Db&)> call;
    std::vector<std::string> chain;
  };
  // A session lookup counts changes from the journal in the same query, so a dropped journal table
  // makes it fail too.
  const std::string no_journal = "no such table: journal";
  const std::string no_messages = "no such table: messages";
  // Dropped tables and columns fail when a statement is prepared, while wrong value types appear
  // when a row is mapped. SQLite ranks text above numbers, so 'many' passes the filter
  // message_count > 0 and reaches the mapping. In the latest-turn row case the update trigger
  // carries the blob into the copy, where the read finds it.
  const Case cases[] = {
      {"get_session prepare", "DROP TABLE journal", [](Db& d) { get_session(d, "s"); },
       {"Failed to prepare get_session query", no_journal}},
      {"list_sessions prepare", "DROP TABLE journal", [](Db& d) { list_sessions(d); },
       {"Failed to prepare list_sessions query", no_journal}},
      {"get_session row", "UPDATE sessions SET message_count = 'many'",
       [](Db& d) { get_session(d, "s"); },
       {"Failed to get session", "column 4 (message_count) holds TEXT, not an integer"}},
      {"list_sessions row", "UPDATE sessions SET message_count = 'many'",
       [](Db& d) { list_sessions(d); },
       {"Failed to collect session records",
        "column 4 (message_count) holds TEXT, not an integer"}},
      {"mode", "ALTER TABLE sessions DROP COLUMN mode", [](Db& d) { get_session_mode(d, "s"); },
       {"Failed to read session mode", "no such column: mode"}},
      {"boot id", "ALTER TABLE sessions DROP COLUMN boot_id",
       [](Db& d) { get_session_boot_id(d, "s"); },
       {"Failed to read session boot id", "no such column: boot_id"}},
      {"title", "DROP TABLE sessions", [](Db& d) { session_needs_title(d, "s"); },
       {"Failed to check session title", "no such table: sessions"}},
      {"insert", "DROP TABLE messages",
       [](Db& d) { save_message_with_flags(d, "s", "user", "x", false, false); },
       {"Failed to insert message", no_messages}},
      {"get_message prepare", "DROP TABLE messages", [](Db& d) { get_message(d, "s", "m"); },
       {"Failed to prepare get_message query", no_messages}},
      {"get_messages prepare", "DROP TABLE messages", [](Db& d) { get_messages(d, "s"); },
       {"Failed to prepare get_messages query", no_messages}},
      {"recent prepare", "DROP TABLE messages", [](Db& d) { get_recent_messages(d, "s", 6); },
       {"Failed to prepare get_recent_messages query", no_messages}},
      {"latest prepare", "DROP TABLE session_latest_turn", [](Db& d) { latest_turns(d); },
       {"Failed to prepare latest_turns query", "no such table: session_latest_turn"}},
      {"get_message row", "UPDATE messages SET content = X'00'",
       [](Db& d) { get_message(d, "s", "m1"); },
       {"Failed to get message", "column 3 (content) holds BLOB, not text"}},
      {"get_messages row", "UPDATE messages SET content = X'00'",
       [](Db& d) { get_messages(d, "s"); },
       {"Failed to collect message records", "column 3 (content) holds BLOB, not text"}},
      {"recent row", "UPDATE messages SET content = X'00'",
       [](Db& d) { get_recent_messages(d, "s", 6); },
       {"Failed to collect recent message records", "column 3 (content) holds BLOB, not text"}},
      {"latest row", "UPDATE messages SET content = X'00'", [](Db& d) { latest_turns(d); },
       {"Failed to collect latest turns", "column 3 (content) holds BLOB, not text"}},
      {"delete messages", "DROP TABLE messages", [](Db& d) { delete_session(d, "s"); },
       {"Failed to delete messages", no_messages}},
      {"delete journal", "DROP TABLE journal", [](Db& d) { delete_session(d, "s"); },
       {"Failed to delete journal entries", no_journal}},
      {"delete session", "DROP TABLE sessions", [](Db& d) { delete_session(d, "s"); },
       {"Failed to delete session", "no such table: sessions"}},
  };
  // Each case breaks its own copy of one freshly made file.
  const auto tmpl = data_dir() / "template.db";
  { init_db(tmpl.string()); }
  // Numbers the copies, so the damage done by one case cannot reach the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = data_dir() / ("case" + std::to_string(n++) + ".db");
    // The Db that created the template is destroyed before the loop starts, so it is not in use
    // while it is copied.
    std::filesystem::copy_file(tmpl, copy);
    Db fresh = Db::open(copy.string());
    fresh.exec(
        "INSERT INTO sessions (id, created_at, message_count) VALUES ('s', 't', 1);"
        "INSERT INTO messages (id, session_id, role, content, timestamp) "
        "VALUES ('m1', 's', 'user', 'x', 't')");
    // The damage comes after the inserts: some cases drop the very tables the rows go into, and
    // the updates need a row to change.
    fresh.exec(c.setup);
    EXPECT_EQ(error_chain([&] { c.call(fresh); }), c.chain);
  }
}

// A process killed (kill -9) in the middle of a session's first turn, after the user's message
// was stored and before anything else was written: the session still shows in the list, with
// its message, because the list counts what is stored.
TEST_F(SessionsTest, AFirstTurnKilledMidwayStillShowsItsSession) {
  // The pipe tells the parent when the child's message is stored, so the kill is timed by an event
  // and not by a sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child opens a connection of its own, because a SQLite connection must not be carried
    // across a fork.
    Db own = init_db(db_path());
    // The counter starts at 0, which would hide the session from the list; only the update made
    // while saving can make it appear.
    own.exec("INSERT INTO sessions (id, created_at, message_count) VALUES ('first', '2024-05-01T10:00:00+00:00', 0)");
    (void)save_message_with_flags(own, "first", "user", "My Wi-Fi keeps dropping", false, false);
    // The byte is sent after the save has returned, so the parent cannot kill the child before the
    // message is committed.
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();  // the turn "hangs" until the process is killed
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports. The parent has closed its own write end, so if the child died
  // early the read would return 0 and fail the test instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be caught, so the child runs no destructors and gets no chance to finish or
  // tidy up its database.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waits until the child is really gone, which also collects its exit status, before the file is
  // opened again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // A new connection stands for the next start of the program and sees only what reached the file.
  Db reopened = init_db(db_path());
  const auto sessions = list_sessions(reopened);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, "first");
  // The child inserted the session with 0, so the 1 shows that the counter was stored along with
  // the message.
  EXPECT_EQ(sessions[0].message_count, 1);
  EXPECT_THAT(contents(get_messages(reopened, "first")), ElementsAre("My Wi-Fi keeps dropping"));
}

}  // namespace
}  // namespace tolk::journal
