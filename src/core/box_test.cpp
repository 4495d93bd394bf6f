#include "core/box.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MacosBoxProfile, DeniesByDefaultAndOpensOnlyWhatTheSpecSays) {
  BoxSpec spec;
  spec.hidden = {"/Users/ann/.ssh", "/Users/ann/Library/Application Support/Tolk", "/Users/ann/odd\"name\\x"};
  spec.tcp_ports = {443, 8631};
  const std::string p = macos_box_profile(spec, "/private/tmp/tolk-box-1");
  struct Row {
    const char* name;
    std::string text;
    bool present;
  };
  const std::vector<Row> rows = {
      {"deny default", "(deny default)", true},
      {"hidden folder", "(deny file-read* (subpath \"/Users/ann/.ssh\"))", true},
      {"hidden path with a space", "(subpath \"/Users/ann/Library/Application Support/Tolk\")", true},
      {"quotes and backslashes escaped", "(subpath \"/Users/ann/odd\\\"name\\\\x\")", true},
      {"writes to the scratch", "(allow file-write* (subpath \"/private/tmp/tolk-box-1\"))", true},
      {"allowed port", "(remote tcp \"*:8631\")", true},
      {"a port not given", "*:80\"", false},
      {"no writes elsewhere", "(allow file-write* (subpath \"/\"))", false},
      {"no Apple Events", "appleevent", false},
      {"no LaunchServices", "launchservices", false},
      {"no mach lookups by prefix", "global-name-prefix", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.present) EXPECT_THAT(p, HasSubstr(row.text));
    else EXPECT_THAT(p, Not(HasSubstr(row.text)));
  }
  // The hidden denials come after the broad read, where they win.
  EXPECT_LT(p.find("(allow file-read*)"), p.find("(deny file-read*"));
}

TEST(BoxEnvironment, OnlyTheAllowlistPasses) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"HOME", true},  {"PATH", true},          {"LANG", true},         {"LC_ALL", true},
      {"TMPDIR", true}, {"TOLK_STANDIN_DIR", true}, {"LC_", false},      {"LD_PRELOAD", false},
      {"ANTHROPIC_API_KEY", false}, {"SSH_AUTH_SOCK", false}, {"ZDOTDIR", false}, {"home", false},
  };
  for (const auto& [name, allowed] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(box_env_allowed(name), allowed);
  }
}

}  // namespace
}  // namespace tolk
