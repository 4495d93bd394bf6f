// The tracking command and the consent it follows, through the dispatcher.
#include "commands/telemetry.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/telemetry_consent.hpp"
#include "core/env.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

namespace consent = ::tolk::consumer::telemetry_consent;
namespace outbox = ::tolk::consumer::event_outbox;

class TrackCommand : public testing::CommandTest {
 protected:
  TrackCommand() { backend_.on("POST", "/events/track", tolk::testing::ScriptedResponse{}); }
  ~TrackCommand() override { consent::reset(); }

  tolk::testing::TestHttpServer backend_;
  ScopedEnv env_{{{"TOLK_CONSUMER_URL", backend_.base_url()}, {"TOLK_API_URL", std::nullopt}}};
};

TEST_F(TrackCommand, QueuesATrackEventAndAnswersAfterTheFlush) {
  consent::set(true);
  EXPECT_EQ(ok("consumer_track", {{"eventType", "card_shown"}}), nullptr);
  auto sent = backend_.requests_to("/events/track");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body);
  EXPECT_EQ(body["type"], "card_shown");
  EXPECT_TRUE(body["conversation_id"].is_null());
  EXPECT_TRUE(body["detail"].is_null());
  EXPECT_TRUE(outbox::read_all(data_dir()).empty());

  // Any text is an event type, the empty one included; only argument errors fail.
  EXPECT_EQ(ok("consumer_track", {{"eventType", ""}, {"conversationId", "c1"}, {"detail", "stop:none"}}), nullptr);
  body = json::parse(backend_.requests_to("/events/track").at(1).body);
  EXPECT_EQ(body["conversation_id"], "c1");
  EXPECT_EQ(body["detail"], "stop:none");
  EXPECT_FALSE(err("consumer_track", json::object()).empty());
  EXPECT_FALSE(err("consumer_track", {{"eventType", "x"}, {"detail", 5}}).empty());
}

TEST_F(TrackCommand, TheConsentSettingDecidesWhatIsSent) {
  // A fresh database: consent off. The setting reaches the outbox at once.
  consent::set(false);
  EXPECT_EQ(ok("consumer_track", {{"eventType", "app_ready"}}), nullptr);
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_TRUE(outbox::read_all(data_dir()).empty());

  ok("set_telemetry_consent", {{"enabled", true}});
  EXPECT_EQ(consent::current(), consent::Consent::Granted);
  ok("consumer_track", {{"eventType", "app_ready"}});
  EXPECT_EQ(backend_.requests_to("/events/track").size(), 1u);

  ok("set_telemetry_consent", {{"enabled", false}});
  EXPECT_EQ(consent::current(), consent::Consent::Refused);
}

}  // namespace
}  // namespace tolk::commands
