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
  spec.hidden = {"/Users/ann/.ssh",
                 "/Users/ann/Library/Application Support/Tolk",
                 "/Users/ann/odd\"name\\x",
                 "/etc/sudoers",
                 "/var/db/sudo",
                 "/private/var/root",
                 "/tmp/tolk-secret.txt",
                 "/etcetera"};
  spec.tcp_ports = {443, 8631};
  // As the runner makes it, under /tmp: the sandbox sees it under /private/tmp.
  const std::string p = macos_box_profile(spec, "/tmp/tolk-box-1");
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
      // The sandbox matches resolved paths: /etc, /var and /tmp lead into /private.
      {"hidden under /etc, resolved", "(deny file-read* (subpath \"/private/etc/sudoers\"))", true},
      {"hidden under /var, resolved", "(deny file-read* (subpath \"/private/var/db/sudo\"))", true},
      {"hidden under /private already", "(deny file-read* (subpath \"/private/var/root\"))", true},
      {"hidden under /tmp, resolved", "(deny file-read* (subpath \"/private/tmp/tolk-secret.txt\"))", true},
      {"a name that only starts like /etc", "(deny file-read* (subpath \"/etcetera\"))", true},
      {"no unresolved /etc", "(subpath \"/etc/", false},
      {"writes to the scratch, resolved", "(allow file-write* (subpath \"/private/tmp/tolk-box-1\"))", true},
      {"no scratch by its link", "(subpath \"/tmp/tolk-box-1\")", false},
      {"allowed port", "(remote tcp \"*:8631\")", true},
      {"a port not given", "*:80\"", false},
      {"no writes elsewhere", "(allow file-write* (subpath \"/\"))", false},
      // What the everyday diagnostics read from.
      {"host names", "(global-name \"com.apple.mDNSResponder\")", true},
      {"host names through the lookup service's socket", "(literal \"/private/var/run/mDNSResponder\")", true},
      {"users and groups", "(global-name \"com.apple.system.opendirectoryd.libinfo\")", true},
      {"network configuration (scutil, networksetup)", "(global-name \"com.apple.SystemConfiguration.configd\")", true},
      {"power (pmset)", "(global-name \"com.apple.PowerManagement.control\")", true},
      {"disks (diskutil)", "(global-name \"com.apple.DiskArbitration.diskarbitrationd\")", true},
      {"backups (tmutil)", "(global-name \"com.apple.backupd.xpc\")", true},
      {"the unified log (log show)", "(global-name \"com.apple.logd\")", true},
      {"preferences, read", "(allow user-preference-read)", true},
      {"the IOKit registry (ioreg, system_profiler)", "(allow iokit-get-properties)", true},
      {"APFS listings (diskutil apfs list)", "(iokit-user-client-class \"AppleAPFSUserClient\")", true},
      {"process listings (ps, top)", "process-info-listpids", true},
      {"process details", "process-info-pidinfo", true},
      {"process names (top)", "(allow mach-task-name)", true},
      // What stays refused.
      {"no Apple Events", "appleevent", false},
      {"no LaunchServices", "launchservices", false},
      {"no LaunchServices by name", "com.apple.coreservices", false},
      {"no launchd jobs", "job-creation", false},
      {"no preference writes", "user-preference-write", false},
      {"no process control", "process-info-setcontrol", false},
      {"no dirty-state control", "process-info-dirtycontrol", false},
      {"no keychain", "com.apple.SecurityServer", false},
      {"no Wi-Fi changes", "com.apple.airportd", false},
      {"no network settings writes", "com.apple.SystemConfiguration.helper", false},
      {"no window server", "windowserver", false},
      {"no sleep through the power root", "RootDomainUserClient", false},
      {"no input devices", "IOHID", false},
      {"no IOKit user client by default", "(allow iokit-open)", false},
      {"no mach lookups by prefix", "global-name-prefix", false},
      {"no broad mach lookups", "(allow mach-lookup)", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.present) EXPECT_THAT(p, HasSubstr(row.text));
    else EXPECT_THAT(p, Not(HasSubstr(row.text)));
  }
  // The hidden denials come after the broad read, where they win.
  EXPECT_LT(p.find("(allow file-read*)"), p.find("(deny file-read*"));
}

// As root, the box runs as an id of its own: what root alone may read is closed to it, and so
// is what only nobody may read, whatever the lists say, and the decision can ask before such a
// read instead of running into a refusal.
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
  constexpr uid_t kNobody = 65534;
  make("boxs", 0700, true);
  ::chown((top / "boxs").c_str(), kBoxIdForRoot, kBoxIdForRoot);
  make("boxs/own.txt", 0600);
  ::chown((top / "boxs" / "own.txt").c_str(), kBoxIdForRoot, kBoxIdForRoot);
  make("group", 0750, true);
  ::chown((top / "group").c_str(), 0, kBoxIdForRoot);
  make("nobodys", 0700, true);
  ::chown((top / "nobodys").c_str(), kNobody, kNobody);
  make("nobodys/device_token.txt", 0644);
  ::chown((top / "nobodys" / "device_token.txt").c_str(), kNobody, kNobody);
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
      {"the box identity's own", top / "boxs/own.txt", true},
      {"its group's", top / "group", true},
      {"a folder only nobody may enter", top / "nobodys/device_token.txt", false},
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
      {"HOME", true},
      {"PATH", true},
      {"LANG", true},
      {"LC_ALL", true},
      {"TMPDIR", true},
      {"TOLK_STANDIN_DIR", true},
      {"LC_", false},
      {"LD_PRELOAD", false},
      {"ANTHROPIC_API_KEY", false},
      {"SSH_AUTH_SOCK", false},
      {"ZDOTDIR", false},
      {"home", false},
      // The box sets its own: here-documents in the scratch, git settings of its own.
      {"TMPPREFIX", false},
      {"GIT_CONFIG_COUNT", false},
  };
  for (const auto& [name, allowed] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(box_env_allowed(name), allowed);
  }
}

}  // namespace
}  // namespace tolk
