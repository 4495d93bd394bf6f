/*
 * Runs the detector over a table of sample outputs, each paired with the kind it must give or
 * nullopt, so a new phrase is covered by adding a row.
 */
#include "tolk-tools/privilege_denial.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tolk::tools {
namespace {

using D = PrivilegeDenial;

TEST(PrivilegeDenialTest, PhrasesInOrderOfPrecedence) {
  struct Case {
    const char* output;
    std::optional<PrivilegeDenial> expected;
  };
  // The row with "access denied" before "sudo: no tty present" expects SudoPassword, which pins
  // table order over text order. "Permission denied" stays nullopt because the table holds only
  // the joined "permissiondenied".
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"SUDO: A PASSWORD IS REQUIRED", D::SudoPassword},
      {"sudo: a terminal is required to read the password; either use -S", D::SudoPassword},
      {"access denied\nsudo: no tty present", D::SudoPassword},
      {"no tty present and no askpass program specified", D::SudoPassword},
      {"The requested operation requires elevation.", D::ElevationRequired},
      {"This operation Requires Elevation", D::ElevationRequired},
      {"Please Run As Administrator", D::ElevationRequired},
      {"unable to set proper privileges", D::ElevationRequired},
      {"ERROR_ELEVATION_REQUIRED", D::ElevationRequired},
      {"Access is denied.", D::AccessDenied},
      {"Access was denied", D::AccessDenied},
      {"UnauthorizedAccessException", D::AccessDenied},
      {"System error 5 has occurred.", D::AccessDenied},
      {"PermissionDenied: x", D::AccessDenied},
      {"write is denied by the access list", D::AccessDenied},
      {"ls: /private/var/db: Permission denied", std::nullopt},
      {"request is denied", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so this trace tells which output failed.
    SCOPED_TRACE(c.output);
    EXPECT_EQ(detect_privilege_denial(c.output), c.expected);
  }
}

}  // namespace
}  // namespace tolk::tools
