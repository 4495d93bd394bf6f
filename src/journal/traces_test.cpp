// Model traces (previews cut by characters, order) and telemetry rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "journal/journal_test_util.hpp"
#include "journal/traces.hpp"

namespace tolk::journal {
namespace {

using test::count_rows;
using test::error_chain;
using test::scalar;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests rely on the fixture's clock_ standing still until they move it, so rows saved without
// an advance share one timestamp.
class TracesTest : public test::StoreTest {};

// Here n counts units, not bytes: 300 times "é" gives 600 bytes. Zero or a negative n gives an
// empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(TracesTest, PreviewsAreCutAtThreeHundredCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::string preview;
  };
  // The accented and emoji rows tell character counting from byte counting: 300 emoji take 1200
  // bytes in UTF-8 and must still survive whole, while the 301st is replaced by the dots.
  const Case cases[] = {
      {"exactly 300", repeat("a", 300), repeat("a", 300)},
      {"301", repeat("a", 301), repeat("a", 300) + "..."},
      {"300 accented letters", repeat("é", 300), repeat("é", 300)},
      {"301 emoji", repeat("😀", 301), repeat("😀", 300) + "..."},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case saves at the same clock time, so older rows could not be told apart by timestamp.
    // Emptying the table keeps the single-row check valid.
    db.exec("DELETE FROM llm_traces");
    save_llm_trace(db, "s", c.text, c.text);
    auto previews = get_recent_traces(db, 5);
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0].request, c.preview);
    EXPECT_EQ(previews[0].response, c.preview);
  }
}

TEST_F(TracesTest, RecentTracesComeNewestFirstAcrossSessions) {
  // This is 10:00:00 UTC on 1 May 2024. The first row has a whole second and so prints no
  // fraction; the 1500 ms step below gives the second row ".500", which covers both timestamp
  // forms.
  clock_.set(from_unix_secs(1'714'557'600));
  save_llm_trace(db, "a", "older", "r1");
  clock_.advance(std::chrono::milliseconds(1500));
  save_llm_trace(db, "b", "newer", "r2");

  auto previews = get_recent_traces(db, 5);
  ASSERT_EQ(previews.size(), 2u);
  EXPECT_EQ(previews[0].request, "newer");
  EXPECT_EQ(previews[0].timestamp, "2024-05-01T10:00:01.500+00:00");
  EXPECT_EQ(previews[1].request, "older");
  EXPECT_EQ(previews[1].timestamp, "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(get_recent_traces(db, 1).size(), 1u);
}

TEST_F(TracesTest, SessionExchangesComeWholeInInsertionOrder) {
  // Far longer than the 300-character preview limit, so the comparison below would fail if session
  // reads were shortened too.
  const std::string big = repeat("x", 5000);
  std::string id = save_llm_trace(db, "s", big, "first");
  EXPECT_TRUE(is_uuid(id));
  save_llm_trace(db, "s", "rq2", "second");  // same instant: insertion order decides
  save_llm_trace(db, "other", "rq3", "third");

  auto ex = get_llm_traces_for_session(db, "s");
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_EQ(ex[0].request, big);
  EXPECT_EQ(ex[0].response, "first");
  EXPECT_EQ(ex[1].response, "second");
  EXPECT_THAT(get_llm_traces_for_session(db, "none"), IsEmpty());
  // Looks the row up by the returned id, proving that the caller gets the stored key and not
  // merely some valid uuid.
  EXPECT_EQ(scalar(db, "SELECT session_id FROM llm_traces WHERE id = '" + id + "'"), "s");
}

// The two events are equal in type, data and time, so only the generated id can keep them apart.
TEST_F(TracesTest, EachTelemetryEventIsItsOwnRow) {
  record_telemetry_event(db, "card_clicked", R"({"card":"disk"})");
  record_telemetry_event(db, "card_clicked", R"({"card":"disk"})");
  EXPECT_EQ(count_rows(db, "telemetry_events"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT id) FROM telemetry_events"), "2");
  EXPECT_EQ(scalar(db, "SELECT data FROM telemetry_events LIMIT 1"), R"({"card":"disk"})");
  EXPECT_EQ(scalar(db, "SELECT timestamp FROM telemetry_events LIMIT 1"),
            rfc3339(clock_.now()));
}

TEST_F(TracesTest, FailuresCarryTheirContexts) {
  save_llm_trace(db, "s", "rq", "rs");
  // SQLite keeps a blob literal as a BLOB even in a text column, so preparing still succeeds and
  // the failure comes while rows are read. The column number in the message counts from zero
  // within each query: response is 2 in the first and 1 in the second.
  db.exec("UPDATE llm_traces SET response = X'00'");
  EXPECT_THAT(error_chain([&] { get_recent_traces(db, 5); }),
              ElementsAre("Failed to collect traces", "column 2 (response) holds BLOB, not text"));
  EXPECT_THAT(error_chain([&] { get_llm_traces_for_session(db, "s"); }),
              ElementsAre("Failed to collect trace responses",
                          "column 1 (response) holds BLOB, not text"));

  // This has to follow the blob checks, which need the row. With the tables gone the statements
  // cannot be prepared: the readers report that under a prepare context of their own, while the
  // writers use one context for the whole insert.
  db.exec("DROP TABLE llm_traces; DROP TABLE telemetry_events");
  const std::string gone = "no such table: llm_traces";
  EXPECT_THAT(error_chain([&] { save_llm_trace(db, "s", "a", "b"); }),
              ElementsAre("Failed to insert LLM trace", gone));
  EXPECT_THAT(error_chain([&] { get_recent_traces(db, 5); }),
              ElementsAre("Failed to prepare get_recent_traces", gone));
  EXPECT_THAT(error_chain([&] { get_llm_traces_for_session(db, "s"); }),
              ElementsAre("Failed to prepare get_llm_traces_for_session", gone));
  EXPECT_THAT(error_chain([&] { record_telemetry_event(db, "e", "{}"); }),
              ElementsAre("Failed to record telemetry event",
                          "no such table: telemetry_events"));
}

}  // namespace
}  // namespace tolk::journal
