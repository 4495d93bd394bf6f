// Reports, surfaces and intents between the application's own code and the stand-in.
#include <gtest/gtest.h>

#include <regex>

#include "backend/credentials.hpp"
#include "consumer/reports.hpp"
#include "consumer/server_documents.hpp"
#include "core/env.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

// The base fixture has the server running and the backend address set before a test body starts,
// so the calls below need no setup.
class ContentEndToEnd : public testing::DevServerTest {
 protected:
  ContentEndToEnd() {
  }

};

TEST_F(ContentEndToEnd, AReportEmailedToANewAddressComesWithASignInLinkAndCanBeFetched) {
  const auto device = backend::ConsumerAuth::device("dev-1");
  // No session is passed, only a device, so the address has no account yet: that is why a user is
  // created and a link is printed.
  auto sent = ::tolk::consumer::report_email("me@example.com", json{{"score", 72}}, device);
  EXPECT_TRUE(sent.ok && sent.link_sent && sent.queued && sent.created_user);
  ASSERT_TRUE(sent.report_id);
  EXPECT_FALSE(printed_token().empty());
  EXPECT_EQ(::tolk::consumer::fetch_report(*sent.report_id, device), json({{"score", 72}}));
  // An unknown report id throws, unlike an unknown surface or intent, which comes back as nullopt.
  EXPECT_THROW((void)::tolk::consumer::fetch_report("nosuchreport", device), Error);

  // Signed in as that address, no second link.
  auto again = ::tolk::consumer::report_email("me@example.com", nullptr, backend::ConsumerAuth::session(printed_token()));
  // printed_token() returns the first matching console line, so the session used here belongs to
  // the link from the first send.
  EXPECT_FALSE(again.link_sent);
  EXPECT_FALSE(again.created_user);
}

TEST_F(ContentEndToEnd, SurfacesAndIntents) {
  const auto device = backend::ConsumerAuth::device("dev-1");
  server_->store().put_surface("welcome", json{{"title", "Hello"}});
  EXPECT_EQ(::tolk::consumer::fetch_surface_document("welcome", device), json({{"title", "Hello"}}));
  EXPECT_EQ(::tolk::consumer::fetch_surface_document("other", device), std::nullopt);

  server_->store().put_acquisition_intent("build 7", "printer-jam");
  // Stored with spaces at both ends, which the expected message below no longer has.
  server_->store().put_fix_intent("printer-jam", "  Clear the paper path.  ");
  auto slug = ::tolk::consumer::fetch_acquisition_intent("build 7", device);
  // Fatal on failure, since the next line dereferences slug.
  ASSERT_EQ(slug, "printer-jam");
  EXPECT_EQ(::tolk::consumer::fix_intent_message(*slug, server_->base_url()), "Clear the paper path.");
  EXPECT_EQ(::tolk::consumer::fetch_acquisition_intent("unknown", device), std::nullopt);
  EXPECT_EQ(::tolk::consumer::fix_intent_message("no-such-fix", server_->base_url()), std::nullopt);
}

}  // namespace
}  // namespace tolk::devserver
