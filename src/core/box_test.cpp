#include "core/box.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_env.hpp"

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

// As root, the box runs as nobody: what root alone may read is closed to it, whatever the
// lists say, and the decision can ask before such a read instead of running into a refusal.
TEST(BoxCanRead, ByThePermissionsOfTheBoxIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "as a user the box reads what the user reads";
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const fs::path top = tmp.path();
  auto make = [&](const std::string& rel, ::mode_t mode, bool dir = false) {
    const fs::path p = top / rel;
    if (dir) fs::create_directories(p);
    else testing::write_file(p, "x");
    ::chmod(p.c_str(), mode);
    return p;
  };
  ::chmod(top.c_str(), 0755);
  make("open", 0755, true);
  make("open/notes.txt", 0644);
  make("open/server.key", 0600);
  make("open/listing-only", 0711, true);
  make("open/listing-only/inside.txt", 0644);
  make("closed", 0700, true);
  make("closed/notes.txt", 0644);
  make("nobodys", 0700, true);
  ::chown((top / "nobodys").c_str(), 65534, 65534);
  make("nobodys/own.txt", 0600);
  ::chown((top / "nobodys" / "own.txt").c_str(), 65534, 65534);
  make("group", 0750, true);
  ::chown((top / "group").c_str(), 0, 65534);
  fs::create_symlink(top / "closed" / "notes.txt", top / "open" / "into-closed");
  fs::create_symlink("../open/notes.txt", top / "open" / "relative");
  struct Row {
    const char* name;
    fs::path path;
    bool readable;
  };
  const std::vector<Row> rows = {
      {"a file for everyone", top / "open/notes.txt", true},
      {"a key only root may read", top / "open/server.key", false},
      {"a folder for everyone", top / "open", true},
      {"a folder only searchable", top / "open/listing-only", false},
      {"a file inside a folder only searchable", top / "open/listing-only/inside.txt", true},
      {"a file inside root's own folder", top / "closed/notes.txt", false},
      {"root's own folder", top / "closed", false},
      {"a link into root's own folder", top / "open/into-closed", false},
      {"a relative link", top / "open/relative", true},
      {"through ..", top / "open/listing-only/../notes.txt", true},
      {"the box identity's own", top / "nobodys/own.txt", true},
      {"its group's", top / "group", true},
      {"missing in an open folder", top / "open/none", true},
      {"missing in root's own folder", top / "closed/none", false},
      {"root's home", "/root/.profile", ::access("/root", F_OK) != 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(box_can_read(row.path.string()), row.readable);
  }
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
