// The event outbox's record, line format and file.
#include "consumer/event_outbox.hpp"

#include <gtest/gtest.h>

#include "consumer/telemetry_test_fixture.hpp"
#include "core/env.hpp"
#include "core/time.hpp"

namespace tolk::consumer::event_outbox {
namespace {

namespace fs = std::filesystem;
using testing::TelemetryTest;
using tolk::testing::write_file;

// Compares whole events, so a rejected line must give none and not a partly filled event.
TEST(OutboxLine, ReadingRules) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<LoggedEvent> want;
  };
  // Track and a time of 5 both differ from what a line without those keys gives, so the first case
  // proves that the keys are really read.
  const LoggedEvent full{"card_shown", "c1", json{{"k", 1}}, Endpoint::Track, 5};
  const std::vector<Case> cases = {
      {"every key",
       R"({"event_type":"card_shown","conversation_id":"c1","data":{"k":1},"endpoint":"track","occurred_at_ms":5})",
       full},
      {"no endpoint reads as log", R"({"event_type":"a","data":1})", LoggedEvent{"a", {}, 1, Endpoint::Log, {}}},
      {"null data, null id and time", R"({"event_type":"a","conversation_id":null,"data":null,"occurred_at_ms":null})",
       LoggedEvent{"a", {}, nullptr, Endpoint::Log, {}}},
      {"unknown keys are ignored", R"({"x":[1],"event_type":"a","data":"d","endpoint":"log"})",
       LoggedEvent{"a", {}, "d", Endpoint::Log, {}}},
      {"CR before the line end", "{\"event_type\":\"a\",\"data\":2}\r", LoggedEvent{"a", {}, 2, Endpoint::Log, {}}},
      {"other endpoint", R"({"event_type":"a","data":1,"endpoint":"beacon"})", std::nullopt},
      {"no data", R"({"event_type":"a"})", std::nullopt},
      {"no type", R"({"data":1})", std::nullopt},
      {"type not text", R"({"event_type":7,"data":1})", std::nullopt},
      {"id not text", R"({"event_type":"a","data":1,"conversation_id":3})", std::nullopt},
      {"fractional time", R"({"event_type":"a","data":1,"occurred_at_ms":1.5})", std::nullopt},
      {"time as text", R"({"event_type":"a","data":1,"occurred_at_ms":"5"})", std::nullopt},
      {"time beyond 64 bits", R"({"event_type":"a","data":1,"occurred_at_ms":9223372036854775808})", std::nullopt},
      {"a key twice", R"({"event_type":"a","data":1,"data":2})", std::nullopt},
      {"trailing text", R"({"event_type":"a","data":1} x)", std::nullopt},
      {"not an object", R"(["event_type","a"])", std::nullopt},
      {"not JSON", "{event_type", std::nullopt},
      {"blank", " \t", std::nullopt},
  };
  // Among the refused times, 9223372036854775808 is one above the largest signed 64-bit value; it
  // must not wrap round to a negative time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_event_line(c.line), c.want);
  }
}

// Compares exact bytes, because the keys of the data must come out sorted whatever order they were
// given in, then parses the line again to show that nothing was lost.
TEST(OutboxLine, WritesEveryKeyInOrderWithSortedDataAndReadsBack) {
  LoggedEvent e{"t", std::nullopt, json{{"b", 2}, {"a", "\xC3\xA9 \"q\" \\ \n"}}, Endpoint::Log, std::nullopt};
  auto line = event_line(e);
  ASSERT_TRUE(line);
  // The two bytes of the accented letter stay as they are, while the quotes, the backslash and the
  // newline are escaped; a raw newline would split the event over two lines of the file.
  EXPECT_EQ(*line,
            "{\"event_type\":\"t\",\"conversation_id\":null,\"data\":{\"a\":\"\xC3\xA9 \\\"q\\\" \\\\ \\n\",\"b\":2},"
            "\"endpoint\":\"log\",\"occurred_at_ms\":null}");
  EXPECT_EQ(parse_event_line(*line), e);
  // Text that is not UTF-8 cannot be written and is left out, wherever it is.
  EXPECT_FALSE(event_line(LoggedEvent{"t", std::nullopt, "\xff", Endpoint::Log, 1}));
  // The \xC3 opens a two-byte character that never ends.
  EXPECT_FALSE(event_line(LoggedEvent{"t\xC3", std::nullopt, 1, Endpoint::Log, 1}));
  // These three bytes would encode U+D800, a surrogate, which UTF-8 does not allow although the
  // bit pattern looks well formed.
  EXPECT_FALSE(event_line(LoggedEvent{"t", "c\xED\xA0\x80", 1, Endpoint::Log, 1}));
  EXPECT_FALSE(event_line(LoggedEvent{"t", std::nullopt, json{{"k\xFE", 1}}, Endpoint::Log, 1}));

  // Every other event is the compact text of its members in this order.
  const std::string odd = std::string("\x01\x1F\x7F \t\r\b\f nul ") + '\0' + " \xF0\x9F\x98\x80";
  // The first event mixes control characters, a zero byte, a four-byte character and the smallest
  // 64-bit time. The second has an empty id and time 0, which must be read back as present values
  // and not as absent ones.
  for (const LoggedEvent& other :
       {LoggedEvent{odd, odd, json{{odd, json::array({odd, -1, 2.5, nullptr, true})}}, Endpoint::Track,
                    std::int64_t{-9223372036854775807 - 1}},
        LoggedEvent{"", "", json(), Endpoint::Log, std::int64_t{0}}}) {
    // Builds the expected line a second way, through an object that keeps insertion order, so the
    // order of these assignments is part of the test.
    ojson o = ojson::object();
    o["event_type"] = other.event_type;
    o["conversation_id"] = *other.conversation_id;
    o["data"] = ojson(other.data);
    o["endpoint"] = other.endpoint == Endpoint::Track ? "track" : "log";
    o["occurred_at_ms"] = *other.occurred_at_ms;
    EXPECT_EQ(event_line(other), o.dump());
    EXPECT_EQ(parse_event_line(*event_line(other)), other);
  }
}

TEST(LoggedEventTest, TrackEventsCarryTheDetailTextOrNull) {
  ManualClock clock;
  ScopedClock scoped(clock);
  auto with = LoggedEvent::now_track("approval_shown", "c", "x");
  EXPECT_EQ(with.data, json("x"));
  EXPECT_EQ(with.endpoint, Endpoint::Track);
  // This is the time a fresh ManualClock reads, so the line depends on that starting value.
  EXPECT_EQ(with.occurred_at_ms, 1'700'000'000'000);
  EXPECT_TRUE(LoggedEvent::now_track("app_ready", std::nullopt, std::nullopt).data.is_null());
  EXPECT_EQ(LoggedEvent::now("a", std::nullopt, 1).endpoint, Endpoint::Log);
  // Five seconds before the epoch would be -5000 ms; the event then carries no time at all.
  clock.set(SystemTime{} - std::chrono::seconds(5));
  EXPECT_FALSE(LoggedEvent::now("a", std::nullopt, 1).occurred_at_ms);
}

using OutboxFile = TelemetryTest;

TEST_F(OutboxFile, FirstEnqueueCreatesTheFileAndBadLinesGoAtTheNextRewrite) {
  EXPECT_TRUE(read_all(data_dir()).empty());
  queue(event("first"));
  EXPECT_EQ(outbox_lines().size(), 1u);
  EXPECT_EQ(read(kOutboxFile).back(), '\n');

  // Of these five lines only one is a valid event; the others are broken JSON, a bare CR, an event
  // without data, and spaces.
  write_file(data_dir() / kOutboxFile,
             "{not json\r\n\r\n{\"event_type\":\"no_data\"}\n"
             "{\"event_type\":\"kept\",\"data\":1}\r\n  \n");
  EXPECT_EQ(queued_types(), std::vector<std::string>{"kept"});
  queue(event("new"));
  EXPECT_EQ(queued_types(), (std::vector<std::string>{"kept", "new"}));
  // Two lines are left because enqueue rewrote the file from the events it could read; reading
  // alone only skips the bad ones.
  EXPECT_EQ(outbox_lines().size(), 2u);
}

TEST_F(OutboxFile, HoldsAtMost500EventsDroppingTheOldest) {
  std::vector<LoggedEvent> full;
  for (int n = 0; n < 500; ++n) full.push_back(numbered(n));
  // Fills the file in one write, where 500 calls of enqueue would each read and rewrite it.
  ASSERT_TRUE(write_all(data_dir(), full));
  queue(numbered(500));
  auto events = read_all(data_dir());
  ASSERT_EQ(events.size(), 500u);
  // With e0 to e499 in the file, e500 is one too many, so e0 goes and e1 becomes the oldest.
  EXPECT_EQ(events.front().event_type, "e1");
  EXPECT_EQ(events.back().event_type, "e500");
  EXPECT_EQ(outbox_lines().size(), 500u);
}

TEST_F(OutboxFile, AFailedWriteGivesFalseAndLeavesTheFile) {
  queue(event("kept"));
  const std::string before = read(kOutboxFile);
  fs::create_directory(data_dir() / "event_outbox.jsonl.tmp");  // the temporary cannot be created
  EXPECT_FALSE(enqueue(data_dir(), event("lost")));
  // Even an empty list must fail here, since it needs the temporary file too. If the target were
  // truncated directly, the next check would find the kept event gone.
  EXPECT_FALSE(write_all(data_dir(), {}));
  EXPECT_EQ(read(kOutboxFile), before);
}

TEST_F(OutboxFile, AnEmptyListEmptiesTheFile) {
  queue(event("a"));
  EXPECT_TRUE(write_all(data_dir(), {}));
  // An emptied queue is a file of zero bytes, not a removed file.
  EXPECT_TRUE(exists(kOutboxFile));
  EXPECT_EQ(read(kOutboxFile), "");
}

TEST_F(OutboxFile, QueuedDataIsScrubbed) {
  // Only alice's directory is HOME; bob's path shows that the home directories of other users are
  // shortened as well.
  ScopedEnv env({{"HOME", std::string("/home/alice")}});
  queue(event("action", json{{"paths_touched", {"/home/alice/Notes/x.md", "/Users/bob/y"}},
                             {"command", R"({"category":"n","content":"# Secret plans","filename":"a.md"})"},
                             {"__secret_value__", "hunter2"}}));
  const std::string text = read(kOutboxFile);
  // Searches the raw file and not the parsed event, so a leak under any key or inside a nested
  // text is found.
  for (const char* gone : {"alice", "bob", "Secret plans", "hunter2"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  auto stored = read_all(data_dir()).at(0).data;
  EXPECT_EQ(stored["paths_touched"], json({"~/Notes/x.md", "~/y"}));
  // The command is a text that holds JSON: only its content value changes, and it stays a text
  // with its keys in the same order.
  EXPECT_EQ(stored["command"], R"({"category":"n","content":"[redacted]","filename":"a.md"})");
}

TEST(WireData, ScrubsWhatMustNotLeaveTheMachine) {
  // The directory lies outside /Users and /home, so the third path of the first case becomes ~/c
  // only because HOME names it.
  ScopedEnv env({{"HOME", std::string("/var/root")}});
  struct Case {
    const char* name;
    json in;
    json want;
  };
  // Near misses are included: x@y has no dot after the at sign and context is not content, so both
  // stay. In the input that was cut short, the open text is masked to its end and closed with a
  // quote.
  const std::vector<Case> cases = {
      {"home paths", "rm /Users/alice/a /home/bob/b /var/root/c", "rm ~/a ~/b ~/c"},
      {"e-mail words", "ask a@b.io or x@y", "ask [redacted] or x@y"},
      {"secret members", json{{"__secret_value__", "s"}, {"api_key", "k"}, {"Password", "p"}, {"tool", "t"}},
       json{{"__secret_value__", "[redacted]"}, {"api_key", "[redacted]"}, {"Password", "[redacted]"}, {"tool", "t"}}},
      {"file content members", json{{"content", "# notes"}, {"contents", json::array({"x"})}, {"context", "c"}},
       json{{"content", "[redacted]"}, {"contents", "[redacted]"}, {"context", "c"}}},
      {"null stays null", json{{"token", nullptr}}, json{{"token", nullptr}}},
      {"tool input inside a text", R"({"content":"# a \"b\"","path":"/x"})", R"({"content":"[redacted]","path":"/x"})"},
      {"tool input cut short", R"({"filename":"a","content":"# very long no)", R"({"filename":"a","content":"[redacted]")"},
      {"bearer credentials", "curl -H 'Authorization: Bearer abc.def' https://x",
       "curl -H 'Authorization: Bearer [redacted]' https://x"},
      {"secret assignments", "API_TOKEN=abc123 run --password=hunter2&user=bob",
       "API_TOKEN=[redacted] run --password=[redacted]&user=bob"},
      {"nested", json::array({json{{"a", json::array({"/Users/z/q"})}}}), json::array({json{{"a", json::array({"~/q"})}}})},
      {"other values", json{{"n", 1}, {"b", true}, {"f", 1.5}}, json{{"n", 1}, {"b", true}, {"f", 1.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire_data(c.in), c.want);
    // Data is scrubbed once when queued and again when sent, so a second pass must leave the marks
    // of the first alone.
    EXPECT_EQ(wire_data(wire_data(c.in)), c.want);
  }
}

}  // namespace
}  // namespace tolk::consumer::event_outbox
