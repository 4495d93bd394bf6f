/*
 * Checks that a guard leaves one "session_end" event and no marker, whichever way its scope is
 * left. Each case opens a scope, makes the guard, lets it end, and reads the outbox file back. A
 * manual clock stands in for the real one, so durations can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "agent/session_end_guard.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/turn_marker.hpp"
#include "core/time.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::agent {
namespace {

class SessionEndGuardTest : public testing::TempEnvTest {
 protected:
  SessionEndGuardTest() {
    std::filesystem::create_directories(data_dir());
  }
  std::vector<consumer::LoggedEvent> session_ends() {
    std::vector<consumer::LoggedEvent> out;
    for (auto& e : consumer::event_outbox::read_all(data_dir()))
      if (e.event_type == "session_end") out.push_back(std::move(e));
    return out;
  }
  bool marker() const { return std::filesystem::exists(data_dir() / consumer::turn_marker::kMarkerFile); }

  // Must be declared before the scoped clock below, which is built from it and has to be destroyed
  // first.
  ManualClock clock_;
  ScopedClock scoped_{clock_};
};

TEST_F(SessionEndGuardTest, OneEventHoweverTheTurnEnds) {
  struct Row {
    const char* name;
    std::function<void(SessionEndGuard&)> turn;
    std::string reason;
    json detail;
  } rows[] = {
      {"completed", [](SessionEndGuard& g) { g.set_outcome("completed", {{"subreason", "text"}}); }, "completed",
       {{"subreason", "text"}}},
      {"the last outcome wins",
       [](SessionEndGuard& g) {
         g.set_outcome("error", {{"subreason", "llm_error"}});
         g.set_outcome("cancelled", {{"subreason", "user_stop"}});
       },
       "cancelled", {{"subreason", "user_stop"}}},
      {"an error thrown out of the turn",
       [](SessionEndGuard& g) {
         g.set_outcome("error", {{"subreason", "restore_failed"}, {"error", "Session not found: s"}});
         throw std::runtime_error("Session not found: s");
       },
       "error", {{"subreason", "restore_failed"}, {"error", "Session not found: s"}}},
      {"a task dropped mid-turn", [](SessionEndGuard&) {}, "window_closed", json()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the events of the row before, so that the count of one below speaks for this row
    // alone.
    std::filesystem::remove(data_dir() / consumer::event_outbox::kOutboxFile);
    // The guard lives inside the try block, so in the throwing case it is destroyed while the
    // exception unwinds, before the checks after the block.
    try {
      SessionEndGuard guard(data_dir(), "conv-1");
      EXPECT_TRUE(marker());
      // The only time that passes during the turn, hence exactly 2500 in "duration_ms".
      clock_.advance(std::chrono::milliseconds(2500));
      r.turn(guard);
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(marker());
    auto events = session_ends();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].conversation_id, "conv-1");
    EXPECT_EQ(events[0].endpoint, consumer::Endpoint::Log);
    // For the dropped task the expected detail is null, the value json() gives.
    EXPECT_EQ(events[0].data, json({{"reason", r.reason}, {"detail", r.detail}, {"duration_ms", 2500}, {"app_version", "1.55.0"}}));
  }
}

TEST_F(SessionEndGuardTest, AMarkerThatCouldNotBeWrittenDoesNotStopTheEvent) {
  // The marker is written through this temporary name; a folder in its place makes it fail.
  std::filesystem::create_directories(data_dir() / "turn_in_flight.json.tmp");
  {
    SessionEndGuard guard(data_dir(), "conv-2");
    // Shows that the blocked name really stopped the marker; otherwise the count below would prove
    // nothing.
    EXPECT_FALSE(marker());
    guard.set_outcome("completed", {{"subreason", "ui_done"}});
  }
  EXPECT_EQ(session_ends().size(), 1u);

  // Nowhere to write at all: the guard still ends quietly.
  EXPECT_NO_THROW({ SessionEndGuard guard(data_dir() / "missing" / "deeper", "conv-3"); });
}

}  // namespace
}  // namespace tolk::agent
