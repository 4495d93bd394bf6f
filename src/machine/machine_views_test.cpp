// The prompt text, wire facts and compact summary of a machine context, and the command.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "machine/machine_context.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::machine {
namespace {

// Tests how a machine context is shown: prompt text, wire facts, compact summary, and the command
// that returns the cached record. Two builders supply the data: this one knows only platform and
// arch, so a test can set just the fields it is about, and full() fills in the rest on top of it.
// Expected texts are spelled out whole, which pins order, separators and units together. Only the
// command test touches the disk.
MachineContext all_unknown() {
  MachineContext c;
  c.platform = "macos";
  c.arch = "x86_64";
  c.model = c.os_version = c.cpu = c.cpu_cores = c.memory = c.disk = "Unknown";
  c.machine_id_source = "fallback";
  c.gathered_at = "2024-05-01T10:00:00+00:00";
  return c;
}

MachineContext full() {
  MachineContext c = all_unknown();
  c.model = "MacBook Pro (MacBookPro16,1)";
  c.os_version = "macOS 14.5";
  c.cpu = "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz";
  c.cpu_cores = "12";
  c.memory = "16 GB";
  c.disk = "466Gi";
  c.disk_media = "SSD";
  c.gpu = "AMD Radeon Pro 5300M | Intel UHD Graphics 630";
  c.hardware_id = "5F2C3A10";
  c.build_id = "3f2a9c1";
  c.machine_id_source = "hardware";
  return c;
}

// std::string(n, c) repeats a single byte, which cannot build a run of a multi-byte character.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(MachineViews, NothingKnownLeavesOnlyPlatformAndArch) {
  MachineContext c = all_unknown();
  // disk_media is set but empty while gpu stays null, so both forms of a missing optional are
  // covered.
  c.disk_media = "";
  EXPECT_EQ(c.to_prompt_string(), "Platform: macos (x86_64)");
  MachineFacts f = c.wire_facts();
  EXPECT_EQ(f, (MachineFacts{"macos", "x86_64", {}, {}, {}, {}, {}, {}, {}, {}}));
  ojson j;
  to_json(j, f);
  // Missing facts are left out of the object, not written as null.
  EXPECT_EQ(tolk::to_compact(j), R"({"platform":"macos","arch":"x86_64"})");
  // The summary shows arch but has no part for the platform.
  EXPECT_EQ(c.to_compact(), "x86_64");
}

TEST(MachineViews, FullContext) {
  MachineContext c = full();
  EXPECT_EQ(c.to_prompt_string(),
            "Platform: macos (x86_64)\n"
            "Model: MacBook Pro (MacBookPro16,1)\n"
            "OS Version: macOS 14.5\n"
            "CPU: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n"
            "CPU Cores: 12\n"
            "Memory: 16 GB\n"
            "Disk: 466Gi\n"
            "Disk Type: SSD\n"
            "GPU: AMD Radeon Pro 5300M | Intel UHD Graphics 630");
  EXPECT_EQ(c.to_compact(),
            "MacBook Pro (MacBookPro16,1) \u00B7 Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz \u00B7 "
            "12 cores \u00B7 16 GB RAM \u00B7 AMD Radeon Pro 5300M | Intel UHD Graphics 630 \u00B7 "
            "466Gi disk \u00B7 SSD \u00B7 macOS 14.5 \u00B7 x86_64");
  // Identifiers never travel with the facts; written directly the keys keep field order,
  // as a sorted value they come out in byte order.
  ojson ordered;
  to_json(ordered, c.wire_facts());
  EXPECT_EQ(tolk::to_compact(ordered),
            R"j({"platform":"macos","arch":"x86_64","model":"MacBook Pro (MacBookPro16,1)",)j"
            R"j("os_version":"macOS 14.5","cpu":"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz",)j"
            R"j("cpu_cores":"12","memory":"16 GB","disk":"466Gi","disk_media":"SSD",)j"
            R"j("gpu":"AMD Radeon Pro 5300M | Intel UHD Graphics 630"})j");
  json sorted;
  to_json(sorted, c.wire_facts());
  // The json type sorts its keys, so "arch" comes ahead of "platform", the first field written.
  EXPECT_EQ(sorted.begin().key(), "arch");
  EXPECT_FALSE(sorted.contains("hardware_id"));
  EXPECT_FALSE(sorted.contains("build_id"));
}

TEST(MachineViews, GpuEqualToCpuIsNotRepeated) {
  MachineContext c = all_unknown();
  c.cpu = "Apple M1";
  c.gpu = "Apple M1";
  EXPECT_EQ(c.to_prompt_string(), "Platform: macos (x86_64)\nCPU: Apple M1");
  EXPECT_EQ(c.to_compact(), "Apple M1 \u00B7 x86_64");
  // The facts keep the GPU even though both texts drop the repeat.
  EXPECT_EQ(c.wire_facts().gpu, "Apple M1");
}

TEST(MachineViews, CoresAndMemoryCarryTheirUnits) {
  MachineContext c = all_unknown();
  c.cpu_cores = "12";
  c.memory = "16 GB";
  EXPECT_EQ(c.to_compact(), "12 cores \u00B7 16 GB RAM \u00B7 x86_64");
  EXPECT_EQ(c.to_prompt_string(), "Platform: macos (x86_64)\nCPU Cores: 12\nMemory: 16 GB");
}

TEST(MachineViews, CompactCutsTheLongestPartInCharacters) {
  // 150 two-byte characters + 98 + 6 + two separators = 260 characters.
  MachineContext c = all_unknown();
  c.model = repeat("\u00E9", 150);
  c.cpu = std::string(98, 'c');
  // The sum exceeds the limit by 60, and one more character makes room for the ellipsis: 150 - 61
  // leaves 89.
  std::string s = c.to_compact();
  // Counted in characters, because each "é" takes two bytes and the byte length is well above 200.
  EXPECT_EQ(char_count(s), 200u);
  EXPECT_EQ(s, repeat("\u00E9", 89) + "\u2026 \u00B7 " + std::string(98, 'c') + " \u00B7 x86_64");
}

TEST(MachineViews, CompactCutFloorMovesOnToTheNextLongestPart) {
  // Three 100-character parts: 306 characters with separators.
  MachineContext c = all_unknown();
  c.model = std::string(100, 'a');
  c.cpu = std::string(100, 'b');
  c.arch = std::string(100, 'c');
  // Among equals the last is cut first. The excess of 107 is more than arch has, so arch falls to
  // the floor of 8 plus an ellipsis. The sum is then 215, and cpu, the later of the two remaining,
  // loses 16 and keeps 84 plus an ellipsis, which makes exactly 200.
  std::string s = c.to_compact();
  EXPECT_EQ(s, std::string(100, 'a') + " \u00B7 " + std::string(84, 'b') + "\u2026 \u00B7 " +
                   std::string(8, 'c') + "\u2026");
  EXPECT_EQ(char_count(s), 200u);
}

class MachineContextCommand : public testing::TempEnvTest {};

TEST_F(MachineContextCommand, NullBeforeAnyGatherThenTheWholeRecord) {
  // Saving needs an existing directory, and the command must answer null while it is still empty.
  std::filesystem::create_directories(data_dir());
  EXPECT_TRUE(get_machine_context_command(data_dir()).is_null());
  MachineContext::save(full(), data_dir());
  json j = get_machine_context_command(data_dir());
  ASSERT_TRUE(j.is_object());
  // All sixteen fields are present, since the record writes its empty optionals as null where the
  // wire facts omit them.
  EXPECT_EQ(j.size(), 16u);
  EXPECT_TRUE(j["windows_install"].is_null());
  EXPECT_TRUE(j["windows_elevation"].is_null());
  EXPECT_EQ(j["hardware_id"], "5F2C3A10");
  EXPECT_EQ(j.begin().key(), "arch");  // keys in byte order
  // A damaged cache reaches the caller as null, not as an exception.
  testing::write_file(data_dir() / kMachineContextFile, "{not json");
  EXPECT_TRUE(get_machine_context_command(data_dir()).is_null());
}

}  // namespace
}  // namespace tolk::machine
