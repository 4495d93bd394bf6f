#include "platform/macos/process_snapshot.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/own_processes.hpp"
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

TEST(ProcessSnapshotTest, RowsFromPsLines) {
  auto safari = parse_snapshot_line("1234 1 12.5 204800 /Applications/Safari.app/Contents/MacOS/Safari");
  ASSERT_TRUE(safari);
  EXPECT_EQ(safari->name, "Safari");
  EXPECT_EQ(safari->rss_mb, 200.0);
  EXPECT_EQ(safari->cpu_pct, 12.5);
  EXPECT_FALSE(safari->is_system);
  EXPECT_EQ(safari->app_bundle, "Safari.app");

  struct Case {
    std::string line;
    bool is_system, is_tolk;
    std::optional<std::string> bundle;
  };
  const std::vector<Case> cases = {
      {"1 0 0.0 100 /usr/libexec/trustd", true, false, std::nullopt},
      {"1 0 0.0 100 /usr", false, false, std::nullopt},
      {"1 0 0.0 100 /Library/Apple/System/x", false, false, std::nullopt},
      {"1 0 0.0 100 /Applications/Xcode.app/Contents/Developer/Applications/Simulator.app/Contents/MacOS/Simulator",
       false, false, "Xcode.app"},
      {"1 0 0.0 100 /Applications/Tolk.app/Contents/MacOS/Tolk", false, true, "Tolk.app"},
      {"1 0 0.0 100 /opt/tolk/Tolk", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_snapshot_line(c.line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->is_system, c.is_system);
    EXPECT_EQ(r->is_tolk, c.is_tolk);
    EXPECT_EQ(r->app_bundle, c.bundle);
  }
  for (const char* bad : {"12 1,5 1.0 100 /bin/x", "12 1 1,5 100 /bin/x", "12 1.0 100 /bin/x", "12 1 1.0 100", ""}) {
    EXPECT_EQ(parse_snapshot_line(bad), std::nullopt) << bad;
  }
  auto spaced = parse_snapshot_line("  7   1  0.0  1  /Applications/My  App.app/Contents/MacOS/My App");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->path, "/Applications/My App.app/Contents/MacOS/My App");
}

class ProcessSnapshotRunTest : public ::testing::Test {
 protected:
  ProcessSnapshotRunTest() {
    fake_.on("ps", {"-axo", "pid=,ppid=,pcpu=,rss=,comm="},
             prints("    7     1   5.0   1024 /sbin/launchd\n"
                    "  300     1  50.0  10240 /Applications/Tolk.app/Contents/MacOS/Tolk\r\n"
                    "  301     1   5.0 2097152 /Applications/Big.app/Contents/MacOS/Big\n"
                    "  310   300  40.0   2048 /usr/lib/WebKitWebProcess\n"
                    "garbage line\n"
                    "  302     1   nan    512 /bin/odd\n"));
  }
  // The app is pid 300: its web view, a child of it, is its own whatever its name.
  ScopedAppPid app_{300};
  FakeProcessRunner fake_;
  ScopedProcessRunner scoped_{fake_};
};

TEST_F(ProcessSnapshotRunTest, SortsCutsAndWritesTheTable) {
  auto r = MacProcessSnapshot().execute(json::object());
  EXPECT_EQ(r.output,
            "Top 5 processes by cpu (raw, uninterpreted):\n"
            "  pid    300  cpu  50.0%  mem    10.0 MB  Tolk  [tolk]\n"
            "  pid    310  cpu  40.0%  mem     2.0 MB  WebKitWebProcess  [tolk]\n"
            "  pid      7  cpu   5.0%  mem     1.0 MB  launchd\n"
            "  pid    301  cpu   5.0%  mem  2048.0 MB  Big\n"
            "  pid    302  cpu  null%  mem     0.5 MB  odd\n");
  EXPECT_EQ(r.data["count"], 5);
  EXPECT_EQ(r.data["processes"][4]["cpu_pct"], nullptr);
  EXPECT_EQ(r.data["processes"][0]["is_tolk"], true);
  ASSERT_EQ(fake_.calls().size(), 1u);
  const auto env = fake_.calls()[0].env;
  EXPECT_NE(std::find(env.begin(), env.end(), std::make_pair(std::string("LC_ALL"), std::optional<std::string>("C"))),
            env.end());
  EXPECT_TRUE(fake_.calls()[0].timeout.has_value());

  struct Case {
    json input;
    std::size_t count;
    std::string sort_by;
  };
  const std::vector<Case> cases = {
      {{{"sort_by", "mem"}, {"top", 1}}, 1, "mem"},
      {{{"sort_by", "memory"}, {"top", 0}}, 1, "cpu"},
      {{{"top", -3}}, 1, "cpu"},
      {{{"top", 500}}, 5, "cpu"},
      {{{"top", 5.0}}, 5, "cpu"},
      {{{"top", "2"}}, 5, "cpu"},
      {{{"top", 2}, {"sort_by", 1}}, 2, "cpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto out = MacProcessSnapshot().execute(c.input);
    EXPECT_EQ(out.data["count"], c.count);
    EXPECT_EQ(out.data["sort_by"], c.sort_by);
  }
  EXPECT_EQ(MacProcessSnapshot().execute(json{{"sort_by", "mem"}, {"top", 1}}).data["processes"][0]["name"], "Big");
}

TEST(ProcessSnapshotFailTest, PsThatCannotStartFailsTheCall) {
  FakeProcessRunner fake;
  ScopedProcessRunner scoped(fake);
  EXPECT_THROW(MacProcessSnapshot().execute(json::object()), Error);
  fake.on_any("ps", prints(""));
  auto r = MacProcessSnapshot().execute(json::object());
  EXPECT_EQ(r.output, "Top 0 processes by cpu (raw, uninterpreted):\n");
  EXPECT_EQ(r.data["processes"], json::array());
}

}  // namespace
}  // namespace tolk::platform::macos
