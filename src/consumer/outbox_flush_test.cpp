// The outbox flusher against a scripted backend on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "consumer/event_outbox.hpp"
#include "consumer/telemetry_test_fixture.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace tolk::consumer::event_outbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::reply;
using testing::TelemetryTest;
using tolk::testing::RecordedRequest;
using tolk::testing::ScriptedResponse;

// Each test fills the outbox file, scripts the status the server gives each event body, runs a
// pass, and then compares what the server received with what is still queued. A handler runs while
// the flusher waits for its answer, so a handler that queues events is how a test makes them
// arrive in the middle of a pass. The result of flush_once tells whether the pass got through
// without having to keep an event for later. The last test needs no server and checks the list of
// flush requests alone.
class Flush : public TelemetryTest {
 protected:
  // Success is the default on both endpoints. A test scripts only the answers it needs, and relies
  // on a later call to answer() replacing these handlers.
  Flush() {
    answer([](const json&) { return 200; });
  }
  // Answers each event request with the status the handler picks from its body. The server
  // answers under its own lock, so a handler must not wait for a test that reads requests.
  void answer(std::function<int(const json& body)> status) {
    // The status function is captured by value because the handler outlives this call. What that
    // function itself captures by reference must live for as long as requests can arrive.
    auto h = [status](const RecordedRequest& r) { return reply(status(json::parse(r.body))); };
    srv.on("POST", "/events/log", h);
    srv.on("POST", "/events/track", h);
  }
  // For a handler that queues hundreds of events before it answers.
  static backend::ConsumerLimits slow_handler_limits() {
    // Only the total is raised; the other limits stay as short as in the rest of the tests.
    backend::ConsumerLimits l = testing::short_limits();
    l.total = 60s;
    return l;
  }
  std::vector<std::string> log_lines;
  // Declared after log_lines on purpose: members are destroyed in reverse order, so the sink goes
  // before the vector its callback writes to.
  ScopedLogSink sink{[this](const std::string& l) { log_lines.push_back(l); }};
};

TEST_F(Flush, AnEmptyOutboxMakesNoRequestAndLooksUpNoIdentity) {
  // An empty outbox counts as a finished pass, so the result is true although nothing was sent.
  EXPECT_TRUE(flush_once(data_dir()));
  flush(data_dir());
  EXPECT_TRUE(srv.requests().empty());
  // Looking up the identity would have created this file, so its absence shows that the queue is
  // checked first.
  EXPECT_FALSE(exists("device_id.txt"));
}

TEST_F(Flush, SendsInQueueOrderToEachEndpointWithTheWireShapes) {
  ManualClock clock;  // 1,700,000,000 s
  ScopedClock scoped(clock);
  // The stamp is 1,699,999,990,000 ms and the clock stands at 1,700,000,000,000 ms, which gives
  // the age of 10,000 ms expected below.
  queue(LoggedEvent{"first", "c1", json{{"k", 1}}, Endpoint::Log, 1'699'999'990'000});
  queue(LoggedEvent{"card_shown", std::nullopt, "detail text", Endpoint::Track, 1'700'000'005'000});
  queue(LoggedEvent{"object_track", "c2", json{{"k", 1}}, Endpoint::Track, std::nullopt});
  queue(LoggedEvent{"last", std::nullopt, nullptr, Endpoint::Log, std::nullopt});
  EXPECT_TRUE(flush_once(data_dir()));

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::string> paths;
  for (const auto& r : reqs) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/events/log", "/events/track", "/events/track", "/events/log"}));
  // The bodies are compared as text, so the alphabetical key order and the lack of spaces are part
  // of what is checked.
  EXPECT_EQ(reqs[0].body, R"({"age_ms":10000,"conversation_id":"c1","data":{"k":1},"type":"first"})");
  // Stamped later than now: age 0. A track event's detail is its data when that is text.
  EXPECT_EQ(reqs[1].body, R"({"age_ms":0,"conversation_id":null,"detail":"detail text","type":"card_shown"})");
  // Object data is not sent on the track endpoint: the detail is null and no data key appears. An
  // event without a time has a null age, which differs from the 0 of one stamped in the future.
  EXPECT_EQ(reqs[2].body, R"({"age_ms":null,"conversation_id":"c2","detail":null,"type":"object_track"})");
  EXPECT_EQ(reqs[3].body, R"({"age_ms":null,"conversation_id":null,"data":null,"type":"last"})");
  // The device identity, and nothing is left queued.
  EXPECT_EQ(reqs[1].header("X-Device-Id"), read("device_id.txt"));
  EXPECT_TRUE(queued_types().empty());
}

TEST_F(Flush, TheSessionTokenIsUsedWhenThereIsOne) {
  backend::set_session_token(data_dir(), "session-1");
  queue(event("a"));
  flush(data_dir());
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].header("Authorization"), "Bearer session-1");
}

TEST_F(Flush, StatusDecidesWhetherAnEventStays) {
  struct Case {
    int status;
    bool stays;
  };
  // A 2xx delivers the event, and 400, 404, 410 and 422 reject it for good. The remaining 4xx
  // codes listed here keep it just as the 5xx codes do, so being a 4xx is not enough for a drop.
  const std::vector<Case> cases = {{200, false}, {201, false}, {204, false}, {400, false}, {404, false},
                                   {410, false}, {422, false}, {401, true},  {403, true},  {409, true},
                                   {429, true},  {500, true},  {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A kept probe would carry over into the next case: after 401 the file still holds one, and
    // 403 would then find two. The log lines are cleared for the same reason.
    write_all(data_dir(), {});
    log_lines.clear();
    answer([&](const json&) { return c.status; });
    queue(event("probe"));
    // A rejected event is dealt with just like a delivered one, so the pass returns true for both
    // and false only when the event stays.
    EXPECT_EQ(flush_once(data_dir()), !c.stays);
    EXPECT_EQ(queued_types().size(), c.stays ? 1u : 0u);
    // Only a drop is logged. Delivery and retry later both leave the log empty.
    const bool rejected = c.status >= 400 && !c.stays;
    EXPECT_EQ(log_lines, rejected ? std::vector<std::string>{"event_outbox: dropping permanently rejected event probe"}
                                  : std::vector<std::string>{});
  }
}

TEST_F(Flush, ARetryInTheMiddleKeepsThatEventAndAllBehindItInOrder) {
  answer([](const json& body) { return body["type"] == "e1" ? 503 : 200; });
  queue_numbered(0, 5);
  EXPECT_FALSE(flush_once(data_dir()));
  // The 503 for e1 ends the pass, so e2 to e4 are not even tried; sending them would break the
  // order.
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"e0", "e1"}));
  EXPECT_EQ(queued_types(), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));

  // The next flush starts again from the oldest kept event.
  srv.clear();
  answer([](const json&) { return 200; });
  flush(data_dir());
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"e1", "e2", "e3", "e4"}));
  EXPECT_TRUE(queued_types().empty());
}

TEST_F(Flush, ARejectedEventIsDroppedAndTheNextIsSent) {
  answer([](const json& body) { return body["type"] == "e1" ? 404 : 200; });
  queue_numbered(0, 3);
  // Unlike the 503 in the test above, a 404 does not stop the pass: e1 leaves the file and e2 is
  // still sent.
  EXPECT_TRUE(flush_once(data_dir()));
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(log_lines, std::vector<std::string>{"event_outbox: dropping permanently rejected event e1"});
  EXPECT_TRUE(queued_types().empty());
}

TEST_F(Flush, NoAnswerCountsAsRetryLater) {
  // answer() can only choose a status, so this handler is set directly. The client never sees the
  // 200, because the reply is dropped.
  srv.on("POST", "/events/log", [](const RecordedRequest&) {
    ScriptedResponse dropped = reply(200);
    dropped.drop = true;
    return dropped;
  });
  queue(event("a"));
  EXPECT_FALSE(flush_once(data_dir()));
  EXPECT_EQ(queued_types(), std::vector<std::string>{"a"});
}

TEST_F(Flush, EventsQueuedWhileSendingFollowTheKeptOnes) {
  // The handler can finish only if the outbox accepts new events while a request is in flight.
  answer([&](const json& body) {
    if (body["type"] == "e0") {
      queue(numbered(10));
      queue(numbered(11));
    }
    return body["type"] == "e1" ? 503 : 200;
  });
  queue_numbered(0, 3);
  EXPECT_FALSE(flush_once(data_dir()));
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"e0", "e1"}));
  // Only the delivered e0 is taken out. The pass must edit the file as it now stands, since
  // writing back its own older list would lose e10 and e11.
  EXPECT_EQ(queued_types(), (std::vector<std::string>{"e1", "e2", "e10", "e11"}));
}

TEST_F(Flush, TheCapDropsTheOldestKeptEventsWhenManyArriveDuringAPass) {
  // 400 queued; while the first is sent, 200 more arrive. 400 kept + 200 new keep 500.
  backend::ScopedConsumerLimits patient(slow_handler_limits());
  // Even e0 gets a 503, so no event leaves by delivery and only the cap can shrink the file.
  answer([&](const json& body) {
    if (body["type"] == "e0") queue_numbered(1000, 1200);
    return 503;
  });
  fill_numbered(0, 400);
  EXPECT_FALSE(flush_once(data_dir()));
  auto kept = queued_types();
  // 400 + 200 makes 600, which is 100 over the cap, so e0 to e99 go. Indexes 0 to 299 then hold
  // e100 to e399, and 300 to 499 hold e1000 to e1199.
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), "e100");
  EXPECT_EQ(kept[299], "e399");
  EXPECT_EQ(kept.back(), "e1199");
}

TEST_F(Flush, DeliveredEventsLeaveTheFileEvenAfterTheCapMovedItsFront) {
  // The cap drops e0..e99 while e0 is in flight; e0..e149 are delivered, e150 is not.
  backend::ScopedConsumerLimits patient(slow_handler_limits());
  answer([&](const json& body) {
    const int n = body["data"]["n"].get<int>();
    if (n == 0) queue_numbered(1000, 1200);
    return n == 150 ? 503 : 200;
  });
  fill_numbered(0, 400);
  EXPECT_FALSE(flush_once(data_dir()));
  auto kept = queued_types();
  // The cap leaves 500 events, e100 to e399 and e1000 to e1199. Of the 150 delivered, only e100 to
  // e149 are still in the file, so 50 are removed and 450 stay. Removing 150 from the front by
  // count would also take e150 to e249, which were never sent.
  ASSERT_EQ(kept.size(), 450u);
  EXPECT_EQ(kept.front(), "e150");
  EXPECT_EQ(kept[249], "e399");
  EXPECT_EQ(kept[250], "e1000");
  // The pass sends from the list it took at its start, so e1 to e99 go out although the cap has
  // already dropped them from the file. With e0, e100 to e149 and the failing e150 that makes 151.
  EXPECT_EQ(sent_types().size(), 151u);
}

TEST_F(Flush, WithoutAnyIdentityNothingIsSentAndEverythingStays) {
  fs::create_directory(data_dir() / "device_id.txt");  // no device id can be read or made
  queue_numbered(0, 2);
  // A missing identity is treated as retry later: the pass returns false, and flush() must also
  // return instead of trying forever.
  EXPECT_FALSE(flush_once(data_dir()));
  flush(data_dir());
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(queued_types(), (std::vector<std::string>{"e0", "e1"}));
}

TEST_F(Flush, WhatLeavesIsScrubbedEvenWhenTheFileHeldItInTheClear) {
  // The file is written directly below, past the queueing code, so any redaction seen in the
  // requests was done on the way out.
  ScopedEnv env({{"HOME", std::string("/home/alice")}});
  // As an older build or a parked report may have left it.
  tolk::testing::write_file(
      data_dir() / kOutboxFile,
      R"({"event_type":"action","data":{"command":"cat /home/alice/.netrc","token":"t0k"},"endpoint":"log"})"
      "\n"
      R"({"event_type":"render_error","data":"at /Users/alice/x for a@b.io","endpoint":"track"})"
      "\n");
  flush(data_dir());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The value "t0k" holds neither a path nor an address; it is redacted because of its key.
  EXPECT_EQ(body_of(reqs[0])["data"], (json{{"command", "cat ~/.netrc"}, {"token", "[redacted]"}}));
  // A folder under /Users is shortened although HOME points elsewhere.
  EXPECT_EQ(body_of(reqs[1])["detail"], "at ~/x for [redacted]");
}

TEST_F(Flush, ASecondFlushReturnsAtOnceAndTheFirstServesItsRequest) {
  // One promise tells the test that the first request has reached the server, the other holds back
  // its answer until the second flush has returned.
  std::promise<void> second_returned, first_in_flight;
  auto released = second_returned.get_future().share();
  answer([&](const json& body) {
    if (body["type"] == "first") {
      queue(event("second"));  // after the first pass took its snapshot
      first_in_flight.set_value();
      // The wait is bounded, so a second flush that wrongly blocks makes the test fail instead of
      // hang.
      released.wait_for(5s);
    }
    return 200;
  });
  queue(event("first"));
  std::thread one([&] { flush(data_dir()); });
  ASSERT_EQ(first_in_flight.get_future().wait_for(5s), std::future_status::ready);
  flush(data_dir());  // the first flusher holds the outbox
  // An event stays in the file until its answer has come, so "first" is still listed while its
  // request is open.
  EXPECT_EQ(queued_types(), (std::vector<std::string>{"first", "second"}));
  second_returned.set_value();
  one.join();
  // No flush() call follows, so "second" can only have been sent by the first flusher, which
  // carried on after its own pass.
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(queued_types().empty());
}

TEST_F(Flush, ConcurrentProducersAndFlushesSendEveryEventExactlyOnce) {
  std::atomic<int> in_flight{0}, overlap{0};
  answer([&](const json&) {
    if (++in_flight > 1) ++overlap;
    std::this_thread::sleep_for(1ms);
    --in_flight;
    return 200;
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 6; ++t) {
    producers.emplace_back([this, t] {
      for (int i = 0; i < 8; ++i) {
        // Each producer has its own hundred, such as 300 to 307 for t = 3, so the 6 × 8 = 48 types
        // are distinct and a repeated type means a repeated delivery.
        queue(numbered(t * 100 + i));
        flush(data_dir());
      }
    });
  }
  for (auto& p : producers) p.join();
  flush(data_dir());  // whatever a flusher that stopped early left for the next call

  auto sent = sent_types();
  // A multiset keeps repeats, which a set would hide.
  std::multiset<std::string> counted(sent.begin(), sent.end());
  EXPECT_EQ(sent.size(), 48u);
  for (const auto& type : counted) EXPECT_EQ(counted.count(type), 1u) << type;
  EXPECT_EQ(overlap.load(), 0);  // one request of the outbox in flight at a time
  EXPECT_TRUE(queued_types().empty());
}

TEST(FlushRequests, ADirectoryIsListedOnceAndTakenOnce) {
  // Paths are the same directory when their components are equal.
  const fs::path a = "/tmp/one/data", same = "/tmp/one//data", other = "/tmp/two/data";
  // The list is shared by the whole process, so the test takes back each directory it adds and
  // leaves nothing for other tests.
  request_flush(a);
  request_flush(same);
  request_flush(other);
  EXPECT_TRUE(request_pending(a));
  EXPECT_TRUE(take_request(same));
  // The two spellings made one entry, and taking it under either one uses it up.
  EXPECT_FALSE(take_request(a));
  EXPECT_FALSE(request_pending(a));
  EXPECT_TRUE(take_request(other));
}

}  // namespace
}  // namespace tolk::consumer::event_outbox
