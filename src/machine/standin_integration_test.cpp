// The whole road on this machine: the real process runner, the stand-in macOS tools in
// standin/macos, the gathers and the cache files.
#include <gtest/gtest.h>

#include "core/sys_paths.hpp"
#include "core/time.hpp"
#include "machine/machine_context.hpp"
#include "machine/system_snapshot.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::machine {
namespace {

namespace fs = std::filesystem;

class StandinIntegration : public testing::TempEnvTest {
 protected:
  StandinIntegration() {
    std::string standins = TOLK_SOURCE_DIR;
    standins += "/standin/macos";
    sys_paths::redirect_programs(standins);
    sys_paths::set("dir:library", (root() / "Library").string());
    fs::create_directories(data_dir());
    // Reset before and after each test, so a build id found under one set of programs does not
    // carry over into another test.
    reset_build_id_for_tests();
  }
  ~StandinIntegration() override { reset_build_id_for_tests(); }

  sys_paths::Scoped paths_;
};

TEST_F(StandinIntegration, GathersAFullMachineContextAndSnapshot) {
  // These two files are the source of "1 launch agents, 1 launch daemons" below: home counts for
  // agents only, the library folder for both kinds.
  testing::write_file(home() / "Library/LaunchAgents/com.example.agent.plist", "x");
  testing::write_file(root() / "Library/LaunchDaemons/com.example.daemon.plist", "x");

  MachineContext c = MachineContext::load_or_gather(data_dir());
  EXPECT_EQ(c.platform, "macos");
  EXPECT_EQ(c.os_version, "macOS 14.5");
  EXPECT_EQ(c.cpu, "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz");
  EXPECT_EQ(c.cpu_cores, "12");
  EXPECT_EQ(c.memory, "16 GB");
  EXPECT_EQ(c.model, "MacBook Pro (MacBookPro16,1)");
  EXPECT_EQ(c.disk, "466Gi");
  EXPECT_EQ(c.disk_media, "SSD");
  EXPECT_EQ(c.gpu, "AMD Radeon Pro 5300M | Intel UHD Graphics 630");
  EXPECT_EQ(c.hardware_id, "5F2C3A10-8B4E-4C2D-9A61-7E3F0B1C2D4E");
  EXPECT_EQ(c.machine_id_source, "hardware");
  EXPECT_EQ(c.build_id, "3f2a9c1");
  EXPECT_TRUE(is_fresh(c));
  EXPECT_EQ(MachineContext::load(data_dir()), c);

  SystemSnapshot s = SystemSnapshot::load_or_gather(data_dir());
  EXPECT_EQ(s.backup_status, R"(Time Machine: last backup 3h ago to "Backup Disk")");
  EXPECT_EQ(s.security_posture, "FileVault on, Firewall on, SIP enabled");
  EXPECT_EQ(s.disk_free, "Macintosh HD 55% free (251Gi avail)");
  EXPECT_EQ(s.startup_items, "1 launch agents, 1 launch daemons");
  // The uptime differs from machine to machine, so only its presence is checked.
  EXPECT_FALSE(s.uptime.empty());
  EXPECT_TRUE(is_fresh(s));
  // Reading the file back must give an equal snapshot, which shows that the gather also saved it.
  EXPECT_EQ(SystemSnapshot::load(data_dir()), s);

  // The sysctl stand-in reports this machine's own boot time, the same one the boot id uses.
  EXPECT_EQ(boot_time_via_sysctl(), boot_id());
}

}  // namespace
}  // namespace tolk::machine
