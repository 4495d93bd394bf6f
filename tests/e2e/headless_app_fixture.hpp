#pragma once
// The application as the executable composes it, headless, against the stand-in backend
// running in the same process: the whole setup runs with the macOS tools answered by a
// scripted process runner, and the sync loop waits until the test lets its next pass come.
// `run_app` runs it with the test playing the frontend, through the real dispatcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "app/headless_host.hpp"
#include "app/shell.hpp"
#include "backend/credentials.hpp"
#include "commands/dispatcher.hpp"
#include "consumer/device_binding.hpp"
#include "core/env.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "devserver/server.hpp"
#include "machine/mac_test_script.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::testing {

// Background waits that end only when the test lets a wait of that length pass, or at quit:
// the test decides when the sync loop's next pass comes.
class HeldSleeper final : public app::Sleeper {
 public:
  bool sleep_for(app::Duration d) override {
    std::unique_lock l(mu_);
    ++waiting_[d];
    cv_.wait(l, [&] { return stopped_ || passes_[d] > 0; });
    --waiting_[d];
    if (stopped_) return false;
    --passes_[d];
    return true;
  }
  void stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool waiting(app::Duration d) {
    std::lock_guard l(mu_);
    return waiting_[d] > 0;
  }
  void pass(app::Duration d) {
    std::lock_guard l(mu_);
    ++passes_[d];
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<app::Duration, int> passes_;
  std::map<app::Duration, int> waiting_;
  bool stopped_ = false;
};

// Polls `done` for up to five seconds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class HeadlessAppTest : public tolk::testing::TempEnvTest {
 protected:
  HeadlessAppTest() : runner_scope_(fake_) {
    sys_paths::set("dir:library", (root() / "Library").string());
    machine::test::script_mac(fake_);
    machine::test::script_snapshot_tools(fake_);
    devserver::DevServerOptions o;
    o.db_path = root() / "devserver.db";
    o.console = [this](const std::string& line) {
      std::lock_guard l(mu_);
      console_.push_back(line);
    };
    server_ = std::make_unique<devserver::DevServer>(o);
    server_->start();
    env_ = std::make_unique<ScopedEnv>(std::map<std::string, std::optional<std::string>>{
        {"TOLK_CONSUMER_URL", server_->base_url()}, {"TOLK_API_URL", std::nullopt}});
  }
  ~HeadlessAppTest() override { backend::machine_headers::reset(); }

  // Runs the application until `frontend`, which plays the frontend on a thread of its own
  // from the end of setup, returns; then the application quits, and must exit cleanly.
  void run_app(const std::function<void()>& frontend) {
    app::Shell shell(sleeper_);
    commands::Dispatcher dispatcher(commands::command_table(), shell.pool);
    std::thread ui([&] {
      struct ExitAtEnd {
        app::HeadlessHost& host;
        ~ExitAtEnd() { host.app()->exit(0); }
      } exit_at_end{host_};
      if (!host_.wait_until_ready()) {
        ADD_FAILURE() << "setup did not finish";
        return;
      }
      frontend();
    });
    int code = app::run(host_, shell, dispatcher.handler());
    ui.join();
    EXPECT_EQ(code, 0);
  }
  // A command's answer, as the frontend receives it (inside `run_app`).
  app::CommandAnswer answer(const std::string& name, json args = json::object()) {
    return host_.call(name, std::move(args)).get();
  }
  // The value of a command that must succeed.
  ojson call(const std::string& name, json args = json::object()) {
    auto a = answer(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    return a.value;
  }
  // What the application sent the frontend, and how many times an event was emitted.
  const std::shared_ptr<app::HeadlessAppHandle>& app() const { return host_.app(); }
  long emitted(const std::string& event) const {
    auto calls = app()->calls();
    return std::count(calls.begin(), calls.end(), "emit " + event);
  }

  // The token of the sign-in link the stand-in printed instead of e-mailing it.
  std::string printed_token(const std::string& email) {
    std::lock_guard l(mu_);
    const std::regex link("sign-in link for " + email + ": tolk://auth\\?token=([0-9a-f]+)$");
    for (const auto& line : console_) {
      std::smatch m;
      if (std::regex_search(line, m, link)) return m[1];
    }
    return {};
  }

  sys_paths::Scoped paths_;
  tolk::testing::FakeProcessRunner fake_;
  ScopedProcessRunner runner_scope_;
  std::mutex mu_;
  std::vector<std::string> console_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<ScopedEnv> env_;
  std::shared_ptr<HeldSleeper> sleeper_ = std::make_shared<HeldSleeper>();
  app::HeadlessHost host_;
};

}  // namespace tolk::testing
