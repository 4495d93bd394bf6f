#pragma once
// A data directory, a scripted dashboard on loopback and the log lines of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fleet/dashboard_config.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::fleet {

inline tolk::testing::ScriptedResponse answer(int status, std::string body = "") {
  tolk::testing::ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
inline tolk::testing::ScriptedResponse dropped() {
  auto r = answer(200);
  r.drop = true;
  return r;
}
inline tolk::testing::ScriptedResponse delayed(std::chrono::milliseconds d) {
  auto r = answer(200, "{}");
  r.delay = d;
  return r;
}

class FleetTest : public tolk::testing::TempEnvTest {
 protected:
  FleetTest() { std::filesystem::create_directories(data_dir()); }

  // A link to the scripted dashboard, saved.
  DashboardConfig linked(std::string suffix = "") {
    DashboardConfig c;
    c.dashboard_url = dashboard.base_url() + suffix;
    c.device_token = "tok-1";
    c.device_id = "dev-1";
    c.linked_at = "2026-01-02T03:04:05+00:00";
    c.save(data_dir());
    return c;
  }
  // From now on the dashboard answers METHOD PATH with `r`.
  void script(const std::string& method, const std::string& path, tolk::testing::ScriptedResponse r) {
    dashboard.on(method, path, [r](const tolk::testing::RecordedRequest&) { return r; });
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(data_dir() / name); }

  tolk::testing::TestHttpServer dashboard;
  std::vector<std::string> log;
  ScopedLogSink sink{[this](const std::string& l) { log.push_back(l); }};
};

}  // namespace tolk::fleet
