// The tracking command through the dispatcher.
#include "commands/telemetry.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "consumer/event_outbox.hpp"
#include "core/env.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

namespace outbox = ::tolk::consumer::event_outbox;

// Points the consumer URL at a local HTTP server and unsets TOLK_API_URL, so the flush posts to a
// backend the test can inspect.
class TrackCommand : public testing::CommandTest {
 protected:
  TrackCommand() { backend_.on("POST", "/events/track", tolk::testing::ScriptedResponse{}); }

  // Must stay declared before env_, whose initialiser asks it for its base URL.
  tolk::testing::TestHttpServer backend_;
  ScopedEnv env_{{{"TOLK_CONSUMER_URL", backend_.base_url()}, {"TOLK_API_URL", std::nullopt}}};
};

TEST_F(TrackCommand, QueuesATrackEventAndAnswersAfterTheFlush) {
  EXPECT_EQ(ok("consumer_track", {{"eventType", "card_shown"}}), nullptr);
  auto sent = backend_.requests_to("/events/track");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body);
  EXPECT_EQ(body["type"], "card_shown");
  EXPECT_TRUE(body["conversation_id"].is_null());
  EXPECT_TRUE(body["detail"].is_null());
  // An empty outbox shows that the event was removed once delivered, so a later flush does not
  // send it again.
  EXPECT_TRUE(outbox::read_all(data_dir()).empty());

  // Any text is an event type, the empty one included; only argument errors fail.
  EXPECT_EQ(ok("consumer_track", {{"eventType", ""}, {"conversationId", "c1"}, {"detail", "stop:none"}}), nullptr);
  // Index 1 is the second request, because the server still holds the one from the first call.
  body = json::parse(backend_.requests_to("/events/track").at(1).body);
  EXPECT_EQ(body["conversation_id"], "c1");
  EXPECT_EQ(body["detail"], "stop:none");
  EXPECT_FALSE(err("consumer_track", json::object()).empty());
  // A number for an optional text is an argument error; it is not treated as absent.
  EXPECT_FALSE(err("consumer_track", {{"eventType", "x"}, {"detail", 5}}).empty());
}

TEST_F(TrackCommand, TheTelemetryPreferenceGatesOnlyTheLocalEventTable) {
  // Off (a fresh database, and said so): the operational event goes, the local row does not.
  for (bool said : {false, true}) {
    SCOPED_TRACE(said);
    if (said) ok("set_telemetry_consent", {{"enabled", false}});
    // Forgets the earlier round's request, so the count of 1 below belongs to this round alone.
    backend_.clear();
    EXPECT_EQ(ok("consumer_track", {{"eventType", "app_ready"}}), nullptr);
    EXPECT_EQ(backend_.requests_to("/events/track").size(), 1u);
    // The local tracking command also answers null when it stores nothing, so only the row count
    // shows the difference.
    EXPECT_EQ(ok("track_event", {{"eventType", "app_ready"}, {"data", "{}"}}), nullptr);
    auto conn = state_->db->lock();
    auto st = conn->prepare("SELECT COUNT(*) FROM telemetry_events");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 0);
  }
}

}  // namespace
}  // namespace tolk::commands
