// The pure readers of tool output behind a machine-context gather, on macOS-shaped text.
#include <gtest/gtest.h>

#include "machine/machine_context.hpp"
#include "machine/tool_run.hpp"
#include "tests/support/fake_process.hpp"

namespace tolk::machine {
namespace {

using testing::FakeProcessRunner;

// Feeds captured and hand-written tool output to the functions that turn it into single fields of
// the machine context. They take text and return a value, so no process runner or clock is set up.
// Most tests walk a table of inputs and print the failing input with the mismatch. What a reader
// returns for unusable text differs: "Unknown" for OS version, memory, model and disk size, an
// empty string for disk media and GPU, and no value for the hardware and build ids.
TEST(MachineParsers, OsVersion) {
  struct Case { const char* name; const char* version; const char* want; };
  for (const Case& c : {Case{"macOS", "14.5", "macOS 14.5"}, Case{"", "14.5", "14.5"},
                        Case{"macOS", "", "macOS"}, Case{"", "", "Unknown"}}) {
    EXPECT_EQ(os_version_from(c.name, c.version), c.want) << c.name << "/" << c.version;
  }
}

// The byte count is divided by 2^30 and rounded down: 17179869184 is exactly 16 x 2^30, while
// 8589934591 is one byte short of 8 x 2^30 and gives 7. One leading plus sign is accepted. The
// largest 64-bit value still converts, and one more is refused instead of wrapping to 0. A minus
// sign, an inner space or a unit makes the whole text unusable.
TEST(MachineParsers, MemoryInWholeGibibytes) {
  struct Case { const char* in; const char* want; };
  for (const Case& c : {
           Case{"17179869184", "16 GB"},
           Case{"8589934591", "7 GB"},  // rounded down
           Case{"+17179869184", "16 GB"},
           Case{"0", "0 GB"},
           Case{"18446744073709551615", "17179869183 GB"},
           Case{"18446744073709551616", "Unknown"},  // overflows 64 bits
           Case{"", "Unknown"},
           Case{"+", "Unknown"},
           Case{"-1", "Unknown"},
           Case{"17 179869184", "Unknown"},
           Case{"16GB", "Unknown"},
       }) {
    EXPECT_EQ(memory_from_memsize(c.in), c.want) << c.in;
  }
}

// The value is what stands between the first "=" and the next one, without spaces, quotes or a
// carriage return. The first line that names the key decides: if it has no "=", a good line after
// it is not used.
TEST(MachineParsers, HardwareIdFromIoreg) {
  EXPECT_EQ(hardware_id_from_ioreg(FakeProcessRunner::fixture("machine/ioreg_platform_expert.txt")),
            "5F2C3A10-8B4E-4C2D-9A61-7E3F0B1C2D4E");
  struct Case { const char* in; std::optional<std::string> want; };
  for (const Case& c : {
           Case{"  \"IOPlatformUUID\" = \"\"\n", std::nullopt},  // empty quoted string
           Case{"  \"IOPlatformUUID\" = \"ABC\"\r\n", "ABC"},
           Case{"  \"IOPlatformUUID\" = ABC = DEF\n", "ABC"},  // up to the next "="
           Case{"  \"IOPlatformUUID\"\n  \"IOPlatformUUID\" = \"ABC\"\n", std::nullopt},  // first line only
           Case{"  \"IOPlatformSerialNumber\" = \"C02\"\n", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(hardware_id_from_ioreg(c.in), c.want) << c.in;
  }
}

// The marketing name comes from the report and the identifier from the second argument, which is
// put in brackets when both are known. The report's own "Model Identifier" line is not a
// substitute: with an empty second argument the result is "Unknown".
TEST(MachineParsers, ModelFromHardwareReportAndIdentifier) {
  std::string report = FakeProcessRunner::fixture("machine/sp_hardware.txt");
  struct Case { std::string report; const char* hw_model; const char* want; };
  for (const Case& c : {
           Case{report, "MacBookPro16,1", "MacBook Pro (MacBookPro16,1)"},
           Case{report, "", "MacBook Pro"},
           Case{"Hardware:\n  Model Identifier: MacBookPro16,1\n", "", "Unknown"},
           Case{"Hardware:\n", "MacBookPro16,1", "MacBookPro16,1"},
           // An empty name stops the search: a later line is not looked at.
           Case{"  Model Name:   \n  Model Name: iMac\n", "iMac19,1", "iMac19,1"},
       }) {
    EXPECT_EQ(model_from(c.report, c.hw_model), c.want) << c.report;
  }
}

// The row is chosen by its mount point and the size is taken from its second column. A row for
// another volume, such as a backup disk, does not count even when it is the only one.
TEST(MachineParsers, DiskSizeFromDf) {
  // Needed in front of the rows because the first line is dropped unread; the last case shows a
  // good row lost that way.
  const std::string header = "Filesystem      Size   Used  Avail Capacity  Mounted on\n";
  struct Case { std::string listing; const char* want; };
  for (const Case& c : {
           Case{header + "/dev/disk1s2   466Gi  201Gi  251Gi    45%    /System/Volumes/Data",
                "466Gi"},
           // The data volume wins even when the root comes first.
           Case{header + "/dev/disk1s1s1 500Gi 15Gi 251Gi 6% /\n"
                                      "/dev/disk1s2 466Gi 201Gi 251Gi 45% /System/Volumes/Data",
                "466Gi"},
           Case{header + "/dev/disk1s1 233Gi 15Gi 120Gi 12% /", "233Gi"},
           Case{header + "/dev/disk2s1 1.8Ti 1.0Ti 800Gi 56% /Volumes/Backup", "Unknown"},
           Case{header, "Unknown"},
           Case{"", "Unknown"},
           // Only the first line is a header, whatever it says.
           Case{"/dev/disk1s1 233Gi 15Gi 120Gi 12% /", "Unknown"},
       }) {
    EXPECT_EQ(disk_size_from_df(c.listing), c.want) << c.listing;
  }
}

// A Fusion drive is recognised before the solid-state line is considered, since that line says
// "No" for it. The value may be in either letter case, so "YES" gives SSD. A value that is neither
// yes nor no gives an empty result and not HDD.
TEST(MachineParsers, DiskMediaFromDiskutil) {
  EXPECT_EQ(disk_media_from_diskutil(FakeProcessRunner::fixture("machine/diskutil_info_data_ssd.txt")),
            "SSD");
  struct Case { const char* in; const char* want; };
  for (const Case& c : {
           Case{"   Solid State:   Yes\n", "SSD"},
           Case{"   Solid State:   No\n", "HDD"},
           Case{"   Fusion Drive:  Yes\n   Solid State:   No\n", "Fusion"},
           Case{"   Fusion Drive:  No\n   Solid State:   YES\r\n", "SSD"},
           Case{"   Solid State:   Info not available\n", ""},
           Case{"   solid state:   yes\n", ""},  // the key's letter case matters
           Case{"   Device Identifier: disk1s2\n", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(disk_media_from_diskutil(c.in), c.want) << c.in;
  }
}

// Finding a known name inside the text is not enough: "AMD Radeon Graphics" is integrated, but the
// same words followed by "Pro" are not.
TEST(MachineParsers, IntegratedAdapters) {
  struct Case { const char* name; bool integrated; };
  for (const Case& c : {
           Case{"Intel UHD Graphics 630", true}, Case{"Intel HD Graphics 530", true},
           Case{"Intel Iris Plus Graphics", true}, Case{"AMD Radeon Graphics", true},
           Case{"Microsoft Basic Display Adapter", true}, Case{"Citrix Remote Display", true},
           Case{"DisplayLink USB Device", true}, Case{"AMD Radeon Pro 5500M", false},
           Case{"AMD Radeon Graphics Pro", false}, Case{"NVIDIA GeForce GT 750M", false},
       }) {
    EXPECT_EQ(is_integrated(c.name), c.integrated) << c.name;
  }
}

// Discrete adapters are placed before integrated ones, and at most two names are kept, so A, B and
// C give "A | B". Names of equal rank keep their listed order. A single line that already holds
// two names joined by " | " is split and reordered like separate lines. Blank names are skipped.
TEST(MachineParsers, GpuFromDisplays) {
  EXPECT_EQ(gpu_from_displays(FakeProcessRunner::fixture("machine/sp_displays_three.txt")),
            "AMD Radeon Pro 5500M | Intel UHD Graphics 630");
  struct Case { const char* in; const char* want; };
  for (const Case& c : {
           Case{"  Chipset Model: Intel Iris Plus Graphics 655\n", "Intel Iris Plus Graphics 655"},
           Case{"  Chipset Model: Intel UHD Graphics 630 | AMD Radeon Pro 5300M\n",
                "AMD Radeon Pro 5300M | Intel UHD Graphics 630"},
           Case{"  Chipset Model: A\n  Chipset Model: B\n  Chipset Model: C\n", "A | B"},
           Case{"  Chipset Model:\n  Chipset Model:   \n", ""},
           Case{"Graphics/Displays:\n", ""},
       }) {
    EXPECT_EQ(gpu_from_displays(c.in), c.want) << c.in;
  }
}

// An id is a run of lower-case hex digits between the dashes of an image name that starts with
// "Tolk-". Runs of 7, 12 and 32 digits are accepted, and the id may stand before or after the
// version. A number in brackets, as added to a repeated download, is ignored, but other text there
// spoils the name. The same id twice is fine; two different ids give no result, because nothing
// tells which image is meant.
TEST(MachineParsers, BuildIdFromMountedImages) {
  EXPECT_EQ(build_id_from_hdiutil_info(FakeProcessRunner::fixture("machine/hdiutil_info.txt")),
            "3f2a9c1");
  const char* p = "image-path      : /Users/me/Downloads/";
  // Builds one listing line for an image name. The backslash case below does without the
  // "image-path" label, so the label is not required.
  auto line = [&](const char* name) { return std::string(p) + name + "\n"; };
  struct Case { std::string in; std::optional<std::string> want; };
  for (const Case& c : {
           Case{line("Tolk-1.54.0-0123abc.dmg") + line("Tolk-1.55.0-3f2a9c1.dmg"), std::nullopt},
           Case{line("Tolk-1.55.0-3f2a9c1.dmg") + line("Tolk-1.55.0-3f2a9c1.dmg"), "3f2a9c1"},
           Case{line("Tolk-1.55.0-3F2A9C1.dmg"), std::nullopt},
           Case{line("Tolk-1.55.0-3f2a9c1 (2).dmg"), "3f2a9c1"},
           Case{line("Tolk-1.55.0-3f2a9c1 ().dmg"), std::nullopt},
           Case{line("Tolk-1.55.0-3f2a9c1 (copy).dmg"), std::nullopt},
           Case{line("Tolk-1.55.0-3f2a9c1.DMG"), "3f2a9c1"},
           Case{line("Tolk-1.55.0-0123456789ab.dmg"), "0123456789ab"},
           Case{line("Tolk-1.55.0-0123456789abcdef0123456789abcdef.dmg"),
                "0123456789abcdef0123456789abcdef"},
           Case{line("Tolk-1.55.0-3f2a9c1-12345678.dmg"), "3f2a9c1"},  // 8 chars: not an id
           Case{line("Tolk-3f2a9c1-1.55.0.dmg"), "3f2a9c1"},
           Case{line("Tolk-1.55.0.dmg"), std::nullopt},
           Case{line("tolk-1.55.0-3f2a9c1.dmg"), std::nullopt},
           Case{line("Other-1.55.0-3f2a9c1.dmg"), std::nullopt},
           Case{"C:\\Users\\me\\Tolk-1.55.0-3f2a9c1.dmg\n", "3f2a9c1"},
           Case{"/dev/disk4s1\tApple_HFS\t/Volumes/Tolk\n", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(build_id_from_hdiutil_info(c.in), c.want) << c.in;
  }
}

// The space and the no-break space after "b" form one run, so no empty field appears between "b"
// and "c". The em space separates as well, and space at either end yields no field.
TEST(MachineParsers, SplitWhitespaceTakesRunsOfUnicodeSpace) {
  auto f = split_whitespace("  a\tb \u00A0c\u2003d  ");
  // The fields are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[3], "d");
}

}  // namespace
}  // namespace tolk::machine
