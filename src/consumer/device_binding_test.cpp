/*
 * Runs the binding code against a local HTTP server and a data directory, and checks both what was
 * sent and what was left on disk. Most tests go through ensure_binding, which hides errors, so
 * enroll_device and attest_device are called directly where the error text matters. The tests
 * count requests to tell apart paths that return the same token: enrolling, attesting or sending
 * nothing. They rely on the attestation budget, which belongs to the process, being unspent when a
 * test that attests begins.
 */
#include "consumer/device_binding.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "consumer/backend_test_fixture.hpp"
#include "machine/machine_context.hpp"

namespace tolk::consumer {
namespace {

namespace fs = std::filesystem;
using testing::app_headers;
using testing::Headers;
using testing::reply;
using testing::url_env;

// The hardware id decides the path: with kProof an unverified token is attested and a pending
// report is sent, with kNoHardware neither happens.
const MachineProof kProof{"HW-UUID", "hardware"};
const MachineProof kNoHardware{std::nullopt, "fallback"};

class Binding : public testing::BackendTest {
 protected:
  // Both counts cover the fixture's own server only; requests to a server made inside a test do
  // not show here.
  std::size_t attests() const { return srv.requests_to("/device/attest").size(); }
  std::size_t enrols() const { return srv.requests_to("/device/enroll").size(); }

  // Hooks that hand out one report and record what was queued.
  void install_report_hooks() {
    // ensure_binding calls the hooks on its caller's thread, so the plain counter and vector need
    // no lock in the tests that use them.
    MachineReportHooks h;
    h.pending_report = [this](const fs::path& dir) -> std::optional<LoggedEvent> {
      EXPECT_EQ(dir, data_dir());
      ++reports_asked;
      return LoggedEvent::now("machine_context", std::nullopt, {{"summary", "Mac"}});
    };
    h.enqueue = [this](const fs::path&, const LoggedEvent& e) { queued.push_back(e.event_type); };
    set_machine_report_hooks(h);
  }
  int reports_asked = 0;
  std::vector<std::string> queued;
};

// The first call returns the token straight from the reply, the second returns what the file
// holds, hence the two spellings. The second call has a hardware id and budget left, so it is the
// verified marker alone that keeps it from attesting.
TEST_F(Binding, EnrolmentRequestAndVerifiedReply) {
  srv.on("POST", "/device/enroll", reply(200, R"({"token":" tok-1 ","hash_verified":true})"));
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), " tok-1 ");  // as the reply held it
  EXPECT_EQ(read(backend::kDeviceTokenFile), "tok-1");                        // trimmed on write
  EXPECT_TRUE(backend::is_binding_verified(data_dir()));

  auto req = srv.requests_to("/device/enroll").at(0);
  EXPECT_EQ(req.body, R"({"hardware_id":"HW-UUID","machine_id_source":"hardware"})");
  EXPECT_EQ(app_headers(req), (Headers{{"User-Agent", backend::user_agent()},
                                       {"Content-Type", "application/json"},
                                       {"X-Device-Id", "dev-1"},
                                       {"X-Tolk-Intent-Contract", "2"},
                                       {"X-Tolk-Test", "1"}}));
  // Bound and verified: nothing more is sent.
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(srv.requests().size(), 1u);
}

// Each row is one reply to the enrolment. Only a JSON true verifies, so the text "true", null and
// a missing key all give a token without the marker. A refused reply must leave neither a token
// nor a marker on disk.
TEST_F(Binding, EnrolmentReplies) {
  // An empty error means that enrolment succeeds; "*" accepts whatever message the error carries.
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> token;
    bool verified;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {200, R"({"token":"t","hash_verified":"true"})", "t", false, ""},
           {200, R"({"token":"t","hash_verified":null})", "t", false, ""},
           {201, R"({"token":"t"})", "t", false, ""},
           {200, R"({"ok": true})", std::nullopt, false, "device enroll: no token in response"},
           {200, R"({"token": 5})", std::nullopt, false, "device enroll: no token in response"},
           {200, R"(["token"])", std::nullopt, false, "device enroll: no token in response"},
           {200, "not json", std::nullopt, false, "*"},
           // A reply that says two things is refused, whichever of them a reader would keep.
           {200, R"({"token":"t","token":"u"})", std::nullopt, false, "duplicate key \"token\""},
           {200, R"({"token":"t"} trailing)", std::nullopt, false, "*"},
           {200, std::string(backend::kBodyCeiling + 1, ' '), std::nullopt, false,
            "response declares 262145 bytes, over the 262144-byte ceiling"},
           {409, R"({"token":"t"})", std::nullopt, false, "device enroll failed: 409 Conflict"},
           {200, R"({"token":"t\r\nX-Other: 1","hash_verified":true})", std::nullopt, false,
            "device enroll: device token refused: it holds a control character (U+000D)"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // A token left by the row before would be returned without any request, and an old marker
    // would spoil the check of verified.
    fs::remove(data_dir() / backend::kDeviceTokenFile);
    fs::remove(data_dir() / backend::kBindingVerifiedFile);
    // A new server for each row answers with that row's reply alone; the environment override
    // points the client to it until the iteration ends.
    tolk::testing::TestHttpServer one;
    one.on("POST", "/device/enroll", reply(c.status, c.body));
    ScopedEnv env(url_env(one.base_url()));
    EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kNoHardware), c.token);
    EXPECT_EQ(exists(backend::kDeviceTokenFile), c.token.has_value());
    EXPECT_EQ(backend::is_binding_verified(data_dir()), c.verified);
    // ensure_binding gives only an empty result on failure, so the same request is made again
    // directly to see the message.
    if (!c.error.empty()) {
      try {
        enroll_device("dev-1", kNoHardware);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        if (c.error != "*") {
          EXPECT_EQ(std::string(e.what()), c.error);
        }
      }
    }
  }
}

TEST_F(Binding, AttestationRequestAndBudgetOfThreePerRun) {
  backend::set_device_token(data_dir(), "tok-1");
  // Lets the one handler change its answer halfway through the test; atomic because the handler
  // may read it on another thread.
  std::atomic<bool> confirm{false};
  srv.on("POST", "/device/attest", [&](const tolk::testing::RecordedRequest&) {
    return reply(200, confirm ? R"({"hash_verified":true})" : R"({"hash_verified":false})");
  });
  // The reply never confirms, so each call would attest again if it could: the first three find 0,
  // 1 and 2 tries spent, the fourth finds 3. All four return the stored token.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(attests(), 3u);  // the fourth call sends nothing
  EXPECT_EQ(enrols(), 0u);
  EXPECT_FALSE(backend::is_binding_verified(data_dir()));

  auto req = srv.requests_to("/device/attest").at(0);
  EXPECT_EQ(req.body, R"({"hardware_id":"HW-UUID","machine_id_source":"hardware"})");
  EXPECT_EQ(app_headers(req), (Headers{{"User-Agent", backend::user_agent()},
                                       {"Content-Type", "application/json"},
                                       {"X-Device-Token", "tok-1"},
                                       {"X-Device-Id", "dev-1"},
                                       {"X-Tolk-Intent-Contract", "2"},
                                       {"X-Tolk-Test", "1"}}));

  // A restart gives a new budget; a confirmation writes the marker and ends attesting.
  reset_attest_budget();
  confirm = true;
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(attests(), 4u);
  EXPECT_TRUE(backend::is_binding_verified(data_dir()));
  // Only one try of the new budget is spent by now, so the unchanged count shows that the marker,
  // not the budget, ends the attesting.
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(attests(), 4u);
}

// A 500 makes attest_device throw, and ensure_binding swallows it: the token stays, but the try is
// spent as if the backend had answered.
TEST_F(Binding, FailedAttestationKeepsTheTokenAndSpendsTheBudget) {
  backend::set_device_token(data_dir(), "tok-1");
  srv.on("POST", "/device/attest", reply(500, "oops"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(read(backend::kDeviceTokenFile), "tok-1");
  EXPECT_FALSE(backend::is_binding_verified(data_dir()));
  // The server would now confirm, yet the budget is gone, so it is not asked and the count stays
  // at 3.
  srv.on("POST", "/device/attest", reply(200, R"({"hash_verified":true})"));
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(attests(), 3u);
  try {
    // A direct call goes past the budget, which is counted in ensure_binding, and lets the error
    // through.
    tolk::testing::TestHttpServer failing;
    failing.on("POST", "/device/attest", reply(503));
    ScopedEnv env(url_env(failing.base_url()));
    attest_device("dev-1", "tok-1", kProof);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "device attest failed: 503 Service Unavailable");
  }
}

// The enrolment reply verifies nothing, so the second call finds a stored, unverified token. It
// still sends no attestation, because without a hardware id there is nothing to confirm.
TEST_F(Binding, WithoutHardwareIdNoReportAndNoAttestation) {
  install_report_hooks();
  srv.on("POST", "/device/enroll", reply(200, R"({"token":"tok-1"})"));
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kNoHardware), "tok-1");
  EXPECT_EQ(reports_asked, 0);
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kNoHardware), "tok-1");
  EXPECT_EQ(attests(), 0u);
  EXPECT_EQ(srv.requests_to("/device/enroll").at(0).body, R"({"hardware_id":null,"machine_id_source":"fallback"})");
}

// Checks the order on the wire, report first and enrolment second, and that the enrolment goes
// ahead whatever became of the report. A 204 counts as delivered; after 503 and 400 alike the
// event must be in the queue.
TEST_F(Binding, PendingReportGoesOutBeforeEnrolmentOrIntoTheQueue) {
  install_report_hooks();
  struct Case {
    int status;
    bool queued;
  };
  for (const auto& c : std::vector<Case>{{204, false}, {503, true}, {400, true}}) {
    SCOPED_TRACE(c.status);
    // With a token on disk ensure_binding would return before it reaches the report, so each row
    // starts without one.
    fs::remove(data_dir() / backend::kDeviceTokenFile);
    queued.clear();
    tolk::testing::TestHttpServer one;
    one.on("POST", "/events/log", reply(c.status));
    one.on("POST", "/device/enroll", reply(200, R"({"token":"tok-1"})"));
    ScopedEnv env(url_env(one.base_url()));
    EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
    auto reqs = one.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/events/log");
    EXPECT_EQ(reqs[1].path, "/device/enroll");
    // The report goes out before there is a device token, under the device id alone. Its age_ms is
    // null because it is sent without an age.
    EXPECT_EQ(reqs[0].header("X-Device-Id"), "dev-1");
    EXPECT_FALSE(reqs[0].has_header("Authorization"));
    EXPECT_EQ(reqs[0].body, R"({"age_ms":null,"conversation_id":null,"data":{"summary":"Mac"},"type":"machine_context"})");
    EXPECT_EQ(queued, c.queued ? std::vector<std::string>{"machine_context"} : std::vector<std::string>{});
  }
  // A report source that fails counts as no report.
  MachineReportHooks failing;
  // The exception must not reach the caller or stop the enrolment. The rows above used their own
  // servers, so srv has seen no event unless this last call sent one.
  failing.pending_report = [](const fs::path&) -> std::optional<LoggedEvent> { throw std::runtime_error("boom"); };
  set_machine_report_hooks(failing);
  fs::remove(data_dir() / backend::kDeviceTokenFile);
  srv.on("POST", "/device/enroll", reply(200, R"({"token":"tok-2"})"));
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-2");
  EXPECT_EQ(srv.requests_to("/events/log").size(), 0u);
}

// A directory stands where the token file belongs, so the store fails and the next call finds no
// token. Each call therefore enrols and returns the token from its own reply, which makes two
// enrolments.
TEST_F(Binding, UnstoredTokenStillServesThisCall) {
  fs::create_directory(data_dir() / backend::kDeviceTokenFile);  // cannot be read or written
  srv.on("POST", "/device/enroll", reply(200, R"({"token":"tok-1"})"));
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(ensure_binding(data_dir(), "dev-1", kProof), "tok-1");
  EXPECT_EQ(enrols(), 2u);
}

// The thread that gets the binding lock first enrols and stores the token; the other three wait,
// then read it from the file. kNoHardware keeps those three from attesting the unverified token.
TEST_F(Binding, ConcurrentBindingsEnrolOnce) {
  srv.on("POST", "/device/enroll", reply(200, R"({"token":"tok-1"})"));
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<std::optional<std::string>> got(4);
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] { got[i] = ensure_binding(data_dir(), "dev-1", kNoHardware); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "tok-1");
  EXPECT_EQ(enrols(), 1u);
}

TEST_F(Binding, SignedInBindingUsesTheCachedProofAndNeverAttests) {
  srv.on("POST", "/device/enroll", reply(200, R"({"token":"tok-1"})"));
  // Not signed in: nothing.
  machine_headers::ensure_signed_in_binding(data_dir());
  EXPECT_TRUE(srv.requests().empty());
  // The session is checked before a device id is made, so a signed-out call leaves no id file
  // behind.
  EXPECT_FALSE(exists(backend::kDeviceIdFile));

  backend::set_session_token(data_dir(), "sess");
  machine_headers::ensure_signed_in_binding(data_dir());  // no cache: both absent
  // An assertion rather than an expectation, since the next lines read the first request.
  ASSERT_EQ(enrols(), 1u);
  EXPECT_EQ(srv.requests_to("/device/enroll").at(0).body, R"({"hardware_id":null,"machine_id_source":null})");
  EXPECT_EQ(srv.requests_to("/device/enroll").at(0).header("X-Device-Id"), *backend::get_device_id(data_dir()));

  // Already bound: nothing, not even an attestation.
  machine_headers::ensure_signed_in_binding(data_dir());
  EXPECT_EQ(srv.requests().size(), 1u);

  // The session and the device id stay, so dropping the token alone makes the next call bind
  // again, this time with the proof from the saved context.
  fs::remove(data_dir() / backend::kDeviceTokenFile);
  machine::MachineContext ctx;
  ctx.platform = "macos";
  ctx.arch = "x86_64";
  ctx.hardware_id = "HW-9";
  ctx.machine_id_source = "hardware";
  ctx.gathered_at = "2024-05-01T10:00:00+00:00";
  machine::MachineContext::save(ctx, data_dir());
  machine_headers::ensure_signed_in_binding(data_dir());
  EXPECT_EQ(srv.requests_to("/device/enroll").at(1).body, R"({"hardware_id":"HW-9","machine_id_source":"hardware"})");
}

}  // namespace
}  // namespace tolk::consumer
