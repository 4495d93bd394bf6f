// The turn-in-flight marker and the recovery of a turn the previous process did not finish.
#include "consumer/turn_marker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "consumer/telemetry_test_fixture.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace tolk::consumer::turn_marker {
namespace {

namespace fs = std::filesystem;
using tolk::testing::write_file;

constexpr std::uint32_t kGonePid = 0x7FFFFFF0;  // beyond any pid this machine hands out

class TurnMarkerTest : public testing::TelemetryTest {
 protected:
  std::optional<TurnMarker> recover(const std::optional<Cause>& cause = std::nullopt) {
    ScopedLogSink sink([this](const std::string& l) { lines.push_back(l); });
    return recover_with_cause(data_dir(), cause);
  }
  void leave(const TurnMarker& m) { write_file(data_dir() / kMarkerFile, marker_text(m)); }
  bool marker_there() const { return exists(kMarkerFile); }

  ManualClock clock_;  // 1,700,000,000 s
  ScopedClock scoped_{clock_};
  std::vector<std::string> lines;
};

TEST(TurnMarkerFile, ExactTextAndReadingRules) {
  TurnMarker m{"conv-1", 1'700'000'000'000, "1.55.0", 77};
  EXPECT_EQ(marker_text(m), R"({"conversation_id":"conv-1","started_at_ms":1700000000000,"app_version":"1.55.0","pid":77})");
  EXPECT_EQ(parse_marker(marker_text(m)), m);
  const TurnMarker odd{"c \"\\\x01\xC3\xA9", -5, "v\n", 4294967295u};
  EXPECT_EQ(marker_text(odd),
            "{\"conversation_id\":\"c \\\"\\\\\\u0001\xC3\xA9\",\"started_at_ms\":-5,\"app_version\":\"v\\n\",\"pid\":4294967295}");
  for (const char* bad : {"{}", R"({"conversation_id":"c","started_at_ms":1,"app_version":"v")",
                          R"({"conversation_id":"c","started_at_ms":1,"app_version":"v","pid":-1})",
                          R"({"conversation_id":"c","started_at_ms":"1","app_version":"v","pid":1})",
                          R"({"conversation_id":"c","started_at_ms":1,"app_version":"v","pid":1,"pid":2})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_marker(bad));
  }
  EXPECT_TRUE(parse_marker(R"({"x":0,"conversation_id":"c","started_at_ms":1,"app_version":"v","pid":1})"));
}

TEST_F(TurnMarkerTest, ArmWritesTheMarkerOfThisProcess) {
  arm(data_dir(), "conv-9");
  EXPECT_EQ(turn_marker::read(data_dir()), (TurnMarker{"conv-9", 1'700'000'000'000, "1.55.0", static_cast<std::uint32_t>(::getpid())}));
  EXPECT_FALSE(exists("turn_in_flight.json.tmp"));
}

TEST_F(TurnMarkerTest, NoMarkerNothingHappens) {
  EXPECT_FALSE(recover());
  EXPECT_TRUE(event_outbox::read_all(data_dir()).empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(TurnMarkerTest, AnUnreadableMarkerIsDeletedWithoutAnEvent) {
  for (const char* text : {"{}", R"({"conversation_id":"c","started_at_ms":)"}) {
    SCOPED_TRACE(text);
    write_file(data_dir() / kMarkerFile, text);
    EXPECT_FALSE(recover());
    EXPECT_FALSE(marker_there());
    EXPECT_TRUE(event_outbox::read_all(data_dir()).empty());
  }
}

TEST_F(TurnMarkerTest, AMarkerOfAnotherLiveProcessIsLeftAlone) {
  leave({"c", 1, "1.55.0", static_cast<std::uint32_t>(::getppid())});
  EXPECT_FALSE(recover());
  EXPECT_TRUE(marker_there());
  EXPECT_TRUE(event_outbox::read_all(data_dir()).empty());
}

TEST_F(TurnMarkerTest, ADeadTurnBecomesASessionEndWithTheCause) {
  leave({"conv-1", 1'699'999'990'000, "1.54.0", kGonePid});
  json evidence = {{"previous_session_id", "s"}};
  auto m = recover(Cause{"killed", evidence});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->conversation_id, "conv-1");
  EXPECT_FALSE(marker_there());
  auto queued = event_outbox::read_all(data_dir());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (LoggedEvent{"session_end", "conv-1",
                                    json{{"reason", "process_died"},
                                         {"app_version", "1.54.0"},
                                         {"detail",
                                          {{"gap_ms", 10'000},
                                           {"detected_at_launch", true},
                                           {"exit_class", "killed"},
                                           {"exit_evidence", evidence}}}},
                                    Endpoint::Log, 1'699'999'990'000}));
}

TEST_F(TurnMarkerTest, OwnPidZeroPidAndAFutureStartAreStillReported) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::int64_t started;
    std::int64_t gap;
  };
  for (const auto& c : std::vector<Case>{{"this process's own id, reused", static_cast<std::uint32_t>(::getpid()), 1'699'999'999'000, 1'000},
                                         {"no pid", 0, 1'699'999'999'000, 1'000},
                                         {"a start in the future", kGonePid, 1'700'000'005'000, 0}}) {
    SCOPED_TRACE(c.name);
    event_outbox::write_all(data_dir(), {});
    leave({"c", c.started, "1.55.0", c.pid});
    ASSERT_TRUE(recover());
    auto queued = event_outbox::read_all(data_dir());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].data["detail"], (json{{"gap_ms", c.gap}, {"detected_at_launch", true}}));
  }
}

TEST_F(TurnMarkerTest, WhenTheEventCannotBeQueuedTheMarkerStaysForTheNextStart) {
  leave({"conv-1", 1'699'999'990'000, "1.55.0", kGonePid});
  fs::create_directory(data_dir() / "event_outbox.jsonl.tmp");
  EXPECT_FALSE(recover());
  EXPECT_TRUE(marker_there());
  EXPECT_EQ(lines, std::vector<std::string>{"[telemetry] could not queue process_died; keeping the marker to retry"});

  fs::remove(data_dir() / "event_outbox.jsonl.tmp");
  clock_.advance(std::chrono::seconds(60));
  ASSERT_TRUE(recover());
  EXPECT_EQ(event_outbox::read_all(data_dir()).at(0).data["detail"]["gap_ms"], 70'000);
}

}  // namespace
}  // namespace tolk::consumer::turn_marker
