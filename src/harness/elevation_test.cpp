// Elevation flags from the model's declarations and the privilege-denial phrases.
#include "harness/elevation.hpp"

#include <gtest/gtest.h>

namespace tolk::harness {
namespace {

using D = PrivilegeDenial;

TEST(PrivilegeDenialTest, Phrases) {
  struct Case {
    const char* output;
    std::optional<PrivilegeDenial> expected;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"SUDO: A PASSWORD IS REQUIRED", D::SudoPassword},
      {"sudo: a terminal is required to read the password; ...", D::SudoPassword},
      {"access denied\nsudo: no tty present", D::SudoPassword},
      {"no tty present and no askpass program specified", D::SudoPassword},
      {"The requested operation requires elevation.", D::ElevationRequired},
      {"Please Run As Administrator", D::ElevationRequired},
      {"unable to set proper privileges", D::ElevationRequired},
      {"ERROR_ELEVATION_REQUIRED", D::ElevationRequired},
      {"Access is denied.", D::AccessDenied},
      {"Access was denied", D::AccessDenied},
      {"UnauthorizedAccessException", D::AccessDenied},
      {"System error 5 has occurred.", D::AccessDenied},
      {"PermissionDenied", D::AccessDenied},
      {"ls: /private/var/db: Permission denied", std::nullopt},
      {"write is denied by the access list", D::AccessDenied},
      {"request is denied", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(detect_privilege_denial(c.output), c.expected);
  }
}

TEST(ElevationTest, DeclarationsOnlyCountAsBooleanTrue) {
  EXPECT_TRUE(declares_effect({{"changes_system", true}}));
  EXPECT_TRUE(declares_effect({{"needs_admin", true}}));
  EXPECT_FALSE(declares_effect({{"needs_admin", "true"}}));
  EXPECT_FALSE(declares_effect({{"changes_system", false}}));
  EXPECT_FALSE(asks_for_admin({{"needs_admin", 1}}));
  EXPECT_FALSE(declares_effect(json::array()));
}

TEST(ElevationTest, RunInputSetsTheReservedKeysOnlyAsAllowed) {
  const json in = {{"command", "ls"}};
  EXPECT_EQ(run_input(in, {true, false}, false), in) << "no dialog, no elevation";
  EXPECT_EQ(run_input(in, {true, false}, true), (json{{"command", "ls"}, {"__harness_elevate__", true}}));
  EXPECT_EQ(run_input(in, {false, true}, false),
            (json{{"command", "ls"}, {"__harness_attributed_elevation__", true}}));
  EXPECT_EQ(run_input(in, {false, false}, true), in);
  EXPECT_EQ(run_input(json("ls"), {true, true}, true), json("ls"));
}

}  // namespace
}  // namespace tolk::harness
