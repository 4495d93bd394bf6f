// The change journal: what a row stores, how it reads back (keys, nulls, damaged texts)
// and the texts the command answers with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "journal/changes.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/sessions.hpp"

namespace tolk::journal {
namespace {

using test::error_chain;
using test::scalar;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChangesTest : public test::StoreTest {
 protected:
  // Pins the clock so the expected JSON below can spell out its timestamps; tests that need rows
  // with different times move it on by hand.
  ChangesTest() { clock_.set(from_unix_secs(1'714'557'600)); }  // 2024-05-01T10:00:00Z
};

// Checks the round trip from both sides: a query on the raw columns shows what was stored, then
// get_changes shows how it reads back.
TEST_F(ChangesTest, OneRunWritesOneRowPerChangeWithTheSameOutcome) {
  ActionOutcome outcome{2, false, {"/Users/me/Library/Caches/x", "/tmp/y"}, 4096, "see log"};
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Moves the clock before each insert, so the rows carry .001, .002 and .003 seconds and have a
    // definite oldest-first order.
    clock_.advance(std::chrono::milliseconds(1));
    ids.insert(record_change_with_outcome(
        db, "s", "shell_run",
        {"change " + std::to_string(i), "mac_move_file", json{{"source", "/a"}, {"n", i}}},
        outcome));
  }
  // A set drops duplicates, so a size of 3 shows that the three ids differ.
  EXPECT_EQ(ids.size(), 3u);
  for (const auto& id : ids) EXPECT_TRUE(is_uuid(id));
  // A row is counted only if each column matches, so 3 means the one outcome was repeated in full.
  // The flag false is stored as 0 and the paths as one compact JSON text.
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) FROM journal WHERE exit_code = 2 AND succeeded = 0 AND "
                   "paths_touched = '[\"/Users/me/Library/Caches/x\",\"/tmp/y\"]' AND "
                   "bytes_freed = 4096 AND undo_note = 'see log' AND undone = 0 AND "
                   "undone_at IS NULL"),
            "3");

  auto entries = get_changes(db, "s");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].description, "change 0");
  EXPECT_EQ(entries[2].description, "change 2");
  ojson j = entries[0];
  // Comparing the whole text pins the key order as well as the values. The undo input was given as
  // source, then n, but comes back with n first, because the plain json type sorts its keys before
  // the text is stored.
  EXPECT_EQ(to_compact(j),
            R"({"id":")" + entries[0].id +
                R"(","session_id":"s","timestamp":"2024-05-01T10:00:00.001+00:00",)"
                R"("tool_name":"shell_run","description":"change 0","undo_tool":"mac_move_file",)"
                R"("undo_input":{"n":0,"source":"/a"},"undone":false,"exit_code":2,)"
                R"("succeeded":false,"paths_touched":["/Users/me/Library/Caches/x","/tmp/y"],)"
                R"("bytes_freed":4096,"undoable":true,"undo_note":"see log","undone_at":null})");
}

// Keeps "not known" apart from zero or false, in storage and after reading.
TEST_F(ChangesTest, AbsentOutcomeValuesStoreNullAndReadBackAsNull) {
  record_change_with_outcome(db, "s", "mac_empty_trash", {"emptied", "", nullptr}, {});
  // An absent outcome value is SQL NULL, but a null undo input is stored as the JSON text null, so
  // that column still holds text.
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) FROM journal WHERE exit_code IS NULL AND succeeded IS NULL "
                   "AND paths_touched IS NULL AND bytes_freed IS NULL AND undo_note IS NULL "
                   "AND undo_input = 'null'"),
            "1");
  auto entries = get_changes(db, "s");
  ASSERT_EQ(entries.size(), 1u);
  // Absent paths read back as an empty array, while the other absent values are null. With the
  // clock on a whole second, the timestamp has no fraction, unlike the .001 in the test before.
  EXPECT_EQ(to_compact(ojson(entries[0])),
            R"({"id":")" + entries[0].id +
                R"(","session_id":"s","timestamp":"2024-05-01T10:00:00+00:00",)"
                R"("tool_name":"mac_empty_trash","description":"emptied","undo_tool":"",)"
                R"("undo_input":null,"undone":false,"exit_code":null,"succeeded":null,)"
                R"("paths_touched":[],"bytes_freed":null,"undoable":false,"undo_note":null,)"
                R"("undone_at":null})");

  // Zeros must survive as values: exit code 0 and 0 bytes freed may not turn into null. A second
  // session keeps the first row out of this list.
  record_change_with_outcome(db, "t", "x", {"d", "u", json::object()}, {0, true, {}, 0, {}});
  auto t = get_changes(db, "t");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].exit_code, 0);
  EXPECT_EQ(t[0].succeeded, true);
  EXPECT_EQ(t[0].bytes_freed, 0);
  EXPECT_TRUE(t[0].undoable);
}

TEST_F(ChangesTest, DamagedStoredTextsDoNotFailTheRead) {
  record_change_with_outcome(db, "s", "a", {"first", "u", json::object()}, {});
  clock_.advance(std::chrono::seconds(1));
  record_change_with_outcome(db, "s", "b", {"second", "u", json::object()}, {});
  clock_.advance(std::chrono::seconds(1));
  record_change_with_outcome(db, "s", "c", {"third", "u", json::object()}, {});
  // Three kinds of damage: texts that are not JSON at all, an array that mixes a string with a
  // number, and an object where an array belongs. The last row is also marked undone.
  db.exec(
      "UPDATE journal SET undo_input = '{broken', paths_touched = 'nope' WHERE tool_name = 'a';"
      "UPDATE journal SET undo_input = '{\"z\":1,\"a\":2}', paths_touched = '[\"/x\",3]' "
      "WHERE tool_name = 'b';"
      "UPDATE journal SET paths_touched = '{\"p\":\"/x\"}', undone = 1, "
      "undone_at = '2024-05-02T00:00:00+00:00' WHERE tool_name = 'c'");

  auto entries = get_changes(db, "s");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].undo_input.is_null());
  EXPECT_THAT(entries[0].paths_touched, IsEmpty());
  EXPECT_EQ(to_compact(entries[1].undo_input), R"({"z":1,"a":2})");  // stored order kept
  // One element that is not a string discards the whole list: ["/x",3] reads as empty, not as "/x"
  // alone.
  EXPECT_THAT(entries[1].paths_touched, IsEmpty());
  EXPECT_THAT(entries[2].paths_touched, IsEmpty());
  EXPECT_TRUE(entries[2].undone);
  // The row still names the undo tool "u", so this shows that being undone is enough to make it
  // not undoable.
  EXPECT_FALSE(entries[2].undoable);
  EXPECT_EQ(entries[2].undone_at, "2024-05-02T00:00:00+00:00");
  // An unknown session gives an empty list and is not an error.
  EXPECT_THAT(get_changes(db, "no-such-session"), IsEmpty());
}

TEST_F(ChangesTest, CommandAnswersWithTheArrayOrTheOutermostMessage) {
  record_change_with_outcome(db, "s", "a", {"d", "", json::object()}, {});
  ojson answer = get_changes_command(db, "s");
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 1u);
  // The answer keeps field order. Sorted keys would have put "bytes_freed" first.
  EXPECT_EQ(answer[0].begin().key(), "id");
  EXPECT_EQ(get_changes_command(db, "none"), ojson::array());

  // Without the table the query cannot be prepared, which gives the command a real database
  // failure to report.
  db.exec("DROP TABLE journal");
  try {
    get_changes_command(db, "s");
    // Without this line a call that throws nothing would let the test pass.
    FAIL() << "expected an error";
  } catch (const Error& e) {
    // The text joins the command's prefix to the outermost context; SQLite's own "no such table"
    // message stays out of it.
    EXPECT_EQ(e.message(), "Failed to get changes: Failed to prepare get_changes query");
  }
}

TEST_F(ChangesTest, FailuresCarryTheirContexts) {
  // The byte 0xff never occurs in valid UTF-8, so turning the value into JSON text fails. Just the
  // front of the chain is compared, since the message beneath it is the JSON library's wording.
  EXPECT_THAT(error_chain([&] {
                record_change_with_outcome(db, "s", "a", {"d", "u", json("bad \xff text")}, {});
              }).front(),
              "Failed to serialise undo_input");
  // A change whose undo input cannot be written as text must leave no row behind.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM journal"), "0");

  record_change_with_outcome(db, "s", "a", {"d", "u", json::object()}, {});
  // A blob stays a blob in a text column, so the strict column read has something to refuse.
  db.exec("UPDATE journal SET tool_name = X'00'");
  EXPECT_THAT(error_chain([&] { get_changes(db, "s"); }),
              ElementsAre("Failed to collect journal entries",
                          "column 3 (tool_name) holds BLOB, not text"));
  // The tool name is made valid again first, because column 3 would otherwise fail before column 8
  // is reached. The word 'two' is no number, so SQLite keeps it as TEXT even in an integer column.
  db.exec("UPDATE journal SET tool_name = 'a', exit_code = 'two'");
  EXPECT_THAT(error_chain([&] { get_changes(db, "s"); }),
              ElementsAre("Failed to collect journal entries",
                          "column 8 (exit_code) holds TEXT, not an integer"));

  // The same missing table must show up under a different context for the insert and for the read.
  db.exec("DROP TABLE journal");
  EXPECT_THAT(error_chain([&] {
                record_change_with_outcome(db, "s", "a", {"d", "u", json::object()}, {});
              }),
              ElementsAre("Failed to insert journal entry", "no such table: journal"));
  EXPECT_THAT(error_chain([&] { get_changes(db, "s"); }),
              ElementsAre("Failed to prepare get_changes query", "no such table: journal"));
}

TEST(OutcomeOfRunTest, FromTheResultAndTheInput) {
  struct Case {
    const char* name;
    const char* tool;
    json input;
    json data;
    std::optional<std::int64_t> exit_code;
    // A plain bool, unlike its neighbours, because outcome_of_run is expected to give a definite
    // answer for each case, even without an exit code.
    bool succeeded;
    std::vector<std::string> paths;
    std::optional<std::int64_t> bytes_freed;
  };
  // The byte count 18446744073709551615 is 2^64 - 1, above the signed limit of
  // 9223372036854775807, so it counts as absent and is not wrapped to -1. The destination 3 is a
  // number, so that move yields its source alone. The "~" in the shell command becomes /Users/me,
  // the home passed in the loop.
  const std::vector<Case> cases = {
      {"exit 0", "mac_clear_app_cache", json::object(), {{"exit_code", 0}, {"bytes_freed", 10}}, 0, true, {}, 10},
      {"exit 2", "mac_clear_app_cache", json::object(), {{"exit_code", 2}}, 2, false, {}, std::nullopt},
      {"no exit code", "mac_clear_app_cache", json::object(), json::object(), std::nullopt, true, {}, std::nullopt},
      {"fractional exit code counts as absent", "x", json::object(), {{"exit_code", 1.5}}, std::nullopt, true, {},
       std::nullopt},
      {"too large", "x", json::object(), {{"bytes_freed", 18446744073709551615ull}}, std::nullopt, true, {},
       std::nullopt},
      {"move with only a source", "mac_move_file", {{"source", "/tmp/a"}, {"destination", 3}}, json::object(),
       std::nullopt, true, {"/tmp/a"}, std::nullopt},
      {"move", "mac_move_file", {{"source", "/tmp/a"}, {"destination", "/tmp/b"}}, json::object(), std::nullopt,
       true, {"/tmp/a", "/tmp/b"}, std::nullopt},
      {"shell delete targets", "shell_run", {{"command", "rm -rf ~/Library/Caches/x"}}, {{"exit_code", 0}}, 0, true,
       {"/Users/me/Library/Caches/x"}, std::nullopt},
      {"shell without a command", "shell_run", json::object(), json::object(), std::nullopt, true, {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, as the checks in the loop share the same lines.
    SCOPED_TRACE(c.name);
    ActionOutcome o = outcome_of_run(c.tool, c.input, c.data, "/Users/me");
    EXPECT_EQ(o.exit_code, c.exit_code);
    EXPECT_EQ(o.succeeded, std::optional<bool>(c.succeeded));
    EXPECT_EQ(o.paths_touched, c.paths);
    EXPECT_EQ(o.bytes_freed, c.bytes_freed);
    // The note is not derived from a run's input or result, so it stays absent here.
    EXPECT_EQ(o.undo_note, std::nullopt);
  }
}

TEST_F(ChangesTest, ARunWritesEveryChangeItCanAndWarnsForTheRest) {
  std::vector<std::string> lines;
  ScopedLogSink sink([&](const std::string& line) { lines.push_back(line); });
  // The record that cannot be serialised sits in the middle, so finding "third" in the journal
  // shows that the loop went on after the failure.
  std::vector<tools::ChangeRecord> changes = {
      {"first", "u", json::object()}, {"broken", "u", json("bad \xff text")}, {"third", "", json::object()}};
  EXPECT_EQ(record_run_changes(db, "s", "mac_clear_app_cache", changes, ActionOutcome{0, true, {}, 5, {}}), 2u);
  // The warning carries the outermost message alone, without the JSON library's text beneath it.
  EXPECT_THAT(lines, ElementsAre("[warn] Failed to record change in journal: Failed to serialise undo_input"));
  auto rows = get_changes(db, "s");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].description, "first");
  EXPECT_EQ(rows[1].description, "third");
  EXPECT_FALSE(rows[1].undoable);
}

}  // namespace
}  // namespace tolk::journal

namespace tolk::journal {
namespace {

class PlannedChangesTest : public test::StoreTest {};

// Follows two planned rows to their two ends, one completed and one interrupted, and then checks
// that the session list counts by the same rule as get_changes.
TEST_F(PlannedChangesTest, APlannedRowIsHiddenUntilCompletedAndListedOnceInterrupted) {
  const std::string done = record_planned_change(db, "s", "mac_move_file", "Planned: move", json{{"source", "/a"}});
  // Separates the two timestamps, so that the order of the rows is fixed in both lists.
  clock_.advance(std::chrono::milliseconds(1));
  const std::string cut = record_planned_change(db, "s", "mac_move_file", "Planned: move b", json{{"source", "/b"}});
  EXPECT_THAT(get_changes(db, "s"), IsEmpty());
  ASSERT_EQ(planned_rows(db).size(), 2u);
  EXPECT_EQ(planned_rows(db)[1].input, (json{{"source", "/b"}}));

  // Completion fills the planned row itself: the id checked below is still the planned one, while
  // the description is replaced by that of the change.
  complete_planned_change(db, done, "s", "mac_move_file", {{"Moved '/a' to '/c/a'", "mac_move_file", json::object()}},
                          ActionOutcome{0, true, {"/a", "/c"}, std::nullopt, std::nullopt});
  mark_interrupted(db, cut, "Interrupted: '/b' is still at its place.");
  const auto entries = get_changes(db, "s");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, done);
  EXPECT_EQ(entries[0].description, "Moved '/a' to '/c/a'");
  EXPECT_TRUE(entries[0].undoable);
  EXPECT_EQ(entries[1].description, "Planned: move b");
  EXPECT_EQ(entries[1].undo_note, "Interrupted: '/b' is still at its place.");
  // An interrupted row keeps its planned description and gains a note, but offers no undo.
  EXPECT_FALSE(entries[1].undoable);
  EXPECT_THAT(planned_rows(db), IsEmpty());
  // The session list counts what the change log lists, and nothing still planned or closed.
  (void)record_planned_change(db, "s", "mac_move_file", "Planned: later", json::object());
  // The inner call plans the row and the outer one completes it with no changes, which closes it.
  complete_planned_change(db, record_planned_change(db, "s", "shell_run", "Planned: ls", json::object()), "s",
                          "shell_run", {}, {});
  // The journal rows above were written without a sessions row; get_session is given one here to
  // find.
  db.exec("INSERT INTO sessions (id, created_at) VALUES ('s', 't')");
  // Two rows count, the completed and the interrupted one. "Planned: later" is still planned and
  // the closed "Planned: ls" changed nothing.
  EXPECT_EQ(get_session(db, "s")->change_count, 2);
  // A row is completed once only.
  EXPECT_THROW(complete_planned_change(db, done, "s", "mac_move_file", {}, {}), Error);
}

TEST_F(PlannedChangesTest, PlacesTolkMovedOrCopiedItemsToComeFromEveryKindOfRow) {
  // A move's undo runs backwards, so the landing path is the undo's source here, and its
  // destination is where the item came from.
  record_change_with_outcome(
      db, "s1", "mac_move_file",
      {"Moved '/Users/me/Desktop' to '/Users/me/Library/Caches/desktop-old'", "mac_move_file",
       json{{"destination", "/Users/me/Desktop"}, {"source", "/Users/me/Library/Caches/desktop-old"}}},
      {});
  // A copy has no undo input to read, so its landing path can be found only in the description.
  record_change_with_outcome(db, "s2", "mac_move_file",
                             {"Copied '/Users/me/Documents' to '/Users/me/Library/Caches/docs'", "", nullptr}, {});
  // The same wording from another tool must add nothing: /y is missing from the expected places.
  record_change_with_outcome(db, "s2", "shell_run", {"Moved '/x' to '/y'", "", nullptr}, {});
  (void)record_planned_change(db, "s3", "mac_move_file", "Planned: move",
                              json{{"destination", "~/Library/Caches"}, {"source", "~/Pictures/"}});
  const std::string closed = record_planned_change(db, "s3", "mac_move_file", "Planned: move",
                                                   json{{"destination", "/never"}, {"source", "/a"}});
  // Closed as failed, the row no longer counts as planned, so /never is not among the places.
  complete_planned_change(db, closed, "s3", "mac_move_file", {}, {}, PlannedEnd::Failed, "failed");

  // The completed move appears twice, so callers must accept duplicates, and no order is promised.
  // The planned move gives its expanded destination and that path joined with "Pictures", the
  // source's last name despite its trailing slash.
  EXPECT_THAT(placed_by_moves(db, "/Users/me"),
              ::testing::UnorderedElementsAre("/Users/me/Library/Caches/desktop-old",
                                              "/Users/me/Library/Caches/desktop-old", "/Users/me/Library/Caches/docs",
                                              "/Users/me/Library/Caches", "/Users/me/Library/Caches/Pictures"));
}

// What the tools that act later on a change's leftovers read: completed rows of the named
// undo tools, in the order they were written, whatever their session; nothing planned or
// closed without a change.
TEST_F(PlannedChangesTest, RowsUndoneByTheNamedToolsInTheOrderWritten) {
  record_change_with_outcome(db, "s1", "mac_login_items_disable",
                             {"Set aside a", "mac_login_items_enable", json{{"ids", {"a"}}}}, {});
  // Made by the cache tool but undone by a move, so it must match on the undo tool and not on the
  // tool that made it.
  record_change_with_outcome(db, "s2", "mac_clear_app_cache",
                             {"Cleared", "mac_move_file", json{{"source", "/c/.tolk_backup_x"}}}, {});
  record_change_with_outcome(db, "s2", "mac_login_items_enable",
                             {"Restored a", "mac_login_items_disable", json{{"ids", {"a"}}}}, {});
  // The reverse case: made by mac_move_file but without an undo tool, so asking for mac_move_file
  // must not find it.
  record_change_with_outcome(db, "s2", "mac_move_file", {"Copied", "", nullptr}, {});
  (void)record_planned_change(db, "s3", "mac_move_file", "Planned: move", json{{"source", "/p"}});
  // Written by hand to get an undo text that does not parse. It sets no state, so it reads as a
  // completed row.
  db.exec(
      "INSERT INTO journal (id, session_id, timestamp, tool_name, description, undo_tool, undo_input) "
      "VALUES ('bad', 's3', 't', 'mac_move_file', 'Moved', 'mac_move_file', '{not json')");

  const auto switches = rows_undone_by(db, {"mac_login_items_enable", "mac_login_items_disable"});
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].tool_name, "mac_login_items_disable");
  EXPECT_EQ(switches[1].undo_tool, "mac_login_items_disable");
  // The cache row and the damaged one match. The damaged row is kept with a null input and not
  // dropped, and the planned move is left out.
  const auto moves = rows_undone_by(db, {"mac_move_file"});
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].undo_input, (json{{"source", "/c/.tolk_backup_x"}}));
  EXPECT_EQ(moves[1].undo_input, nullptr);
  // No names means no rows, not every row.
  EXPECT_THAT(rows_undone_by(db, {}), IsEmpty());
}

}  // namespace
}  // namespace tolk::journal
