#pragma once
// Shared by the policy tests: a backend on 127.0.0.1 (through the backend client's own test
// fixture), short limits, and artifacts that fit the capabilities the tests announce.
#include <string>

#include "consumer/backend_test_fixture.hpp"
#include "core/json.hpp"
#include "policy/artifact.hpp"
#include "policy/fetch.hpp"
#include "policy/policy_override.hpp"

namespace tolk::policy::testing {

// What the tests' router would announce.
inline Caps test_caps() { return {"mac_ping", "shell_run", "wifi_scan", "ui_done", "ui_done_cta"}; }

// A valid artifact body for test_caps(), with `changes` merged over it.
inline std::string artifact_body(const json& changes = json::object()) {
  json a = {{"version", "12"},
            {"min_app_version", "1.55.0"},
            {"static_prompt", "You are Tolk."},
            {"learn_prompt", "Explain each step."},
            {"flags", {{"server_prompt", false}}},
            {"i18n", {{"en", {{"chat", {{"whatIChecked", "What Tolk checked"}}}}}}},
            {"requires_tools", {"shell_run", "ui_done_cta"}},
            {"deferred_tools", {"wifi_scan"}}};
  a.merge_patch(changes);
  return to_compact(a);
}

inline void cache_artifact(const std::filesystem::path& data_dir, const std::string& body,
                           std::optional<std::string> etag = std::nullopt) {
  save_cached(data_dir, CachedPolicy{std::move(etag), "2024-05-01T10:00:00+00:00", parse_artifact(body)});
}

inline PolicyLimits short_policy_limits() {
  PolicyLimits l;
  l.total = std::chrono::milliseconds(2000);
  l.clock_check = std::chrono::milliseconds(2);
  return l;
}

class PolicyBackendTest : public consumer::testing::BackendTest {
 protected:
  PolicyBackendTest() : limits_(short_policy_limits()) { policy_override::reset_announcements(); }
  ~PolicyBackendTest() override { policy_override::reset_announcements(); }

 private:
  ScopedPolicyLimits limits_;
};

}  // namespace tolk::policy::testing
