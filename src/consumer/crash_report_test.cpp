// The crash-report reader.
#include "consumer/crash_report.hpp"

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::consumer::crash_report {
namespace {

namespace fs = std::filesystem;
using tolk::testing::write_file;

TEST(IpsTime, ParsesTheReportTimestampShape) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Most readable rows describe one instant, 2024-01-15 18:30:45 UTC, in different ways. The
  // "x0100" row lies 3'600'000 ms earlier because its hour is subtracted, and 5.5e1 seconds are
  // 55, ten seconds later. The last seven rows each break the shape in one place.
  const std::vector<Case> cases = {
      {"2024-01-15 10:30:45.00 -0800", 1'705'343'445'000},
      {"2024-01-15 18:30:45 +0000", 1'705'343'445'000},
      {"2024-01-15 18:30:45", 1'705'343'445'000},         // no offset: UTC
      {"2024-01-16 03:30:45.25 +0900", 1'705'343'445'250},
      {"2024-01-15 18:30:45 Z", 1'705'343'445'000},        // another offset shape is ignored
      {"2024-01-15 18:30:45 \xC3\xA9+10", 1'705'343'445'000},  // five bytes, not ASCII
      {"2024-01-15 18:30:45 x0100", 1'705'339'845'000},    // any sign but "-" subtracts
      {"2024-01-15 18:30:5.5e1 +0000", 1'705'343'455'000},  // seconds may carry an exponent
      {"1970-01-01 00:00:00 +0000", 0},
      {"1969-12-31 23:59:59.9 +0000", -100},
      {"2024-02-30 00:00:00 +0000", 1'709'251'200'000},   // no range check: March 1st
      {"2024-01-15 18:30:45 +0000 extra", std::nullopt},  // the clock holds a space
      {"2024-01-15T18:30:45Z", std::nullopt},              // no space
      {"2024-01 18:30:45", std::nullopt},
      {"2024-01-15 18:30", std::nullopt},
      {"2024-xx-15 18:30:45", std::nullopt},
      {"2024-01-15 18:30:zz", std::nullopt},
      {"2024-01-15 18:30:0x1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so the epoch row must give a real 0 and not a missing value.
    EXPECT_EQ(parse_ips_time(c.text), c.want);
  }
}

TEST(CrashSummary, TakesEachKeyOnlyWithTheRightType) {
  // With HOME unset, the path in frame 3 must still be shortened to "~/x": the expected text does
  // not depend on who runs the test.
  ScopedEnv env({{"HOME", std::nullopt}});
  // The bug type is a number here, and since text is required it is missing from the expected
  // summary.
  json header = {{"os_version", "macOS 14.5 (23F79)"}, {"bug_type", 309}};
  json frames = json::array();
  // Twelve frames, more than the eight that are kept, alternating between images 0 and 1 so that a
  // wrong image lookup shows.
  for (int i = 0; i < 12; ++i) frames.push_back({{"imageIndex", i % 2}, {"symbol", "f" + std::to_string(i)}});
  frames[1] = {{"imageIndex", 3}};           // beyond the three images
  frames[2] = "not a frame";                 // not an object
  frames[3] = {{"imageIndex", 0}, {"symbol", "open /Users/alice/x"}};
  // The faulting thread is the second one. The first is an empty object, so reading the wrong
  // thread would lose the frames.
  json body = {{"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
               {"termination", {{"indicator", "Segmentation fault"}, {"byProc", "exc handler"}, {"byPid", 4242}}},
               {"faultingThread", 1},
               {"threads", {json::object(), {{"frames", frames}}}},
               {"usedImages", {{{"name", "Tolk"}}, {{"name", "libsystem"}}, {{"x", 1}}}}};
  // Frames 1 and 2 both end as "?", one for an image index past the list and a missing symbol, the
  // other for not being an object. A bad frame keeps its place, so the later ones do not move up.
  json want = {{"os_version", "macOS 14.5 (23F79)"},
               {"exception", "EXC_BAD_ACCESS"},
               {"signal", "SIGSEGV"},
               {"termination", "Segmentation fault"},
               {"killed_by", "exc handler"},
               {"killed_by_pid", 4242},
               {"frames", {"Tolk`f0", "?", "?", "Tolk`open ~/x", "Tolk`f4", "libsystem`f5", "Tolk`f6", "libsystem`f7"}}};
  EXPECT_EQ(summarize(header, body), want);

  // A fraction and a text are refused, and so is 9223372036854775808, which is 2^63 and one too
  // many for a signed 64-bit number. A negative pid is kept, unlike a negative thread or image
  // index.
  for (const auto& [by_pid, present] : std::vector<std::pair<json, bool>>{
           {1.5, false}, {json::parse("9223372036854775808"), false}, {-1, true}, {"7", false}}) {
    SCOPED_TRACE(by_pid.dump());
    json s = summarize(json::object(), {{"termination", {{"byPid", by_pid}}}});
    EXPECT_EQ(s.contains("killed_by_pid"), present);
    if (present) {
      EXPECT_EQ(s["killed_by_pid"], by_pid);
    }
  }
  // No usable faulting thread, or an empty one: no frames.
  EXPECT_EQ(summarize(json::object(), {{"threads", {{{"frames", {"x"}}}}}, {"faultingThread", 1}}), json::object());
  // Here the thread index is valid and the list is empty: the key must be absent, not hold an
  // empty array.
  EXPECT_EQ(summarize(json::object(), {{"threads", {{{"frames", json::array()}}}}, {"faultingThread", 0}}), json::object());
  // Arguments that are not objects give an empty object, neither null nor an exception.
  EXPECT_EQ(summarize("not an object", 42), json::object());
}

// Writes reports at chosen distances from a fixed heartbeat and searches for them with the same
// name, pid and start, so that a test differs from a plain match just in what it passes to report.
class FindFor : public tolk::testing::TempEnvTest {
 protected:
  static constexpr std::int64_t kHeartbeat = 1'705'343'445'000;  // 2024-01-15 18:30:45 UTC
  // The run starts 20 s before its last heartbeat. With the 1 s of slack, the earliest report that
  // can match lies at an offset of -21'000 ms.
  static constexpr std::int64_t kStart = kHeartbeat - 20'000;
  static constexpr std::uint32_t kPid = 4242;

  fs::path folder() const { return home() / "Library/Logs/DiagnosticReports"; }
  // A report whose time lies `offset_ms` from the last heartbeat.
  void report(const std::string& file, std::int64_t offset_ms, json header_extra = json::object(),
              json body = {{"pid", kPid}}) {
    std::int64_t t = kHeartbeat + offset_ms;
    std::int64_t secs = t / 1000, ms = t % 1000;
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    // Broken down as UTC to agree with the "+0000" in the stamp, whatever the time zone of the
    // machine.
    gmtime_r(&tt, &tm);
    char stamp[64];
    // The milliseconds need their three digits: 5 ms written without padding would read as ".5",
    // half a second.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d +0000", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    // The bug type carries the file name, because the summary repeats it and so shows which file
    // was chosen.
    json header = {{"name", "Tolk"}, {"timestamp", stamp}, {"bug_type", file}};
    // Applied after the defaults, so a case can replace the name or the timestamp, even with null.
    header.update(header_extra);
    // dump writes each object on one line, so the first line break is the one between header and
    // body.
    write_file(folder() / file, header.dump() + "\n" + body.dump());
  }
  std::optional<json> find() const { return find_for("Tolk", kHeartbeat, kPid, kStart); }
};

TEST_F(FindFor, NothingWithoutHomeOrFolder) {
  // HOME is set here but the report folder does not exist yet; below it is the other way round.
  EXPECT_FALSE(find());
  report("Tolk-1.ips", 0);
  ScopedEnv env({{"HOME", std::nullopt}});
  EXPECT_FALSE(find());
}

TEST_F(FindFor, MatchingRules) {
  struct Case {
    const char* name;
    // A function and not a finished file: the folder is emptied before each case, so the report
    // must be written after that.
    std::function<void()> setup;
    bool matches;
  };
  // Each row departs from the first in one respect. The time rows sit on both sides of a limit:
  // -20'500 and -21'500 ms around the start with its slack, 600'000 and 600'001 ms around the
  // window, whose edge still matches.
  const std::vector<Case> cases = {
      {"a plain match", [this] { report("Tolk-1.ips", 0); }, true},
      {"another extension", [this] { report("Tolk-1.crash", 0); }, false},
      {"upper-case extension", [this] { report("Tolk-1.IPS", 0); }, false},
      {"file of another process", [this] { report("Other-1.ips", 0); }, false},
      {"in a subfolder", [this] { report("Retired/Tolk-1.ips", 0); }, false},
      {"no line break",
       [this] { write_file(folder() / "Tolk-1.ips", R"({"name":"Tolk","timestamp":"2024-01-15 18:30:45"})"); },
       false},
      {"body not JSON",
       [this] {
         write_file(folder() / "Tolk-1.ips", "{\"name\":\"Tolk\",\"timestamp\":\"2024-01-15 18:30:45\"}\n{pid");
       },
       false},
      {"a null name is not a missing one", [this] { report("Tolk-1.ips", 0, {{"name", nullptr}, {"app_name", "Tolk"}}); },
       false},  // "name": null is present, and not a string
      {"name another string", [this] { report("Tolk-1.ips", 0, {{"name", "Other"}, {"app_name", "Tolk"}}); }, false},
      {"another pid", [this] { report("Tolk-1.ips", 0, json::object(), {{"pid", 1}}); }, false},
      {"pid as text", [this] { report("Tolk-1.ips", 0, json::object(), {{"pid", "4242"}}); }, false},
      {"timestamp without the shape", [this] { report("Tolk-1.ips", 0, {{"timestamp", "yesterday"}}); }, false},
      {"1.5 s before the start", [this] { report("Tolk-1.ips", -21'500); }, false},
      {"0.5 s before the start", [this] { report("Tolk-1.ips", -20'500); }, true},
      {"10 min after the heartbeat", [this] { report("Tolk-1.ips", 600'000); }, true},
      {"10 min and 1 ms after", [this] { report("Tolk-1.ips", 600'001); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind; otherwise its report could match in place of the
    // one under test.
    fs::remove_all(folder());
    c.setup();
    EXPECT_EQ(find().has_value(), c.matches);
  }
  // With the name key missing altogether, app_name counts.
  fs::remove_all(folder());
  // Written by hand because report always puts a name in the header, and a null would not count as
  // missing.
  write_file(folder() / "Tolk-2.ips",
             json{{"app_name", "Tolk"}, {"timestamp", "2024-01-15 18:30:45 +0000"}}.dump() + "\n" + json{{"pid", kPid}}.dump());
  EXPECT_TRUE(find());
}

TEST_F(FindFor, TheReportClosestToTheHeartbeatWins) {
  // The distances are 30'000, 19'900 and 20'000 ms. The second wins although it lies before the
  // heartbeat, because the sign plays no part in the choice; it still shows in the reported age.
  report("Tolk-a.ips", 30'000);
  report("Tolk-b.ips", -20'000 + 100);  // 19.9 s before the heartbeat
  report("Tolk-c.ips", 20'000);
  auto found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["bug_type"], "Tolk-b.ips");
  EXPECT_EQ((*found)["report_age_ms"], -19'900);
  // Without the winner the next nearest must come up, 20'000 ms against 30'000, whatever order the
  // folder lists them in.
  fs::remove(folder() / "Tolk-b.ips");
  found = find();
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["report_age_ms"], 20'000);
}

}  // namespace
}  // namespace tolk::consumer::crash_report
