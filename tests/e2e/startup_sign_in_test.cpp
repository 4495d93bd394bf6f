// The application as the executable composes it, headless, against the stand-in backend in
// this process: the whole setup runs, the frontend's commands sign in by e-mailed link end
// to end, and the next pass of the sync loop binds the signed-in computer.
#include <gtest/gtest.h>

#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "tests/e2e/headless_app_fixture.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class StartupSignIn : public testing::HeadlessAppTest {};

TEST_F(StartupSignIn, WholeStartThenSignInByLinkThroughTheDispatcher) {
  run_app([&] {
    // Setup: the warmer gathered the facts and told the frontend.
    EXPECT_TRUE(eventually([&] { return emitted("machine-context-ready") == 1; }));
    // The start-up knowledge restore ran on the empty folder and told the frontend.
    EXPECT_TRUE(eventually([&] { return emitted("knowledge-restore-sign-in") == 1; }));
    EXPECT_EQ(call("get_machine_context")["model"], "MacBook Pro (MacBookPro16,1)");
    EXPECT_EQ(call("check_backend_reachable"), nullptr);
    EXPECT_EQ(call("consumer_has_session"), false);
    // The sync loop's first pass, at start, found nobody signed in.
    EXPECT_TRUE(eventually([&] { return sleeper_->waiting(900s); }));

    // The link is asked for, "e-mailed" (printed by the stand-in) and followed.
    call("consumer_request_magic_link", {{"email", "me@example.com"}});
    std::string token = printed_token("me@example\\.com");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(call("consumer_has_session"), false);
    call("consumer_complete_sign_in", {{"token", token}});
    EXPECT_EQ(call("consumer_has_session"), true);
    EXPECT_EQ(server_->store().session_email(token), "me@example.com");
    EXPECT_EQ(emitted("knowledge-restore-sign-in"), 2);

    // The computer is bound: by the start-up restore, which asked by device identity, and
    // the sync loop's next pass keeps it so for the signed-in user.
    std::string device_id = call("consumer_ensure_device_id").get<std::string>();
    sleeper_->pass(900s);
    EXPECT_TRUE(eventually([&] { return backend::get_device_token(data_dir()).has_value(); }));
    auto device = server_->store().device(device_id);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->hardware_id, consumer::cached_machine_proof(data_dir()).hardware_id);

    // Session calls carry the account and the machine headers.
    call("consumer_notify_app_open");
    auto opened = server_->store().last_event("app-open");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->account, "me@example.com");
    EXPECT_EQ(opened->device_id, device_id);
  });
}

}  // namespace
}  // namespace tolk
