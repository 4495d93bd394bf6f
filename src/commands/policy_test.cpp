// The policy's flags and translations as the frontend asks for them.
#include "commands/policy.hpp"

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "policy/artifact.hpp"

namespace tolk::commands {
namespace {

class PolicyCommands : public testing::CommandTest {
 protected:
  // Parses the artifact text and stores it in the data directory the commands read from, so each
  // call replaces the policy the next command sees.
  void cache(const std::string& artifact) {
    policy::save_cached(data_dir(), policy::CachedPolicy{std::nullopt, "", policy::parse_artifact(artifact)});
  }
};

TEST_F(PolicyCommands, NeutralAnswersWithoutAValidPolicy) {
  EXPECT_EQ(ok("policy_remote_flags"), ojson::object());
  EXPECT_EQ(ok("policy_i18n_bundles"), nullptr);

  // Valid for another build, not for this one's capabilities.
  state_->policy_caps = {"ui_done_cta"};
  // The artifact requires shell_run but the capabilities hold only ui_done_cta, so flag "a" and
  // the "en" bundle must both be withheld.
  cache(R"({"version":"1","requires_tools":["shell_run"],"flags":{"a":true},"i18n":{"en":{"k":"v"}}})");
  EXPECT_EQ(ok("policy_remote_flags"), ojson::object());
  EXPECT_EQ(ok("policy_i18n_bundles"), nullptr);

  // Valid, but without flags or translations.
  cache(R"({"version":"1"})");
  // No tool is required here, so the empty answers come from the absent sections and not from the
  // capability check.
  EXPECT_EQ(ok("policy_remote_flags"), ojson::object());
  EXPECT_EQ(ok("policy_i18n_bundles"), nullptr);
}

TEST_F(PolicyCommands, TheValidPolicysFlagsAndBundles) {
  // One capability more than the artifact requires does not make it invalid.
  state_->policy_caps = {"shell_run", "ui_done_cta"};
  cache(R"({"version":"1","requires_tools":["shell_run"],"flags":{"server_prompt":false,"beta":true},
            "i18n":{"en":{"chat":{"whatIChecked":"What Tolk checked"}},"es":{"k":["a","b"]}}})");
  // A flag that is false is still listed, so the frontend can tell "off" from "not mentioned".
  EXPECT_EQ(ok("policy_remote_flags"), ojson::parse(R"({"beta":true,"server_prompt":false})"));
  EXPECT_EQ(ok("policy_i18n_bundles"),
            ojson::parse(R"({"en":{"chat":{"whatIChecked":"What Tolk checked"}},"es":{"k":["a","b"]}})"));
}

}  // namespace
}  // namespace tolk::commands
