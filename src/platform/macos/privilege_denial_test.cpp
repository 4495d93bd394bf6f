#include "platform/macos/privilege_denial.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolk::platform::macos {
namespace {

TEST(PrivilegeDenialTest, PhrasesInOrderOfPrecedence) {
  using D = PrivilegeDenial;
  struct Row {
    std::string output;
    std::optional<D> denial;
  };
  const std::vector<Row> rows = {
      {"SUDO: A PASSWORD IS REQUIRED", D::SudoPassword},
      {"sudo: a terminal is required to read the password; either use -S", D::SudoPassword},
      {"access denied\nsudo: no tty present", D::SudoPassword},
      {"This operation Requires Elevation", D::ElevationRequired},
      {"ERROR_ELEVATION_REQUIRED", D::ElevationRequired},
      {"Access is denied.", D::AccessDenied},
      {"System error 5 has occurred.", D::AccessDenied},
      {"PermissionDenied: x", D::AccessDenied},
      {"the request is denied by policy; check access rules", D::AccessDenied},
      {"the request is denied", std::nullopt},
      {"ls: /var/root: Permission denied", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.output);
    EXPECT_EQ(detect_privilege_denial(r.output), r.denial);
  }
}

}  // namespace
}  // namespace tolk::platform::macos
