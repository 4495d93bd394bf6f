/*
 * Sends events to a local HTTP server with scripted replies and checks both the outcome returned
 * and the exact request received. A refused status, a dropped connection, a late answer and an
 * unusable address must all come back as outcomes, while log_event alone turns them into
 * exceptions. Each test registers its replies before its first call to the server.
 */
#include "consumer/events.hpp"

#include <gtest/gtest.h>
#include <atomic>

#include "consumer/backend_test_fixture.hpp"
#include "core/env.hpp"

namespace tolk::consumer {
namespace {

using namespace std::chrono_literals;
using testing::app_headers;
using testing::BackendTest;
using testing::Headers;
using testing::reply;
using testing::url_env;

using EventDelivery = BackendTest;

TEST_F(EventDelivery, StatusMapping) {
  // The handler reads this value while the loop below changes it between requests, hence the
  // atomic; one handler then serves every case.
  std::atomic<int> status{0};
  srv.on("POST", "/events/log", [&](const tolk::testing::RecordedRequest&) {
    // A 204 answer has no body by the rules of HTTP, so it is the one status sent without the JSON
    // text.
    return status == 204 ? reply(204) : reply(status, "{}");
  });
  struct Case {
    int status;
    EventSendOutcome want;
  };
  // The edges matter here: 299 still counts as delivered, and 408, 409, 413 and 415 are client
  // errors that keep the event, unlike 400 or 422.
  for (const auto& c : std::vector<Case>{{200, EventSendOutcome::Delivered},
                                         {201, EventSendOutcome::Delivered},
                                         {204, EventSendOutcome::Delivered},
                                         {299, EventSendOutcome::Delivered},
                                         {400, EventSendOutcome::PermanentRejection},
                                         {404, EventSendOutcome::PermanentRejection},
                                         {410, EventSendOutcome::PermanentRejection},
                                         {422, EventSendOutcome::PermanentRejection},
                                         {401, EventSendOutcome::RetryLater},
                                         {403, EventSendOutcome::RetryLater},
                                         {408, EventSendOutcome::RetryLater},
                                         {409, EventSendOutcome::RetryLater},
                                         {413, EventSendOutcome::RetryLater},
                                         {415, EventSendOutcome::RetryLater},
                                         {429, EventSendOutcome::RetryLater},
                                         {302, EventSendOutcome::RetryLater},
                                         {500, EventSendOutcome::RetryLater},
                                         {503, EventSendOutcome::RetryLater}}) {
    status = c.status;
    // The status is printed with a failure, since all cases share this one line.
    EXPECT_EQ(log_event_outcome(backend::ConsumerAuth::device("d"), "t", std::nullopt, nullptr, std::nullopt), c.want)
        << c.status;
  }
}

TEST_F(EventDelivery, NoAnswerIsRetryLater) {
  auto dropped = reply(200);
  // The server closes the connection without answering, so the client never sees the 200.
  dropped.drop = true;
  srv.on("POST", "/events/log", dropped);
  EXPECT_EQ(log_event_outcome(backend::ConsumerAuth::device("d"), "t", std::nullopt, nullptr, std::nullopt),
            EventSendOutcome::RetryLater);

  // No answer within the total limit (shortened from 15 s).
  auto slow = reply(200);
  // The answer would come after 300 ms, well beyond the 50 ms allowed below, so the limit ends the
  // request and not the reply.
  slow.delay = 300ms;
  // A second server is used because the first already drops requests on this path.
  tolk::testing::TestHttpServer slow_srv;
  slow_srv.on("POST", "/events/log", slow);
  backend::ConsumerLimits l = testing::short_limits();
  l.total = 50ms;
  backend::ScopedConsumerLimits scoped(l);
  {
    // The address override lasts only for this block, so the next blocks can set their own.
    ScopedEnv env(url_env(slow_srv.base_url()));
    EXPECT_EQ(log_event_outcome(backend::ConsumerAuth::device("d"), "t", std::nullopt, nullptr, std::nullopt),
              EventSendOutcome::RetryLater);
  }
  // Nobody listening, and no valid URL at all.
  {
    ScopedEnv env(url_env("http://127.0.0.1:1"));
    EXPECT_EQ(log_event_outcome(backend::ConsumerAuth::device("d"), "t", std::nullopt, nullptr, std::nullopt),
              EventSendOutcome::RetryLater);
  }
  {
    // An empty base leaves no host to connect to, and this must be an outcome like the others, not
    // an exception.
    ScopedEnv env(url_env(""));
    EXPECT_EQ(log_event_outcome(backend::ConsumerAuth::device("d"), "t", std::nullopt, nullptr, std::nullopt),
              EventSendOutcome::RetryLater);
  }
}

// Pins the body byte for byte and the headers for both kinds of credential, since the backend
// depends on them.
TEST_F(EventDelivery, RequestShape) {
  srv.on("POST", "/events/log", reply(204));
  // The keys are given as b, a and expected as a, b, which shows that the data is sorted on its
  // way out.
  json data = {{"b", 1}, {"a", {1, 2}}};
  EXPECT_EQ(log_event_outcome(backend::ConsumerAuth::session("sess"), "machine_context", "conv-1", data, 1234),
            EventSendOutcome::Delivered);
  EXPECT_EQ(log_event_outcome(backend::ConsumerAuth::device("dev-1"), "x", std::nullopt, "text", std::nullopt),
            EventSendOutcome::Delivered);
  auto reqs = srv.requests_to("/events/log");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, R"({"age_ms":1234,"conversation_id":"conv-1","data":{"a":[1,2],"b":1},"type":"machine_context"})");
  // A session goes out as a bearer token and without X-Device-Id; the second request shows the
  // reverse for a device.
  EXPECT_EQ(app_headers(reqs[0]), (Headers{{"User-Agent", backend::user_agent()},
                                           {"Content-Type", "application/json"},
                                           {"Authorization", "Bearer sess"},
                                           {"X-Tolk-Intent-Contract", "2"},
                                           {"X-Tolk-Test", "1"}}));
  // Absent values are sent as null, never left out.
  EXPECT_EQ(reqs[1].body, R"({"age_ms":null,"conversation_id":null,"data":"text","type":"x"})");
  EXPECT_EQ(app_headers(reqs[1]), (Headers{{"User-Agent", backend::user_agent()},
                                           {"Content-Type", "application/json"},
                                           {"X-Device-Id", "dev-1"},
                                           {"X-Tolk-Intent-Contract", "2"},
                                           {"X-Tolk-Test", "1"}}));
}

TEST_F(EventDelivery, LogEventSucceedsOnlyWhenDelivered) {
  // The three replies are used up in the order registered, one for each call of log_event below.
  srv.on("POST", "/events/log", reply(200));
  srv.on("POST", "/events/log", reply(422));
  srv.on("POST", "/events/log", reply(503));
  EXPECT_NO_THROW(log_event(backend::ConsumerAuth::device("d"), "t", std::nullopt, nullptr, std::nullopt));
  for (const char* want : {"log_event failed: PermanentRejection", "log_event failed: RetryLater"}) {
    try {
      log_event(backend::ConsumerAuth::device("d"), "t", std::nullopt, nullptr, std::nullopt);
      // Without this line a call that wrongly succeeds would pass the test, because the check on
      // the message sits in the catch block.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

}  // namespace
}  // namespace tolk::consumer
