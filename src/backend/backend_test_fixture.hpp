#pragma once
// Test fixture for the backend code: its own HOME and data directory, a scripted backend
// on 127.0.0.1 that TOLK_CONSUMER_URL points at, short time limits, and the process-wide
// state of this folder reset around each test.
// Folders built on this one extend it with their own resets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/client.hpp"
#include "backend/credentials.hpp"
#include "core/env.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::backend::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The headers a request carried, in order, without the transport's own Host, Accept and
// Content-Length.
inline Headers app_headers(const tolk::testing::RecordedRequest& r) {
  Headers out;
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "Accept" && k != "Content-Length") out.emplace_back(k, v);
  return out;
}

inline tolk::testing::ScriptedResponse reply(int status, std::string body = {}, Headers headers = {}) {
  tolk::testing::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Points the backend somewhere else for one scope.
inline std::map<std::string, std::optional<std::string>> url_env(std::string url) {
  return {{"TOLK_CONSUMER_URL", std::move(url)}};
}

inline ConsumerLimits short_limits() {
  ConsumerLimits l;
  l.total = std::chrono::milliseconds(2000);
  l.sign_out = std::chrono::milliseconds(150);
  l.proxy_check = std::chrono::milliseconds(2000);
  l.mint_attempts = 5;
  l.mint_pause = std::chrono::milliseconds(1);
  return l;
}

class BackendTest : public tolk::testing::TempEnvTest {
 protected:
  BackendTest()
      : env_({{"TOLK_CONSUMER_URL", srv.base_url()},
              {"TOLK_API_URL", std::nullopt},
              {"TOLK_CONNECT_TIMEOUT", std::nullopt}}),
        limits_(short_limits()) {
    std::filesystem::create_directories(data_dir());
    machine_headers::reset();
  }
  ~BackendTest() override { machine_headers::reset(); }

  std::string read(const std::string& name) const {
    auto p = data_dir() / name;
    std::string out;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(data_dir() / name); }

  tolk::testing::TestHttpServer srv;

 private:
  ScopedEnv env_;
  ScopedConsumerLimits limits_;
};

}  // namespace tolk::backend::testing
