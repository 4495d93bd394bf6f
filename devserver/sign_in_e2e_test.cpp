// The application's own backend code against the stand-in, in one process: a sign-in by
// link from request to revoke, with the device bound and events delivered on the way.
#include <gtest/gtest.h>

#include <regex>

#include "commands/consumer.hpp"
#include "backend/client.hpp"
#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "consumer/events.hpp"
#include "core/env.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {
namespace account = tolk::commands::account;

class SignInEndToEnd : public testing::DevServerTest {
 protected:
  SignInEndToEnd() {
    ::tolk::backend::machine_headers::init(data_dir());
  }
  ~SignInEndToEnd() override { ::tolk::backend::machine_headers::reset(); }

};

TEST_F(SignInEndToEnd, RequestLinkSignInBindAndSignOut) {
  account::Env env;
  env.data_dir = data_dir();
  std::vector<std::string> events;
  env.emit = [&](std::string_view e, const json&) { events.emplace_back(e); };
  ::tolk::consumer::AuthMode model;
  env.set_model_auth = [&](::tolk::consumer::AuthMode m) { model = m; };
  env.model_auth = [&] { return model; };

  account::check_backend_reachable();
  account::consumer_request_magic_link(env, " me@example.com ");
  std::string token = printed_token();
  ASSERT_FALSE(token.empty());
  EXPECT_FALSE(account::consumer_has_session(data_dir()));

  account::consumer_complete_sign_in(env, token + "\n");
  EXPECT_TRUE(account::consumer_has_session(data_dir()));
  EXPECT_EQ(model, ::tolk::consumer::AuthMode::session(server_->base_url(), token));
  EXPECT_EQ(events, std::vector<std::string>{"knowledge-restore-sign-in"});
  EXPECT_EQ(server_->store().session_email(token), "me@example.com");

  // Signed in: the device binds, and calls carry the account.
  ::tolk::consumer::machine_headers::ensure_signed_in_binding(data_dir());
  auto device_id = *::tolk::backend::get_device_id(data_dir());
  ASSERT_TRUE(::tolk::backend::get_device_token(data_dir()));
  EXPECT_TRUE(server_->store().device(device_id));
  account::consumer_notify_app_open(data_dir());
  auto opened = server_->store().last_event("app-open");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->account, "me@example.com");
  EXPECT_EQ(opened->device_id, device_id);  // the machine headers of a session call
  EXPECT_EQ(::tolk::consumer::log_event_outcome(backend::ConsumerAuth::session(token), "signed_in", std::nullopt,
                                       {{"ok", true}}, 0),
            ::tolk::consumer::EventSendOutcome::Delivered);

  account::consumer_sign_out(env);
  EXPECT_FALSE(account::consumer_has_session(data_dir()));
  EXPECT_EQ(server_->store().session_email(token), std::nullopt);  // revoked at the backend
  EXPECT_EQ(model.kind, ::tolk::consumer::AuthMode::Kind::Device);
  EXPECT_EQ(::tolk::consumer::log_event_outcome(backend::ConsumerAuth::session(token), "late", std::nullopt, nullptr, 0),
            ::tolk::consumer::EventSendOutcome::RetryLater);  // 401 now

  // The same link cannot sign in again.
  EXPECT_THROW(account::consumer_complete_sign_in(env, token), Error);
}

}  // namespace
}  // namespace tolk::devserver
