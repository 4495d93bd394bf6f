#include "platform/macos/system_info.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_process.hpp"

namespace tolk::platform::macos {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeProcessRunner;

FakeAnswer prints(std::string out) {
  FakeAnswer a;
  a.out = std::move(out);
  return a;
}
FakeAnswer cannot_start() {
  FakeAnswer a;
  a.spawn_error = true;
  return a;
}
FakeAnswer hangs() {
  FakeAnswer a;
  a.hang = true;
  return a;
}

std::string displays_json(const json& ndrvs) {
  return json{{"SPDisplaysDataType", json::array({{{"_name", "GPU"}}, {{"spdisplays_ndrvs", ndrvs}}})}}.dump();
}

TEST(SystemInfoTest, MemoryTexts) {
  EXPECT_EQ(memory_text("17179869184"), "16 GB");
  EXPECT_EQ(memory_text("17179869183"), "15 GB");
  EXPECT_EQ(memory_text("+17179869184"), "16 GB");
  EXPECT_EQ(memory_text(""), "");
  EXPECT_EQ(memory_text("sysctl failed: x"), "sysctl failed: x");
}

TEST(SystemInfoTest, DisplayRules) {
  struct Case {
    json entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"_name", "Color LCD"}, {"_spdisplays_pixels", "2880 x 1800"}, {"_spdisplays_resolution", "1440 x 900 @ 60.00Hz"},
        {"spdisplays_connection_type", "spdisplays_internal"}, {"spdisplays_main", "spdisplays_yes"}},
       "Color LCD — built-in · 2880 x 1800 (looks like 1440 x 900) · 60Hz · main"},
      {{{"_name", "Color LCD"}, {"_spdisplays_pixels", "1440 x 900"}, {"spdisplays_resolution", "1440 x 900 @ 59.94Hz"}},
       "Color LCD — external · 1440 x 900 · 60Hz"},
      {{{"_name", "spdisplays_display"}, {"_spdisplays_resolution", "1920 x 1080"}, {"spdisplays_mirror", "spdisplays_on"}},
       "Unnamed display — external · 1920 x 1080 · mirrored"},
      {{{"_name", "TV"}, {"_spdisplays_resolution", "3840 x 2160 @ Variable"}, {"spdisplays_display_type", "built-in retina"}},
       "TV — built-in · 3840 x 2160"},
      {{{"_name", "Half"}, {"_spdisplays_resolution", "800 x 600 @ 60.5HzHz"}}, "Half — external · 800 x 600 · 60Hz"},
      {json::array(), "Unnamed display — external"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto displays = parse_displays(displays_json(json::array({c.entry})));
    ASSERT_TRUE(displays);
    EXPECT_EQ(display_section(displays), "1 connected\n" + c.line);
  }
  auto none = parse_displays(R"({"SPDisplaysDataType":[{"_name":"GPU"}]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(display_section(none), "0 connected");
  for (const char* bad : {"", "not json", R"({"SPDisplaysDataType":{}})", "{}"}) {
    EXPECT_EQ(parse_displays(bad), std::nullopt) << bad;
  }
}

TEST(SystemInfoTest, WholeResultAndAProbeThatNeverAnswers) {
  FakeProcessRunner fake;
  ScopedProcessRunner scoped(fake);
  fake.on("sw_vers", {}, prints("ProductName:\tmacOS\nProductVersion:\t14.5\n"));
  fake.on("sysctl", {"-n", "machdep.cpu.brand_string"}, prints("Apple M2\n"));
  fake.on("sysctl", {"-n", "hw.ncpu"}, prints("8\n"));
  fake.on("sysctl", {"-n", "hw.memsize"}, prints("17179869184\n"));
  fake.on("system_profiler", {"SPDisplaysDataType", "-json"},
          prints(displays_json(json::array({{{"_name", "Color LCD"}, {"_spdisplays_resolution", "1512 x 982 @ 120.00Hz"}}}))));
  auto r = MacSystemInfo().execute(json::object());
  EXPECT_EQ(r.output,
            "=== macOS Version ===\nProductName:\tmacOS\nProductVersion:\t14.5\n=== CPU ===\nApple M2 (8 cores)\n\n"
            "=== Memory ===\n16 GB\n\n=== Displays ===\n1 connected\nColor LCD — external · 1512 x 982 · 120Hz");
  EXPECT_EQ(r.data["cores"], "8");
  EXPECT_EQ(r.data["displays"][0],
            json::parse(R"({"builtin":false,"looks_like":"1512 x 982","main":false,"mirrored":false,
                            "name":"Color LCD","pixels":null,"refresh_hz":120.0})"));

  FakeProcessRunner hung;
  ScopedProcessRunner scoped_hung(hung);
  hung.on_any("sw_vers", cannot_start());
  hung.on_any("sysctl", hangs());
  hung.on_any("system_profiler", hangs());
  auto h = MacSystemInfo().execute(json::object());
  EXPECT_NE(h.output.find("=== Displays ===\nCould not read displays (system_profiler did not answer)."), std::string::npos);
  EXPECT_EQ(h.data["displays"], nullptr);
  EXPECT_EQ(h.data["sw_vers"].get<std::string>().rfind("sw_vers failed: ", 0), 0u);
  EXPECT_EQ(h.data["memory"], "sysctl failed: no answer within 10s");
  for (const auto& call : hung.calls()) EXPECT_TRUE(call.timeout.has_value()) << call.program;
}

TEST(DiskUsageTest, LocalVolumesUnderADeadline) {
  FakeProcessRunner fake;
  ScopedProcessRunner scoped(fake);
  fake.on("df", {"-h", "-l"}, prints("Filesystem Size\n/dev/disk1 466Gi\n\n"));
  auto r = MacDiskUsage().execute(json::object());
  EXPECT_EQ(r.output, "Filesystem Size\n/dev/disk1 466Gi\n\n");
  EXPECT_EQ(r.data, json::parse(R"({"raw_output":"Filesystem Size\n/dev/disk1 466Gi"})"));
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].timeout, std::chrono::nanoseconds(kDfTimeout));

  FakeProcessRunner missing;
  ScopedProcessRunner scoped_missing(missing);
  missing.on_any("df", cannot_start());
  auto m = MacDiskUsage().execute(json::object());
  EXPECT_EQ(m.output.rfind("df failed: ", 0), 0u);
  EXPECT_EQ(m.data["raw_output"], m.output);
}

}  // namespace
}  // namespace tolk::platform::macos
