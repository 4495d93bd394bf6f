// The application's policy client against the stand-in's shipped policy, in one process.
#include <gtest/gtest.h>

#include "backend/client.hpp"
#include "core/env.hpp"
#include "devserver/e2e_fixture.hpp"
#include "devserver/server.hpp"
#include "policy/accessors.hpp"
#include "policy/fetch.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::devserver {
namespace {

using backend::ConsumerAuth;

// Every tool the application registers, in registration order, then the one extra
// capability the router announces.
const policy::Caps& full_caps() {
  // Built once, on the first call, and shared by reference. The first test compares it whole with
  // the policy's own list, so a tool added to the application has to be added both here and in the
  // shipped policy.
  static const policy::Caps caps = {
      "mac_network_info", "mac_ping", "mac_dns_check", "mac_http_check", "mac_flush_dns", "mac_printer_list",
      "mac_print_queue", "mac_cancel_print_jobs", "mac_restart_cups", "mac_system_info", "mac_process_list",
      "mac_disk_usage", "mac_kill_process", "mac_clear_caches", "mac_performance_diagnose", "mac_process_snapshot",
      "browser_extensions", "mac_app_list", "mac_app_logs", "mac_app_support_ls", "mac_clear_app_cache",
      "mac_move_file", "mac_move_to_trash", "mac_uninstall_app", "mac_staged_remove", "mac_login_items_list",
      "mac_login_items_disable", "mac_login_items_enable", "mac_system_summary", "mac_read_file", "mac_read_log",
      "shell_run", "wifi_scan", "disk_audit", "crash_log_reader", "write_knowledge", "knowledge_search",
      "knowledge_read", "ui_spa", "ui_user_question", "ui_info", "ui_done", "ui_verify", "ui_view", "write_secret",
      "web_fetch", "open_loop", "product_knowledge", "list_machine_apps", "find_tools", "activate_playbook",
      "ui_done_cta"};
  return caps;
}

class PolicyEndToEnd : public testing::DevServerTest {
 protected:
  PolicyEndToEnd() {
  }

};

TEST_F(PolicyEndToEnd, TheShippedPolicyActivatesEveryToolAndReadsStrictly) {
  // Reads the shipped text directly, without a fetch, so a failure here points at the policy and
  // not at the client's fetch or the server's answer.
  policy::PolicyArtifact shipped = policy::parse_artifact(shipped_policy_text());
  EXPECT_EQ(shipped.requires_tools, full_caps());
  EXPECT_TRUE(shipped.deferred_tools.empty());
  // No value means that validate has no objection to the artifact for these capabilities.
  EXPECT_EQ(policy::validate(shipped, full_caps()), std::nullopt);
  EXPECT_EQ(shipped.flags->at("server_prompt"), false);
  EXPECT_TRUE(shipped.i18n->contains("en"));
  EXPECT_NE(shipped.static_prompt.find("ui_verify"), std::string::npos);
}

// The order counts: the first fetch fills the cache, the checks in between read it from data_dir,
// and only then can the same capabilities and device get not_modified.
TEST_F(PolicyEndToEnd, AFullBuildGetsThePolicyAndThenNotModified) {
  const auto dev = ConsumerAuth::device("dev-e2e");
  EXPECT_EQ(policy::fetch_and_cache_serialized(data_dir(), full_caps(), dev), policy::FetchOutcome::updated());
  EXPECT_TRUE(policy::cached_is_valid(data_dir(), full_caps()));
  auto prompt = policy::static_prompt(data_dir(), full_caps());
  ASSERT_TRUE(prompt);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(prompt->rfind("You are Tolk", 0), 0u);
  EXPECT_EQ(policy::activated_tools(data_dir(), full_caps()), full_caps());
  EXPECT_EQ(policy::fetch_and_cache_serialized(data_dir(), full_caps(), dev), policy::FetchOutcome::not_modified());
}

TEST_F(PolicyEndToEnd, ASmallerBuildGetsAPolicyThatFitsIt) {
  // A small subset, ending with the extra capability ui_done_cta as the full list does. The
  // activated tools must come back as exactly this list, with none of the policy's other tools.
  const policy::Caps some = {"shell_run", "ui_info", "ui_done", "ui_done_cta"};
  EXPECT_EQ(policy::fetch_and_cache_serialized(data_dir(), some, ConsumerAuth::device("dev-e2e")),
            policy::FetchOutcome::updated());
  EXPECT_TRUE(policy::cached_is_valid(data_dir(), some));
  EXPECT_EQ(policy::activated_tools(data_dir(), some), (policy::Caps{"shell_run", "ui_info", "ui_done", "ui_done_cta"}));
  // Today's build registers nothing yet and still gets a policy it can use.
  EXPECT_EQ(policy::fetch_and_cache_serialized(data_dir(), {}, ConsumerAuth::device("dev-e2e")),
            policy::FetchOutcome::updated());
  // The prompt has to be there even when the build has no tools at all.
  EXPECT_TRUE(policy::static_prompt(data_dir(), {}));
}

TEST_F(PolicyEndToEnd, NoIdentityNoPolicy) {
  // An empty device id and a session token that this test never had issued both have to end in an
  // Error. The cast to void drops the result, as only the throw matters.
  EXPECT_THROW((void)policy::fetch_and_cache_serialized(data_dir(), full_caps(), ConsumerAuth::device("")), Error);
  EXPECT_THROW((void)policy::fetch_and_cache_serialized(data_dir(), full_caps(), ConsumerAuth::session("stale")),
               Error);
  // A refused fetch must leave nothing behind in the cache.
  EXPECT_FALSE(policy::load_cached(data_dir()));
}

}  // namespace
}  // namespace tolk::devserver
