// The application as the executable composes it, headless, against the stand-in backend in
// this process: the whole setup runs, the frontend's commands sign in by e-mailed link end
// to end, and the next pass of the sync loop binds the signed-in computer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <regex>
#include <thread>

#include "app/headless_host.hpp"
#include "app/shell.hpp"
#include "commands/dispatcher.hpp"
#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "devserver/server.hpp"
#include "machine/mac_test_script.hpp"
#include "tests/e2e/headless_app_fixture.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::HeldSleeper;

class StartupSignIn : public testing::HeadlessAppTest {};

TEST_F(StartupSignIn, WholeStartThenSignInByLinkThroughTheDispatcher) {
  auto sleeper = std::make_shared<HeldSleeper>();
  app::Shell shell(sleeper);
  commands::Dispatcher dispatcher(commands::command_table(), shell.pool);
  app::HeadlessHost host;
  auto app = host.app();
  auto call = [&](const std::string& name, json args = json::object()) {
    auto answer = host.call(name, std::move(args)).get();
    EXPECT_TRUE(answer.ok) << name << ": " << answer.error;
    return answer.value;
  };
  auto emitted = [&](const std::string& event) {
    auto calls = app->calls();
    return std::count(calls.begin(), calls.end(), "emit " + event);
  };

  std::thread frontend([&] {
    struct ExitAtEnd {
      app::HeadlessHost& host;
      ~ExitAtEnd() { host.app()->exit(0); }
    } exit_at_end{host};
    if (!host.wait_until_ready()) {
      ADD_FAILURE() << "setup did not finish";
      return;
    }

    // Setup: the warmer gathered the facts and told the frontend.
    EXPECT_TRUE(eventually([&] { return emitted("machine-context-ready") == 1; }));
    // The start-up knowledge restore ran on the empty folder and told the frontend.
    EXPECT_TRUE(eventually([&] { return emitted("knowledge-restore-sign-in") == 1; }));
    EXPECT_EQ(call("get_machine_context")["model"], "MacBook Pro (MacBookPro16,1)");
    EXPECT_EQ(call("check_backend_reachable"), nullptr);
    EXPECT_EQ(call("consumer_has_session"), false);
    // The sync loop's first pass, at start, found nobody signed in.
    EXPECT_TRUE(eventually([&] { return sleeper->waiting(900s); }));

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
    sleeper->pass(900s);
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
  int code = app::run(host, shell, dispatcher.handler());
  frontend.join();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tolk
