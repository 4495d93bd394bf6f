// Getting the policy from the backend: the request, every kind of answer, the check that
// guards the cache, and the bounded refresh of an agent turn.
#include "policy/fetch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "backend/credentials.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "policy/accessors.hpp"
#include "policy/policy_test_support.hpp"
#include "tests/support/errors.hpp"

namespace tolk::policy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using backend::ConsumerAuth;
using consumer::testing::app_headers;
using consumer::testing::Headers;
using consumer::testing::reply;
using testing::artifact_body;
using testing::cache_artifact;
using testing::test_caps;
using tolk::testing::error_of;

TEST(ManifestCsvTest, SortedWithoutRepeats) {
  EXPECT_EQ(manifest_csv({"ui_done_cta", "shell_run", "mac_ping", "shell_run"}), "mac_ping,shell_run,ui_done_cta");
  // By byte value "B" (0x42) comes before "a" (0x61), and "a" comes before "a_b" because a prefix
  // sorts first. A sort that ignores case or follows the locale would fail here.
  EXPECT_EQ(manifest_csv({"b", "B", "a_b", "a"}), "B,a,a_b,b");  // byte order
  EXPECT_EQ(manifest_csv({}), "");
}

TEST(SemverGteTest, ThreeNumbersOfLeadingDigits) {
  struct Case {
    const char* a;
    const char* b;
    bool gte;
  };
  // "1.56.0-beta.2" splits into "1", "56", "0-beta" and "2": the third part reads as 0 and the
  // fourth is ignored, so it equals 1.56.0. "v2.0.0" has no leading digit in its first part, reads
  // as 0.0.0 and loses to 1.0.0. The last row sits at the 64-bit maximum, which must still be read
  // exactly.
  const Case cases[] = {
      {"1.55.0", "1.55.0", true},       {"1.55.0", "1.55", true},         {"1.55", "1.55.0", true},
      {"1.55.0", "1.54.99", true},      {"1.55.0", "1.56", false},        {"1.55.0", "2", false},
      {"1.56.0-beta.2", "1.56.0", true}, {"2.x", "2.0.0", true},          {"2.x", "2.0.1", false},
      {"v2.0.0", "1.0.0", false},       {"1.55.0.9", "1.55.0.10", true},  {"", "0.0.0", true},
      {"1.55.0", "1.55.0.1", true},     {"99999999999999999999.0.0", "1", false},  // too large: 0
      {"18446744073709551615", "18446744073709551614", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " >= " + c.b);
    EXPECT_EQ(semver_gte(c.a, c.b), c.gte);
  }
}

TEST(ValidateTest, VersionThenRequiredThenDeferredTools) {
  struct Case {
    const char* name;
    json changes;
    std::optional<std::string> reason;
  };
  // Names are compared exactly, so "Shell_run" is missing although "shell_run" exists. The reason
  // keeps the artifact's own order and repeats, unlike the sorted manifest. The row that breaks
  // two rules at once pins down which check speaks first.
  const std::vector<Case> cases = {
      {"fits", json::object(), std::nullopt},
      {"no minimum", {{"min_app_version", nullptr}}, std::nullopt},
      {"older minimum", {{"min_app_version", "1.54.99"}}, std::nullopt},
      {"newer minor", {{"min_app_version", "1.56"}}, "min_app_version 1.56 > current 1.55.0"},
      {"newer major", {{"min_app_version", "2"}}, "min_app_version 2 > current 1.55.0"},
      {"missing required, listed in order with repeats",
       {{"requires_tools", {"shell_run", "mac_uninstall_app", "Shell_run", "mac_uninstall_app"}}},
       "missing required tools: mac_uninstall_app, Shell_run, mac_uninstall_app"},
      {"missing deferred", {{"deferred_tools", {"wifi_scan", "browser_extensions"}}},
       "missing deferred tools: browser_extensions"},
      {"version comes first", {{"min_app_version", "9"}, {"requires_tools", {"nope"}}},
       "min_app_version 9 > current 1.55.0"},
      {"flags and translations are never looked at", {{"flags", {{"anything", true}}}, {"i18n", 42}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through the real parser, so the odd values for flags and i18n must be
    // accepted there as well as by validate.
    EXPECT_EQ(validate(parse_artifact(artifact_body(c.changes)), test_caps()), c.reason);
  }
}

TEST(FetchOutcomeTest, TextForms) {
  EXPECT_EQ(to_string(FetchOutcome::updated()), "Updated");
  EXPECT_EQ(to_string(FetchOutcome::not_modified()), "NotModified");
  // The quotes inside the reason come out escaped, so the end of the reason stays clear in the
  // printed text.
  EXPECT_EQ(to_string(FetchOutcome::rejected("missing required tools: \"x\"")),
            "Rejected(\"missing required tools: \\\"x\\\"\")");
}

// Puts the program clock under the tests' control, so time stamps are exact and deadlines pass
// only when a test advances the clock. Delays of the scripted server still run in real time.
class PolicyFetchTest : public testing::PolicyBackendTest {
 protected:
  PolicyFetchTest() : clock_scope_(clock_) {}

  // Goes through the serialized entry point, so a test that holds the fetch lock itself must not
  // call this: it would wait without end.
  FetchOutcome fetch(const ConsumerAuth& auth = ConsumerAuth::device("dev-1")) {
    return fetch_and_cache_serialized(data_dir(), test_caps(), auth);
  }
  std::string policy_file() const { return read(kPolicyFile); }
  // From now on every policy request gets this answer.
  void answer(tolk::testing::ScriptedResponse r) {
    // The handler keeps its own copy of the response, since the parameter is gone by the time a
    // request arrives.
    srv.on("GET", "/policy", [r](const tolk::testing::RecordedRequest&) { return r; });
  }

  // Must stay declared above clock_scope_: members are built in this order and destroyed in
  // reverse, so the clock exists for as long as it is installed.
  ManualClock clock_;

 private:
  ScopedClock clock_scope_;
};

TEST_F(PolicyFetchTest, A200IsCheckedSavedWithItsEtagAndSentTheWayThePolicyAsks) {
  answer(reply(200, artifact_body(), {{"ETag", "\"v12\""}}));
  // The two extra slashes must not reach the request: the target checked below starts with a
  // single "/policy".
  ScopedEnv slashes({{"TOLK_CONSUMER_URL", srv.base_url() + "//"}});

  EXPECT_EQ(fetch(), FetchOutcome::updated());

  auto req = srv.requests_to("/policy").at(0);
  // The test capabilities in sorted order; the query and the header must carry the same text.
  const std::string caps = "mac_ping,shell_run,ui_done,ui_done_cta,wifi_scan";
  EXPECT_EQ(req.target, "/policy?caps=" + caps);
  // Its own client and headers: no intent contract and no test marker, although this is a
  // test build, and no If-None-Match without a cache.
  EXPECT_EQ(app_headers(req), (Headers{{"User-Agent", "tolk-desktop/1.55.0 (macos)"},
                                       {"X-Tolk-Caps", caps},
                                       {"X-Device-Id", "dev-1"}}));
  auto cached = load_cached(data_dir());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->etag, "\"v12\"");
  // The stamp is the manual clock's time, which nothing has advanced here, so it can be compared
  // exactly.
  EXPECT_EQ(cached->fetched_at, "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(cached->artifact, parse_artifact(artifact_body()));
}

TEST_F(PolicyFetchTest, ASessionSendsItsBearerAndTheMachineHeadersAndTheCachedEtag) {
  backend::machine_headers::init(data_dir());
  // The session credential below brings only "sess-1", so the device id and token among the
  // expected headers have to come from what is stored here.
  tolk::testing::write_file(data_dir() / backend::kDeviceIdFile, "dev-9");
  backend::set_device_token(data_dir(), "tok-9");
  // A weak tag: its W/ prefix and quotes must be sent back unchanged.
  cache_artifact(data_dir(), artifact_body(), "W/\"v11\"");
  answer(reply(304));

  EXPECT_EQ(fetch(ConsumerAuth::session("sess-1")), FetchOutcome::not_modified());
  auto req = srv.requests_to("/policy").at(0);
  Headers expected{{"User-Agent", "tolk-desktop/1.55.0 (macos)"},
                   {"X-Tolk-Caps", "mac_ping,shell_run,ui_done,ui_done_cta,wifi_scan"},
                   {"Authorization", "Bearer sess-1"},
                   {"X-Device-Id", "dev-9"},
                   {"X-Device-Token", "tok-9"},
                   {"If-None-Match", "W/\"v11\""}};
  EXPECT_EQ(app_headers(req), expected);
}

TEST_F(PolicyFetchTest, A304LeavesTheFileByteForByteEvenWhenItNoLongerFits) {
  // The cached artifact needs a tool this build lacks: it still lends its etag.
  cache_artifact(data_dir(), artifact_body({{"requires_tools", {"gone_tool"}}}), "\"v11\"");
  const std::string before = policy_file();
  answer(reply(304));
  // If a 304 rewrote the file with a new fetch time, the hour would show up in the byte comparison
  // below.
  clock_.advance(1h);

  EXPECT_EQ(fetch(), FetchOutcome::not_modified());
  EXPECT_EQ(srv.requests_to("/policy").at(0).header("If-None-Match"), "\"v11\"");
  EXPECT_EQ(policy_file(), before);
  // NotModified says only that the server has nothing newer; the kept artifact can still be unfit
  // for this application.
  EXPECT_FALSE(cached_is_valid(data_dir(), test_caps()));
}

TEST_F(PolicyFetchTest, FailuresAreErrorsAndLeaveTheCacheAlone) {
  struct Case {
    const char* name;
    tolk::testing::ScriptedResponse answer;
    std::string error_prefix;
  };
  auto dropped = reply(200);
  dropped.drop = true;
  // The status line arrives intact as a 200 and only the body breaks off, which is why this case
  // expects the parse prefix while the dropped connection expects the fetch prefix.
  auto cut = reply(200, artifact_body());
  cut.truncate_after = 10;
  const std::vector<Case> cases = {
      {"server error", reply(503, "busy"), "policy fetch status 503 Service Unavailable"},
      {"not found", reply(404), "policy fetch status 404 Not Found"},
      {"no answer", dropped, "policy fetch: "},
      {"body cut short", cut, "policy parse: "},
      {"not JSON", reply(200, "<html>"), "policy parse: "},
      {"no version", reply(200, R"({"static_prompt":"x"})"), "policy parse: missing field \"version\""},
      {"a defined key twice", reply(200, R"({"version":"1","version":"2"})"), "policy parse: duplicate key"},
      {"trailing text", reply(200, artifact_body() + " []"), "policy parse: "},
  };
  // Written once, before the loop: every case is compared with the same bytes, so damage done by
  // one case cannot become the next one's starting point.
  cache_artifact(data_dir(), artifact_body({{"version", "old"}}), "\"old\"");
  const std::string before = policy_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    const std::string error = error_of([&] { (void)fetch(); });
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
    // some messages comes from lower layers and is not pinned down.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_EQ(policy_file(), before);
  }
}

TEST_F(PolicyFetchTest, ABodyOverTheCeilingIsRefusedBeforeItIsRead) {
  PolicyLimits l = testing::short_policy_limits();
  const std::string body = artifact_body();
  // The ceiling is set to the exact size of a good body, so the two answers below fall one byte
  // over it and right on it.
  l.body_ceiling = body.size();
  ScopedPolicyLimits small(l);

  // A trailing space leaves the JSON valid, so size is the only ground for refusing this body.
  answer(reply(200, body + " "));
  // The message quotes the declared length, which shows that the refusal rests on the header and
  // not on counting received bytes.
  EXPECT_EQ(error_of([&] { (void)fetch(); }),
            "policy parse: response declares " + std::to_string(body.size() + 1) + " bytes, over the " +
                std::to_string(body.size()) + "-byte ceiling");
  EXPECT_FALSE(fs::exists(data_dir() / kPolicyFile));

  answer(reply(200, body));  // exactly the ceiling
  EXPECT_EQ(fetch(), FetchOutcome::updated());
}

TEST_F(PolicyFetchTest, ARejectedArtifactKeepsThePreviousPolicyInForce) {
  cache_artifact(data_dir(), artifact_body({{"version", "11"}}), "\"v11\"");
  const std::string before = policy_file();
  // shell_run is among the test capabilities, so the reason must name only the other tool. The new
  // ETag must not be saved either, or later requests would get a 304 for an artifact that was
  // never kept.
  answer(reply(200, artifact_body({{"requires_tools", {"shell_run", "mac_uninstall_app"}}}),
                                 {{"ETag", "\"v12\""}}));

  EXPECT_EQ(fetch(), FetchOutcome::rejected("missing required tools: mac_uninstall_app"));
  EXPECT_EQ(policy_file(), before);
  EXPECT_EQ(static_prompt(data_dir(), test_caps()), "You are Tolk.");
}

TEST_F(PolicyFetchTest, AnEtagWithBytesOutsideVisibleAsciiIsNotKept) {
  // The two bytes after "caf" lie above 0x7e. The policy is still saved; only its tag is dropped.
  answer(reply(200, artifact_body(), {{"ETag", "\"caf\xC3\xA9\""}}));
  EXPECT_EQ(fetch(), FetchOutcome::updated());
  EXPECT_FALSE(load_cached(data_dir())->etag);

  answer(reply(200, artifact_body(), {{"ETag", "\"a b\tc\""}}));
  EXPECT_EQ(fetch(), FetchOutcome::updated());
  EXPECT_EQ(load_cached(data_dir())->etag, "\"a b\tc\"");
}

TEST_F(PolicyFetchTest, ABlankPromptNeverReplacesACachedOne) {
  // The prompt consists of whitespace alone, so it is blank after trimming without being an empty
  // string. The null learn prompt lets the cached one be carried over too.
  const std::string blank = artifact_body({{"version", "13"}, {"static_prompt", " \n\t "}, {"learn_prompt", nullptr}});
  answer(reply(200, blank));

  // Without a cache it is saved as it came.
  EXPECT_EQ(fetch(), FetchOutcome::updated());
  EXPECT_EQ(load_cached(data_dir())->artifact.static_prompt, " \n\t ");

  // Over a real prompt it keeps that prompt, and the learn prompt since it brings none.
  cache_artifact(data_dir(), artifact_body({{"static_prompt", "Old prompt."}, {"learn_prompt", "Old learn."}}));
  EXPECT_EQ(fetch(), FetchOutcome::updated());
  auto a = load_cached(data_dir())->artifact;
  // The new version next to the old prompts shows that the answer was saved and only the two texts
  // were borrowed.
  EXPECT_EQ(a.version, "13");
  EXPECT_EQ(a.static_prompt, "Old prompt.");
  EXPECT_EQ(a.learn_prompt, "Old learn.");
}

// ---- the agent turn's bounded refresh ----

TEST_F(PolicyFetchTest, AValidCacheIsNotFetchedAgain) {
  cache_artifact(data_dir(), artifact_body());
  EXPECT_EQ(ensure_fresh(data_dir(), test_caps(), ConsumerAuth::device("dev-1")), std::nullopt);
  ensure_fresh(data_dir(), test_caps());
  // Covers both overloads: neither may contact the server while the cache is valid.
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(PolicyFetchTest, AnInvalidCacheIsFetchedWithTheStoredCredentialOrANewDeviceId) {
  // The file exists and parses but needs an unknown tool, so it counts as invalid just as a
  // missing one would.
  cache_artifact(data_dir(), artifact_body({{"requires_tools", {"gone_tool"}}}));
  answer(reply(200, artifact_body()));
  std::vector<std::string> lines;
  {
    ScopedLogSink sink([&](const std::string& l) { lines.push_back(l); });
    ensure_fresh(data_dir(), test_caps());
  }
  // No credential was stored before, so this id was created by the refresh itself; the request
  // must carry the same id that was saved.
  auto id = backend::get_device_id(data_dir());
  ASSERT_TRUE(id);
  EXPECT_EQ(srv.requests_to("/policy").at(0).header("X-Device-Id"), *id);
  EXPECT_TRUE(cached_is_valid(data_dir(), test_caps()));
  EXPECT_TRUE(lines.empty());  // a turn's refresh prints nothing

  backend::set_session_token(data_dir(), "sess-2");
  // The first refresh left a valid policy, so without this removal the next call would return
  // early and the session token would go unused.
  fs::remove(data_dir() / kPolicyFile);
  ensure_fresh(data_dir(), test_caps());
  EXPECT_EQ(srv.requests_to("/policy").at(1).header("Authorization"), "Bearer sess-2");
}

TEST_F(PolicyFetchTest, TheTurnStopsWaitingForTheLockAfterSeventeenSeconds) {
  fetch_lock().lock();  // a fetch in progress that never ends
  // Runs on another thread because the call blocks until this one moves the clock.
  auto done = std::async(std::launch::async, [&] {
    return ensure_fresh(data_dir(), test_caps(), ConsumerAuth::device("dev-1"));  // the default bound
  });
  // A counted waiter has already worked out its deadline. Advancing the clock before that would
  // push the deadline out as well and the turn would not give up in time. The loop itself ends
  // after 5000 tries.
  for (int i = 0; i < 5000 && fetch_lock().waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock_.advance(16'999ms);
  // The clock stands 1 ms short of the deadline. In 100 ms of real time the waiter looks at it
  // several times and must keep waiting.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  clock_.advance(1ms);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), "policy fetch: gave up after 17000 ms");
  // The lock is shared by the whole process, so leaving it held would block the tests that run
  // after this one.
  fetch_lock().unlock();
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(PolicyFetchTest, ATurnThatWaitedForAFetchDoesNotFetchAgain) {
  auto slow = reply(200, artifact_body());
  slow.delay = 300ms;
  answer(slow);
  auto poll = std::async(std::launch::async, [&] { return fetch(); });
  // Once the server has seen the request, the poll is known to hold the lock, so the turn below
  // has to queue behind it.
  ASSERT_TRUE(srv.wait_for_requests(1));

  EXPECT_EQ(ensure_fresh(data_dir(), test_caps(), ConsumerAuth::device("dev-1")), std::nullopt);
  EXPECT_EQ(poll.get(), FetchOutcome::updated());
  // The second look at the cache, made after taking the lock, is what keeps this at one request.
  EXPECT_EQ(srv.requests().size(), 1u);
}

// Does not use the fixture: the manual clock would stand still, while this deadline has to pass by
// itself during the request.
TEST(PolicyFetchDeadlineTest, ARequestInFlightIsAbandonedAtTheDeadlineAndTheLockFreed) {
  tolk::testing::TempDir dir;
  tolk::testing::TestHttpServer srv;
  ScopedEnv env({{"TOLK_CONSUMER_URL", srv.base_url()}});
  auto slow = reply(200, artifact_body());
  slow.delay = 800ms;
  srv.on("GET", "/policy", slow);

  const auto started = std::chrono::steady_clock::now();
  auto error = ensure_fresh(dir.path(), test_caps(), ConsumerAuth::device("dev-1"), 150ms);
  // 700 ms is well above the 150 ms bound but below the server's 800 ms delay, so passing means
  // that the call did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("policy fetch: ", 0), 0u) << *error;
  EXPECT_FALSE(fs::exists(dir.path() / kPolicyFile));
  // With the deadline set to now this never waits: a free lock is taken, a held one gives false at
  // once. It succeeds only if the failed fetch released the lock.
  ASSERT_TRUE(fetch_lock().try_lock_until(clock().mono()));
  fetch_lock().unlock();
}

}  // namespace
}  // namespace tolk::policy
