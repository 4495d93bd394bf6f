// Reports, surfaces and intents between the application's own code and the stand-in.
#include <gtest/gtest.h>

#include <regex>

#include "consumer/credentials.hpp"
#include "consumer/reports.hpp"
#include "consumer/server_documents.hpp"
#include "core/env.hpp"
#include "devserver/server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

namespace backend = tolk::consumer;

class ContentEndToEnd : public tolk::testing::TempEnvTest {
 protected:
  ContentEndToEnd() {
    std::filesystem::create_directories(data_dir());
    DevServerOptions o;
    o.db_path = root() / "devserver.db";
    o.console = [this](const std::string& line) {
      std::lock_guard l(mu_);
      console_.push_back(line);
    };
    server_ = std::make_unique<DevServer>(o);
    server_->start();
    env_ = std::make_unique<ScopedEnv>(std::map<std::string, std::optional<std::string>>{
        {"TOLK_CONSUMER_URL", server_->base_url()}, {"TOLK_API_URL", std::nullopt}});
  }

  std::string link_token() {
    std::lock_guard l(mu_);
    static const std::regex link("sign-in link for me@example\\.com: tolk://auth\\?token=([0-9a-f]+)$");
    for (const auto& line : console_) {
      std::smatch m;
      if (std::regex_search(line, m, link)) return m[1];
    }
    return {};
  }

  std::mutex mu_;
  std::vector<std::string> console_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(ContentEndToEnd, AReportEmailedToANewAddressComesWithASignInLinkAndCanBeFetched) {
  const auto device = backend::ConsumerAuth::device("dev-1");
  auto sent = backend::report_email("me@example.com", json{{"score", 72}}, device);
  EXPECT_TRUE(sent.ok && sent.link_sent && sent.queued && sent.created_user);
  ASSERT_TRUE(sent.report_id);
  EXPECT_FALSE(link_token().empty());
  EXPECT_EQ(backend::fetch_report(*sent.report_id, device), json({{"score", 72}}));
  EXPECT_THROW((void)backend::fetch_report("nosuchreport", device), Error);

  // Signed in as that address, no second link.
  auto again = backend::report_email("me@example.com", nullptr, backend::ConsumerAuth::session(link_token()));
  EXPECT_FALSE(again.link_sent);
  EXPECT_FALSE(again.created_user);
}

TEST_F(ContentEndToEnd, SurfacesAndIntents) {
  const auto device = backend::ConsumerAuth::device("dev-1");
  server_->store().put_surface("welcome", json{{"title", "Hello"}});
  EXPECT_EQ(backend::fetch_surface_document("welcome", device), json({{"title", "Hello"}}));
  EXPECT_EQ(backend::fetch_surface_document("other", device), std::nullopt);

  server_->store().put_acquisition_intent("build 7", "printer-jam");
  server_->store().put_fix_intent("printer-jam", "  Clear the paper path.  ");
  auto slug = backend::fetch_acquisition_intent("build 7", device);
  ASSERT_EQ(slug, "printer-jam");
  EXPECT_EQ(backend::fix_intent_message(*slug, server_->base_url()), "Clear the paper path.");
  EXPECT_EQ(backend::fetch_acquisition_intent("unknown", device), std::nullopt);
  EXPECT_EQ(backend::fix_intent_message("no-such-fix", server_->base_url()), std::nullopt);
}

}  // namespace
}  // namespace tolk::devserver
