// The plutil stand-in, which the startup-item inventory and the uninstaller's bundle probes
// read property lists through on Linux: scalar extraction and JSON conversion, from a file and
// from standard input, and the failures the callers rely on.
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::platform::macos::apps {
namespace {

constexpr const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.App</string>
  <key>Name</key><string>Café &amp; "Co"</string>
  <key>Args</key><array><string>/opt/app</string><string>-d</string></array>
  <key>Nested</key><dict><key>Deep</key><integer>-7</integer></dict>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>Ratio</key><real>1.5</real>
  <key>When</key><date>2024-01-02T03:04:05Z</date>
  <key>Blob</key><data>aGVsbG8=</data>
</dict>
</plist>
)";

class PlutilStandinTest : public testing::TempEnvTest {
 protected:
  ProcessResult plutil(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    ProcessSpec spec;
    spec.program = std::string(TOLK_SOURCE_DIR) + "/standin/macos/plutil";
    spec.args = std::move(args);
    spec.input = std::move(input);
    spec.timeout = std::chrono::seconds(60);
    return RealProcessRunner().run(spec);
  }
};

TEST_F(PlutilStandinTest, ExtractsScalarsAndConvertsToJson) {
  const std::string file = (root() / "Info.plist").string();
  testing::write_file(file, kPlist);
  struct Case {
    std::string key;
    std::optional<std::string> out;  // none: fails
  };
  const std::vector<Case> cases = {
      {"CFBundleIdentifier", "com.example.App\n"},
      {"Name", "Café & \"Co\"\n"},
      {"Args.0", "/opt/app\n"},
      {"Nested.Deep", "-7\n"},
      {"On", "true\n"},
      {"Off", "false\n"},
      {"Ratio", "1.5\n"},
      {"When", "2024-01-02T03:04:05Z\n"},
      {"Blob", "aGVsbG8=\n"},
      {"Missing", std::nullopt},
      {"Args.2", std::nullopt},
      {"Args", std::nullopt},
      {"Nested", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const ProcessResult r = plutil({"-extract", c.key, "raw", "-o", "-", file});
    EXPECT_EQ(r.success(), c.out.has_value()) << r.err;
    if (c.out) {
      EXPECT_EQ(r.out, *c.out);
    }
  }

  // Dates and data have no JSON form; without them the whole list converts.
  EXPECT_FALSE(plutil({"-convert", "json", "-o", "-", file}).success());
  const std::string plain = R"(<plist version="1.0"><dict><key>Label</key><string>x</string>)"
                            R"(<key>Groups</key><array><string>g</string></array><key>N</key><integer>3</integer>)"
                            R"(<key>On</key><true/></dict></plist>)";
  const ProcessResult piped = plutil({"-convert", "json", "-o", "-", "-"}, plain);
  ASSERT_TRUE(piped.success()) << piped.err;
  EXPECT_EQ(nlohmann::json::parse(piped.out),
            nlohmann::json({{"Groups", {"g"}}, {"Label", "x"}, {"N", 3}, {"On", true}}));

  for (const std::string bad : {"not a plist", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(plutil({"-convert", "json", "-o", "-", "-"}, bad).success());
  }
  EXPECT_FALSE(plutil({"-convert", "json", "-o", "-", root().string()}).success());
  EXPECT_FALSE(plutil({"-convert", "json", "-o", "-", (root() / "absent.plist").string()}).success());
}

}  // namespace
}  // namespace tolk::platform::macos::apps
