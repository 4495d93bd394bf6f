/*
 * Builds canned tool answers and registers them on a fake process runner by program and arguments,
 * so a gather can be tested without running the real tools. The small builders make a single
 * answer each, and the two scripts register a whole set for one gather, partly from fixture files.
 * A script has to be applied before the code under test starts its tools.
 */
#pragma once
// Test helpers: scripted answers of the macOS tools, shaped as an Intel MacBook Pro answers.
#include <string>

#include "tests/support/fake_process.hpp"

namespace tolk::machine::test {

inline testing::FakeAnswer answer(std::string out) {
  testing::FakeAnswer a;
  a.out = std::move(out);
  return a;
}

inline testing::FakeAnswer exit_code(int code, std::string out = "") {
  testing::FakeAnswer a;
  a.out = std::move(out);
  a.exit_code = code;
  return a;
}

// Used for sw_vers in the failed-gather test, where the OS version must then come out as
// "Unknown".
inline testing::FakeAnswer hanging() {
  testing::FakeAnswer a;
  a.hang = true;
  return a;
}

inline testing::FakeAnswer not_startable() {
  testing::FakeAnswer a;
  a.spawn_error = true;
  return a;
}

// Every tool of a machine-context gather answers.
inline void script_mac(testing::FakeProcessRunner& f) {
  using testing::FakeProcessRunner;
  f.on("sw_vers", {"-productName"}, answer("macOS\n"));
  f.on("sw_vers", {"-productVersion"}, answer("14.5\n"));
  f.on("sysctl", {"-n", "machdep.cpu.brand_string"},
       answer("Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n"));
  f.on("sysctl", {"-n", "hw.logicalcpu"}, answer("12\n"));
  // Exactly 16 GiB: 17179869184 / 1073741824 = 16, which memory_from_memsize turns into "16 GB".
  f.on("sysctl", {"-n", "hw.memsize"}, answer("17179869184\n"));
  f.on("sysctl", {"-n", "hw.model"}, answer("MacBookPro16,1\n"));
  f.on("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"},
       answer(FakeProcessRunner::fixture("machine/ioreg_platform_expert.txt")));
  f.on("system_profiler", {"SPHardwareDataType"},
       answer(FakeProcessRunner::fixture("machine/sp_hardware.txt")));
  f.on("df", {"-Ph", "/System/Volumes/Data"},
       answer("Filesystem     Size   Used  Avail Capacity  Mounted on\n"
              "/dev/disk1s2  466Gi  201Gi  251Gi    45%    /System/Volumes/Data\n"));
  f.on("diskutil", {"info", "/System/Volumes/Data"},
       answer(FakeProcessRunner::fixture("machine/diskutil_info_data_ssd.txt")));
  f.on("system_profiler", {"SPDisplaysDataType", "-detailLevel", "mini"},
       answer(FakeProcessRunner::fixture("machine/sp_displays_three.txt")));
  // Asked for at most once until reset_build_id_for_tests() runs, because the resolved build id is
  // kept for the whole process.
  f.on("hdiutil", {"info"}, answer(FakeProcessRunner::fixture("machine/hdiutil_info.txt")));
}

// Every tool of a system-snapshot gather answers.
inline void script_snapshot_tools(testing::FakeProcessRunner& f) {
  f.on("tmutil", {"destinationinfo"},
       answer("====\nName          : Backup Disk\nKind          : Local\n"));
  f.on("tmutil", {"latestbackup"},
       answer("/Volumes/.timemachine/ABC/2024-05-01-070000.backup/2024-05-01-070000.backup\n"));
  f.on("fdesetup", {"status"}, answer("FileVault is On.\n"));
  f.on("socketfilterfw", {"--getglobalstate"}, answer("Firewall is enabled. (State = 1)\n"));
  f.on("csrutil", {"status"}, answer("System Integrity Protection status: enabled.\n"));
  // Same arguments and same output as in script_mac, so a test can apply both scripts in either
  // order.
  f.on("df", {"-Ph", "/System/Volumes/Data"},
       answer("Filesystem     Size   Used  Avail Capacity  Mounted on\n"
              "/dev/disk1s2  466Gi  201Gi  251Gi    45%    /System/Volumes/Data\n"));
  // The seconds and the printed date are the same moment when the date is read as UTC.
  f.on("sysctl", {"-n", "kern.boottime"},
       answer("{ sec = 1714550400, usec = 0 } Wed May  1 08:00:00 2024\n"));
}

}  // namespace tolk::machine::test
