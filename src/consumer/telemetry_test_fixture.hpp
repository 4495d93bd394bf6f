#pragma once
// Test fixture for the telemetry code: the backend fixture (own HOME and data directory, a
// scripted backend on 127.0.0.1), and small helpers to build events and look into the
// outbox file and the requests the backend received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consumer/backend_test_fixture.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/logged_event.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace tolk::consumer::testing {

class TelemetryTest : public BackendTest {
 protected:
  // A log event with a payload that names it, stamped at a fixed time.
  static LoggedEvent event(const std::string& type, json data = json::object(), std::int64_t at_ms = 1'000) {
    return LoggedEvent{type, std::nullopt, std::move(data), Endpoint::Log, at_ms};
  }
  static LoggedEvent numbered(int n) { return event("e" + std::to_string(n), json{{"n", n}}); }

  void queue(const LoggedEvent& e) { ASSERT_TRUE(event_outbox::enqueue(data_dir(), e)); }
  void queue_numbered(int from, int to) {
    for (int n = from; n < to; ++n) queue(numbered(n));
  }
  // The same queue written in one go, for tests that need many events already waiting.
  void fill_numbered(int from, int to) {
    std::vector<LoggedEvent> events;
    for (int n = from; n < to; ++n) events.push_back(numbered(n));
    ASSERT_TRUE(event_outbox::write_all(data_dir(), events));
  }

  // The outbox file's lines as they stand, without their line ends.
  std::vector<std::string> outbox_lines() const {
    std::vector<std::string> out;
    const std::string text = read(event_outbox::kOutboxFile);
    for (auto l : split(text, '\n'))
      if (!l.empty()) out.emplace_back(l);
    return out;
  }
  std::vector<std::string> queued_types() const {
    std::vector<std::string> out;
    for (const auto& e : event_outbox::read_all(data_dir())) out.push_back(e.event_type);
    return out;
  }

  static json body_of(const tolk::testing::RecordedRequest& r) { return json::parse(r.body); }
  // The "type" of every event request the backend received, in order.
  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& r : srv.requests())
      if (r.path == "/events/log" || r.path == "/events/track") out.push_back(body_of(r)["type"].get<std::string>());
    return out;
  }
};

}  // namespace tolk::consumer::testing
