#include "core/sys_paths.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tolk {
namespace {

TEST(SysPathsTest, DefaultsAreTheMacPaths) {
  EXPECT_EQ(sys_paths::get("sw_vers"), "/usr/bin/sw_vers");
  EXPECT_EQ(sys_paths::get("socketfilterfw"), "/usr/libexec/ApplicationFirewall/socketfilterfw");
  EXPECT_EQ(sys_paths::get("dir:applications"), "/Applications");
  EXPECT_EQ(sys_paths::get("dir:tmp"), "/tmp");
  EXPECT_THROW(sys_paths::get("no-such-key"), Error);
  for (const auto& [key, path] : sys_paths::defaults()) EXPECT_EQ(path.front(), '/') << key;
}

TEST(SysPathsTest, RedirectMovesProgramsAndLeavesFolders) {
  {
    sys_paths::Scoped scoped;
    sys_paths::redirect_programs("/opt/standin");
    sys_paths::set("dir:tmp", "/var/tmp/test");
    for (const auto& [key, path] : sys_paths::defaults()) {
      if (key.starts_with("dir:")) {
        if (key != "dir:tmp") {
          EXPECT_EQ(sys_paths::get(key), path) << key;
        }
      } else {
        EXPECT_EQ(sys_paths::get(key), "/opt/standin/" + path.substr(path.rfind('/') + 1)) << key;
      }
    }
    EXPECT_EQ(sys_paths::get("socketfilterfw"), "/opt/standin/socketfilterfw");
    EXPECT_EQ(sys_paths::get("dir:tmp"), "/var/tmp/test");
  }
  for (const auto& [key, path] : sys_paths::defaults()) EXPECT_EQ(sys_paths::get(key), path) << key;
}

}  // namespace
}  // namespace tolk
