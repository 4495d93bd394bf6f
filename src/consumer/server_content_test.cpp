// Server documents, reports and intents against a scripted backend and public site.
#include <gtest/gtest.h>

#include "consumer/backend_test_fixture.hpp"
#include "consumer/reports.hpp"
#include "consumer/server_documents.hpp"
#include "core/error.hpp"

namespace tolk::consumer {
namespace {

using testing::BackendTest;
using testing::reply;

// Catches std::exception, so errors from the JSON library are reported as well. A call that does
// not throw yields "no error", which then shows up in the failed comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// One table runs the three checks side by side because they differ in small ways: report ids allow
// capitals and any length, surface names allow underscores, and slugs allow neither and restrict
// where hyphens stand.
TEST(ServerContentNames, SurfaceNameReportIdAndFixSlugRules) {
  struct Case {
    std::string text;
    bool surface, report, slug;
  };
  // The runs of "a" sit on the length limits: 64 and 65 for surface names, 96 and 97 for slugs,
  // and all of them pass as report ids.
  const std::vector<Case> cases = {
      {"welcome_2-b", true, true, false},
      {"printer-jam", true, true, true},
      {"a1", true, true, true},
      {std::string(64, 'a'), true, true, true},
      {std::string(65, 'a'), false, true, true},
      {std::string(96, 'a'), false, true, true},
      {std::string(97, 'a'), false, true, false},
      {"", false, false, false},
      {"Welcome", false, true, false},
      {"a.b", false, false, false},
      {"a/b", false, false, false},
      {"../x", false, false, false},
      {"a b", false, false, false},
      {"a?x=1", false, false, false},
      {"-a", true, true, false},
      {"a-", true, true, false},
      {"a--b", true, true, false},
      {"caf\xC3\xA9", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_surface_name(c.text), c.surface);
    EXPECT_EQ(is_valid_report_id(c.text), c.report);
    EXPECT_EQ(is_valid_fix_slug(c.text), c.slug);
  }
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class ServerContentTest : public BackendTest {};

TEST_F(ServerContentTest, SurfaceDocuments) {
  struct Case {
    const char* name;
    tolk::testing::ScriptedResponse answer;
    std::string want;  // the document as compact JSON, "null", or the start of the error
  };
  // Two quotes and kSurfaceCeiling - 2 letters make a JSON string of exactly 1,048,576 bytes. The
  // space added in the last row leaves the JSON valid, so only the size can make that row fail.
  const std::string at_ceiling = "\"" + std::string(kSurfaceCeiling - 2, 'a') + "\"";
  const std::vector<Case> cases = {
      {"a document, the later of two members wins", reply(200, R"({"b":1,"a":[true],"a":{"z":0}})"),
       R"({"a":{"z":0},"b":1})"},
      {"missing", reply(404, "nope"), "null"},
      {"empty body", reply(200, ""), "[json.exception.parse_error"},
      {"unavailable", reply(503, "down"), "surface fetch failed: 503 Service Unavailable"},
      {"exactly the ceiling", reply(200, at_ceiling), at_ceiling},
      {"one byte over", reply(200, at_ceiling + " "), "response declares 1048577 bytes"},
  };
  // The handler holds this variable by reference, so one registration serves the whole table and
  // each row just assigns its answer before the call.
  tolk::testing::ScriptedResponse answer;
  srv.on("GET", "/surface/home_1", [&answer](const tolk::testing::RecordedRequest&) { return answer; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    std::string got;
    try {
      auto doc = fetch_surface_document("home_1", backend::ConsumerAuth::device("dev-1"));
      // An empty optional is printed as "null", which is what the 404 row expects.
      got = doc ? to_compact(*doc) : "null";
    } catch (const std::exception& e) {
      got = e.what();
    }
    // Only as many characters as the row gives are compared, because the parser's message goes on
    // with details the test does not fix.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(srv.requests()[0].header("X-Device-Id"), "dev-1");
  EXPECT_EQ(error_of([] { (void)fetch_surface_document("A", backend::ConsumerAuth::device("d")); }), "invalid surface name");
  // One request for each row and none for the name "A", which shows that the name was refused
  // before anything was sent.
  EXPECT_EQ(srv.requests().size(), cases.size());
}

TEST_F(ServerContentTest, Reports) {
  srv.on("GET", "/reports/r-1", reply(200, R"({"report":{"z":1,"a":{"k":[1,2]}}})"));
  // JSON objects compare by content, so the different member order in the two texts does not
  // matter.
  EXPECT_EQ(fetch_report("r-1", backend::ConsumerAuth::session("s")), json::parse(R"({"a":{"k":[1,2]},"z":1})"));
  EXPECT_EQ(srv.requests()[0].header("Authorization"), "Bearer s");
  // The body is a valid object, so the failure comes from the missing member and not from the
  // parser.
  srv.on("GET", "/reports/empty", reply(200, "{}"));
  EXPECT_EQ(error_of([] { (void)fetch_report("empty", backend::ConsumerAuth::device("d")); }), "missing field `report`");
  srv.on("GET", "/reports/gone", reply(404, "no such report"));
  // The message joins the status text and the server's own body.
  EXPECT_EQ(error_of([] { (void)fetch_report("gone", backend::ConsumerAuth::device("d")); }),
            "get-report failed: 404 Not Found no such report");
  // A path-changing id never reaches the network.
  srv.clear();
  EXPECT_EQ(error_of([] { (void)fetch_report("../admin", backend::ConsumerAuth::device("d")); }), "invalid report id");
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(ServerContentTest, ReportEmail) {
  tolk::testing::ScriptedResponse answer = reply(200, R"({"ok":true})");
  srv.on("POST", "/events/report-email", [&answer](const tolk::testing::RecordedRequest&) { return answer; });
  // The scan lists "b" before "a", but the body checked below has "a" first: members inside the
  // scan are sorted, while "email" still comes before "scan".
  auto r = report_email("me@example.com", json{{"b", 1}, {"a", nullptr}}, backend::ConsumerAuth::device("d"));
  // The answer held only "ok", so the other members show their defaults, with the id as null.
  EXPECT_EQ(to_compact(to_json(r)),
            R"({"ok":true,"link_sent":false,"report_id":null,"queued":false,"created_user":false})");
  auto sent = srv.requests_to("/events/report-email");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"me@example.com","scan":{"a":null,"b":1}})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // An answer without "ok" is refused even though its status is 200 and another flag is set. The
  // null scan here is an accepted value, not a missing argument.
  answer = reply(200, R"({"link_sent":true})");
  EXPECT_EQ(error_of([] { (void)report_email("a@b.c", nullptr, backend::ConsumerAuth::device("d")); }),
            "missing field `ok`");
  answer = reply(429, "slow down");
  EXPECT_EQ(error_of([] { (void)report_email("a@b.c", nullptr, backend::ConsumerAuth::device("d")); }),
            "report-email failed: 429 Too Many Requests slow down");
}

TEST_F(ServerContentTest, FixIntentMessages) {
  struct Case {
    const char* name;
    tolk::testing::ScriptedResponse answer;
    std::optional<std::string> want;
  };
  // The last character takes two bytes, so this text passes a limit of 240 characters but would
  // fail one of 240 bytes. One more letter makes 241 characters and gives no value.
  const std::string s240 = std::string(239, 'a') + "\xC3\xA9";  // 240 characters, 241 bytes
  // The 404 row has a well-formed intent in its body, which must be ignored because the status is
  // checked first. Every failing row expects an empty result, not an exception.
  const std::vector<Case> cases = {
      {"trimmed", reply(200, R"({"intent":"  Fix the printer.  "})"), "Fix the printer."},
      {"only spaces", reply(200, R"({"intent":"   "})"), std::nullopt},
      {"240 characters", reply(200, json{{"intent", s240}}.dump()), s240},
      {"241 characters", reply(200, json{{"intent", s240 + "b"}}.dump()), std::nullopt},
      {"not found", reply(404, R"({"intent":"x"})"), std::nullopt},
      {"no intent", reply(200, R"({"other":"x"})"), std::nullopt},
      {"not JSON", reply(200, "<html>"), std::nullopt},
  };
  tolk::testing::ScriptedResponse answer;
  srv.on("GET", "/fix/printer-jam/intent.json", [&answer](const tolk::testing::RecordedRequest&) { return answer; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    EXPECT_EQ(fix_intent_message("printer-jam", srv.base_url()), c.want);
  }
  // The public site gets no identity.
  EXPECT_FALSE(srv.requests()[0].has_header("X-Device-Id"));
  EXPECT_FALSE(srv.requests()[0].has_header("X-Tolk-Intent-Contract"));
  // Forgets the requests of the table, so the check at the end speaks only for the invalid slug.
  srv.clear();
  // The capitals and the space make this slug invalid, so the answer is empty without any request.
  EXPECT_EQ(fix_intent_message("Printer Jam", srv.base_url()), std::nullopt);
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(ServerContentTest, AcquisitionIntent) {
  tolk::testing::ScriptedResponse answer = reply(200, R"({"intent":"printer-jam"})");
  srv.on("GET", "/events/acquisition-intent", [&answer](const tolk::testing::RecordedRequest&) { return answer; });
  EXPECT_EQ(fetch_acquisition_intent("b 1/+", backend::ConsumerAuth::device("d")), "printer-jam");
  // The space becomes "+", so the real plus has to be sent as "%2B" or the server would read it as
  // a space; the slash becomes "%2F".
  EXPECT_EQ(srv.requests()[0].target, "/events/acquisition-intent?build_id=b+1%2F%2B");
  // A null intent and a missing one both mean that none was recorded, which is not an error.
  for (const char* body : {R"({"intent":null})", "{}"}) {
    SCOPED_TRACE(body);
    answer = reply(200, body);
    EXPECT_EQ(fetch_acquisition_intent("b", backend::ConsumerAuth::device("d")), std::nullopt);
  }
  // A failed status does throw, so a caller can tell a failed lookup from one that found nothing.
  answer = reply(500, "");
  EXPECT_EQ(error_of([] { (void)fetch_acquisition_intent("b", backend::ConsumerAuth::device("d")); }),
            "acquisition intent fetch failed: 500 Internal Server Error");
}

}  // namespace
}  // namespace tolk::consumer
