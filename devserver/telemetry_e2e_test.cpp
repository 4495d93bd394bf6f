// The event outbox against the stand-in backend, in one process: queued log and track
// events are delivered by the flusher and recorded as they arrived.
#include <gtest/gtest.h>

#include "consumer/event_outbox.hpp"
#include "consumer/logged_event.hpp"
#include "core/env.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {
namespace outbox = ::tolk::consumer::event_outbox;

using TelemetryEndToEnd = testing::DevServerTest;

// Both events go in before a single flush, so one pass has to drain a mixed outbox; the empty
// read_all afterwards shows that delivered entries leave the queue.
TEST_F(TelemetryEndToEnd, TheFlusherDeliversBothKindsAndTheStandInRecordsThem) {
  ASSERT_TRUE(outbox::enqueue(data_dir(), ::tolk::consumer::LoggedEvent::now("app_lifecycle", std::nullopt,
                                                                     json{{"class", "killed"}, {"uptime_ms", 5}})));
  ASSERT_TRUE(outbox::enqueue(data_dir(), ::tolk::consumer::LoggedEvent::now_track("turn_cancelled", "s1", "stop:none")));
  EXPECT_TRUE(outbox::flush_once(data_dir()));
  EXPECT_TRUE(outbox::read_all(data_dir()).empty());

  auto log = server_->store().last_event("log");
  // The lookup yields an optional that the lines below dereference, so a lost event must end the
  // test here.
  ASSERT_TRUE(log);
  EXPECT_EQ(log->type, "app_lifecycle");
  EXPECT_EQ(log->payload, (json{{"class", "killed"}, {"uptime_ms", 5}}));
  // Neither the device id nor the test mark was passed to now(), so both must be filled in
  // elsewhere before the event is recorded.
  EXPECT_TRUE(log->device_id && !log->device_id->empty());
  EXPECT_TRUE(log->test);
  auto track = server_->store().last_event("track");
  ASSERT_TRUE(track);
  EXPECT_EQ(track->type, "turn_cancelled");
  EXPECT_EQ(track->conversation_id, "s1");
  EXPECT_EQ(track->payload, "stop:none");
  // The age depends on how long delivery took, so only its presence and sign are checked.
  EXPECT_TRUE(track->age_ms && *track->age_ms >= 0);
}

}  // namespace
}  // namespace tolk::devserver
