// The content commands as the frontend calls them, against a scripted backend.
#include "commands/server_content.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "consumer/backend_test_fixture.hpp"
#include "backend/credentials.hpp"
#include "consumer/knowledge_restore.hpp"
#include "consumer/sign_in.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_index.hpp"
#include "tests/support/http_server.hpp"

namespace tolk::commands {
namespace {

namespace fs = std::filesystem;
namespace restore = ::tolk::consumer::knowledge_restore;
using tolk::consumer::testing::reply;

// Runs each command against the scripted server srv. Both the consumer and the site address point
// at it, so any request a command sends can be counted in srv.requests().
class ContentCommands : public testing::CommandTest {
 protected:
  ContentCommands()
      : env_({{"TOLK_CONSUMER_URL", srv.base_url()}, {"TOLK_SITE_URL", srv.base_url()}, {"TOLK_API_URL", std::nullopt}}),
        limits_(tolk::consumer::testing::short_limits()) {
    state_->knowledge_dir = knowledge::init_knowledge_dir(data_dir());
    ::tolk::backend::machine_headers::reset();
  }
  // Writes a device id and stores a device token for it. A test that does not call this runs its
  // commands without either.
  void bound_device() {
    tolk::testing::write_file(data_dir() / "device_id.txt", "dev-1");
    ::tolk::backend::set_device_token(data_dir(), "tok-1");
  }
  // Counts exact "emit <event>" entries among all calls recorded so far, so the number only grows
  // within one test.
  std::size_t emitted(const std::string& event) {
    auto calls = app_->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "emit " + event));
  }

  // Must stay declared before env_: members are initialised in declaration order, and env_ reads
  // srv.base_url().
  tolk::testing::TestHttpServer srv;

 private:
  ScopedEnv env_;
  ::tolk::backend::ScopedConsumerLimits limits_;
};

// The id becomes part of the request path, so blanks inside it and path steps such as "../" are
// refused, while blanks around it are only trimmed.
TEST_F(ContentCommands, ReportIdIsTrimmedAndHeldToItsRuleBeforeAnyRequest) {
  EXPECT_EQ(err("consumer_get_report", {{"id", "   "}}), "report id required");
  EXPECT_EQ(err("consumer_get_report", {{"id", "../../auth/sign-out"}}), "invalid report id");
  EXPECT_EQ(err("consumer_get_report", {{"id", "r 1"}}), "invalid report id");
  // Still empty after three refusals, so the rule is applied before anything is sent.
  EXPECT_TRUE(srv.requests().empty());
  srv.on("GET", "/reports/r-1", reply(200, R"({"report":{"score":90}})"));
  // Only the inner "report" value is returned, not the object around it.
  EXPECT_EQ(ok("consumer_get_report", {{"id", " r-1 "}}), ojson::parse(R"({"score":90})"));
}

TEST_F(ContentCommands, AReportEmailThatSendsASignInLinkLetsThatLinkSignIn) {
  EXPECT_EQ(err("consumer_report_email", {{"email", " "}, {"scan", nullptr}}), "email required");
  // The route captures this by reference, so assigning a new value below changes what the same
  // route answers next.
  tolk::testing::ScriptedResponse answer = reply(200, R"({"ok":true,"queued":true})");
  srv.on("POST", "/events/report-email", [&answer](const tolk::testing::RecordedRequest&) { return answer; });

  auto r = ok("consumer_report_email", {{"email", " me@example.com "}, {"scan", {{"score", 90}}}});
  // The backend sent only ok and queued; the other fields are filled in as false or null, so the
  // frontend gets the same five each time.
  EXPECT_EQ(to_compact(r), R"({"ok":true,"link_sent":false,"report_id":null,"queued":true,"created_user":false})");
  EXPECT_EQ(json::parse(srv.requests()[0].body)["email"], "me@example.com");
  // No link was sent, so no sign-in may be waiting for one.
  EXPECT_FALSE(::tolk::consumer::sign_in_request_pending(data_dir()));

  answer = reply(200, R"({"ok":true,"link_sent":true,"report_id":"r-9","created_user":true})");
  r = ok("consumer_report_email", {{"email", "me@example.com"}, {"scan", nullptr}});
  EXPECT_EQ(r["link_sent"], true);
  // Only link_sent true leaves a pending request, and that is what lets the completion below store
  // its token.
  EXPECT_TRUE(::tolk::consumer::sign_in_request_pending(data_dir()));
  EXPECT_TRUE(ok("consumer_complete_sign_in", {{"token", "sess-from-link"}}).is_null());
  EXPECT_EQ(::tolk::backend::get_session_token(data_dir()), "sess-from-link");
}

TEST_F(ContentCommands, SurfaceDocument) {
  EXPECT_EQ(err("consumer_surface_document", {{"name", "Home"}}), "invalid surface name");
  EXPECT_EQ(err("consumer_surface_document", {{"name", "a/../b"}}), "invalid surface name");
  EXPECT_TRUE(srv.requests().empty());
  srv.on("GET", "/surface/home", reply(200, R"({"title":"Hi"})"));
  EXPECT_EQ(ok("consumer_surface_document", {{"name", "home"}}), ojson::parse(R"({"title":"Hi"})"));
  // No route is scripted for this name; a document that does not exist is null, not an error.
  EXPECT_TRUE(ok("consumer_surface_document", {{"name", "other"}}).is_null());  // 404
}

TEST_F(ContentCommands, FixIntentMessage) {
  srv.on("GET", "/fix/printer-jam/intent.json", reply(200, R"({"intent":" Fix it. "})"));
  EXPECT_EQ(ok("fix_intent_message", {{"slug", "printer-jam"}}), "Fix it.");
  // Unlike a bad report id, a bad slug gives null. The request count of one below shows that
  // nothing was sent for it.
  EXPECT_TRUE(ok("fix_intent_message", {{"slug", "../x"}}).is_null());
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(ContentCommands, RestoreNowReportsAFailureAndAlwaysTellsTheFrontend) {
  bound_device();
  tolk::testing::ScriptedResponse answer = reply(503, "");
  srv.on("GET", "/knowledge/restore", [&answer](const tolk::testing::RecordedRequest&) { return answer; });
  EXPECT_EQ(err("consumer_restore_knowledge_now"), "knowledge restore failed: 503 Service Unavailable");
  EXPECT_EQ(emitted("knowledge-restore-sign-in"), 1u);

  // The same route now succeeds with a single note, whose doc_id gains ".md" to become its path.
  answer = reply(200, R"({"notes":[{"doc_id":"issues/printer-jam","body_md":"# Printer jam\nfeed tray"}]})");
  EXPECT_EQ(ok("consumer_restore_knowledge_now"), 1);
  EXPECT_EQ(emitted("knowledge-restore-sign-in"), 2u);
  // Finding the note by a word of its body shows that the restore also indexed it.
  auto hits = knowledge::knowledge_index::search(*state_->db->lock(), "tray", std::nullopt, 15);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "issues/printer-jam.md");
  // Notes exist now: nothing to restore, and 0 is no error.
  EXPECT_EQ(ok("consumer_restore_knowledge_now"), 0);
  EXPECT_EQ(emitted("knowledge-restore-sign-in"), 3u);
}

TEST_F(ContentCommands, SignInOfferPendingAndDismissed) {
  EXPECT_EQ(ok("consumer_knowledge_restore_sign_in_pending"), false);
  tolk::testing::write_file(data_dir() / restore::kSignInOfferMarker, "1");
  EXPECT_EQ(ok("consumer_knowledge_restore_sign_in_pending"), true);
  EXPECT_TRUE(ok("consumer_dismiss_knowledge_restore_sign_in").is_null());
  EXPECT_EQ(ok("consumer_knowledge_restore_sign_in_pending"), false);

  // The dismissal above left a file here; it has to go before a directory can take its path.
  fs::remove(data_dir() / restore::kSignInDismissedMarker);
  // A directory that is not empty stands where the marker file belongs, so the marker cannot be
  // written.
  fs::create_directories(data_dir() / restore::kSignInDismissedMarker / "x");
  // Only the start of the message is compared, as the rest depends on the underlying error.
  EXPECT_EQ(err("consumer_dismiss_knowledge_restore_sign_in").rfind("dismiss restore sign-in: ", 0), 0u);
}

}  // namespace
}  // namespace tolk::commands
