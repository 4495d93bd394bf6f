#pragma once
// Fixture for the end-to-end tests against the stand-in backend: a temporary HOME and data
// directory, the stand-in running in-process on 127.0.0.1 with its database beside them, and
// the application's backend address pointed at it. What the stand-in prints is kept, for the
// sign-in links it would have e-mailed.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "devserver/server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver::testing {

class DevServerTest : public tolk::testing::TempEnvTest {
 protected:
  // `env` adds to (or removes from) the environment the test runs in.
  explicit DevServerTest(std::map<std::string, std::optional<std::string>> env = {}) {
    std::filesystem::create_directories(data_dir());
    DevServerOptions o;
    o.db_path = root() / "devserver.db";
    o.console = [this](const std::string& line) {
      std::lock_guard l(console_mu_);
      console_.push_back(line);
    };
    server_ = std::make_unique<DevServer>(o);
    server_->start();
    env["TOLK_CONSUMER_URL"] = server_->base_url();
    env["TOLK_API_URL"] = std::nullopt;
    env_ = std::make_unique<ScopedEnv>(std::move(env));
  }

  // The token of the sign-in link printed for me@example.com; empty when none was.
  std::string printed_token() {
    std::lock_guard l(console_mu_);
    static const std::regex link("sign-in link for me@example\\.com: tolk://auth\\?token=([0-9a-f]+)$");
    for (const auto& line : console_) {
      std::smatch m;
      if (std::regex_search(line, m, link)) return m[1];
    }
    return {};
  }

 private:
  // Declared before the server, so they outlive its last console line.
  std::mutex console_mu_;
  std::vector<std::string> console_;

 protected:
  std::unique_ptr<DevServer> server_;

 private:
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace tolk::devserver::testing
