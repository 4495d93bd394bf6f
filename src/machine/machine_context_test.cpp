// Gathering the machine context through scripted tools, and its cache file.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/time.hpp"
#include "machine/mac_test_script.hpp"
#include "machine/machine_context.hpp"
#include "machine/tool_run.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::machine {
namespace {

using testing::FakeProcessRunner;
namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace test;

// Checks how the machine context is gathered, cached, reloaded and refreshed, with scripted tool
// answers and a clock that stands still. A test scripts answers per command line, calls into
// MachineContext, then inspects the returned record, the cache file and the calls the fake runner
// recorded. Scripting the same command again replaces its earlier answer, while the recorded calls
// keep adding up. The resolved build id outlives a single gather, so the fixture clears it on both
// sides of a test. Reading the cache text needs no tools and is tested without the fixture.
std::size_t count_calls(const FakeProcessRunner& f, const std::string& line) {
  auto lines = f.call_lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    // Comparing the end of the line keeps paths apart: "df -Ph /" does not match a call that ends
    // in "/System/Volumes/Data".
    return l.ends_with(line);
  }));
}

class MachineContextTest : public testing::TempEnvTest {
 protected:
  // The start time is 2024-05-01 10:00:00 UTC, which is the gathered_at text the tests expect.
  MachineContextTest() : clock_(from_unix_secs(1'714'557'600)), scoped_clock_(clock_), runner_scope_(fake_) {
    // An id resolved by an earlier test in the same process would otherwise be returned without
    // asking hdiutil.
    reset_build_id_for_tests();
    // Saving does not create the directory, so it has to exist before a test writes the cache.
    fs::create_directories(data_dir());
  }
  ~MachineContextTest() override { reset_build_id_for_tests(); }

  fs::path cache() const { return data_dir() / kMachineContextFile; }

  // A complete record, gathered at the current moment, which counts as fresh. Its build id and its
  // single GPU differ from what the scripted tools report, so a test can tell a kept value from a
  // gathered one.
  MachineContext sample() const {
    MachineContext c;
    c.platform = "macos";
    c.arch = "x86_64";
    c.model = "MacBook Pro (MacBookPro16,1)";
    c.os_version = "macOS 14.5";
    c.cpu = "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz";
    c.cpu_cores = "12";
    c.memory = "16 GB";
    c.disk = "466Gi";
    c.disk_media = "SSD";
    c.gpu = "AMD Radeon Pro 5500M";
    c.build_id = "0123abc";
    c.hardware_id = "HW-1";
    c.machine_id_source = "hardware";
    c.gathered_at = rfc3339(clock_.now());
    return c;
  }

  // Declaration order matters: the clock and the fake come before the scopes that install them, so
  // they are built first and destroyed last.
  ManualClock clock_;
  ScopedClock scoped_clock_;
  FakeProcessRunner fake_;
  ScopedProcessRunner runner_scope_;
};

TEST_F(MachineContextTest, GatherReadsEveryTool) {
  script_mac(fake_);
  // The id is handed in and stored as given; no image listing is needed for it.
  MachineContext c = MachineContext::gather_with_build_id("3f2a9c1");
  EXPECT_EQ(c.platform, "macos");
  EXPECT_EQ(c.arch, "x86_64");
  EXPECT_EQ(c.os_version, "macOS 14.5");
  EXPECT_EQ(c.cpu, "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz");
  EXPECT_EQ(c.cpu_cores, "12");
  EXPECT_EQ(c.memory, "16 GB");
  EXPECT_EQ(c.model, "MacBook Pro (MacBookPro16,1)");
  EXPECT_EQ(c.disk, "466Gi");
  EXPECT_EQ(c.disk_media, "SSD");
  // Both adapters are kept, the discrete one first, joined by " | ".
  EXPECT_EQ(c.gpu, "AMD Radeon Pro 5500M | Intel UHD Graphics 630");
  EXPECT_EQ(c.hardware_id, "5F2C3A10-8B4E-4C2D-9A61-7E3F0B1C2D4E");
  EXPECT_EQ(c.machine_id_source, "hardware");
  EXPECT_EQ(c.build_id, "3f2a9c1");
  EXPECT_FALSE(c.windows_elevation);
  EXPECT_FALSE(c.windows_install);
  EXPECT_EQ(c.gathered_at, "2024-05-01T10:00:00+00:00");
  // The root volume is only asked about when the data volume gives nothing.
  EXPECT_EQ(count_calls(fake_, "df -Ph /"), 0u);
  EXPECT_EQ(count_calls(fake_, "diskutil info /"), 0u);
}

// One hung tool must not hold the gather lock for ever: every run carries a deadline.
TEST_F(MachineContextTest, EveryToolRunsUnderADeadlineAndAHangFallsBack) {
  // hdiutil is in the list because resolving the build id below runs a tool as well.
  for (const char* tool : {"sw_vers", "sysctl", "ioreg", "system_profiler", "df", "diskutil", "hdiutil"})
    fake_.on_any(tool, hanging());
  MachineContext c = MachineContext::gather_with_build_id(resolve_build_id());
  EXPECT_EQ(c.os_version, "Unknown");
  EXPECT_EQ(c.cpu, "Unknown");
  EXPECT_EQ(c.cpu_cores, "Unknown");
  EXPECT_EQ(c.memory, "Unknown");
  EXPECT_EQ(c.model, "Unknown");
  EXPECT_EQ(c.disk, "Unknown");
  // Comparing with "" passes only when the optional holds a value, so a failed tool leaves an
  // empty text here and not null. The difference matters to a refresh, which takes a null gpu as
  // an incomplete record.
  EXPECT_EQ(c.disk_media, "");
  EXPECT_EQ(c.gpu, "");
  EXPECT_FALSE(c.hardware_id);
  EXPECT_EQ(c.machine_id_source, "fallback");
  EXPECT_FALSE(c.build_id);
  auto calls = fake_.calls();
  // Without this check the loop below would pass with nothing to look at.
  ASSERT_FALSE(calls.empty());
  for (const auto& spec : calls) {
    ASSERT_TRUE(spec.timeout.has_value()) << spec.program;
    // This is an upper bound, so the hdiutil deadline has to stay within the quick-tool limit too.
    EXPECT_LE(*spec.timeout, std::chrono::nanoseconds(kQuickToolTimeout)) << spec.program;
  }
}

TEST_F(MachineContextTest, FallbacksToTheRootVolume) {
  script_mac(fake_);
  // df for the data volume prints its header only; diskutil knows nothing of the data volume.
  fake_.on("df", {"-Ph", "/System/Volumes/Data"}, answer("Filesystem Size Used Avail Capacity Mounted on\n"));
  fake_.on("df", {"-Ph", "/"}, answer("Filesystem Size Used Avail Capacity Mounted on\n"
                                      "/dev/disk1s1 233Gi 15Gi 120Gi 12% /\n"));
  // diskutil does run here but reports failure, which is the case where the root volume is asked
  // about next.
  fake_.on("diskutil", {"info", "/System/Volumes/Data"}, exit_code(1, "Could not find disk\n"));
  // "Solid State: No" alone would read as HDD; the Fusion line takes precedence.
  fake_.on("diskutil", {"info", "/"}, answer("   Fusion Drive: Yes\n   Solid State: No\n"));
  MachineContext c = MachineContext::gather_with_build_id(std::nullopt);
  EXPECT_EQ(c.disk, "233Gi");
  EXPECT_EQ(c.disk_media, "Fusion");

  // Neither listing has a matching line; a diskutil that cannot run is not tried again.
  fake_.on("df", {"-Ph", "/"}, answer("Filesystem Size Used Avail Capacity Mounted on\n"));
  fake_.on("diskutil", {"info", "/System/Volumes/Data"}, not_startable());
  // The first gather already asked about the root, so the second is judged by the change in the
  // count and not by zero.
  std::size_t before = count_calls(fake_, "diskutil info /");
  c = MachineContext::gather_with_build_id(std::nullopt);
  EXPECT_EQ(c.disk, "Unknown");
  EXPECT_EQ(c.disk_media, "");
  EXPECT_EQ(count_calls(fake_, "diskutil info /"), before);
}

TEST_F(MachineContextTest, OsVersionAndModelFromPartialAnswers) {
  script_mac(fake_);
  // With the product name missing, the version stands alone, without "Unknown" or a leading space.
  fake_.on("sw_vers", {"-productName"}, exit_code(1));
  // The report has no model name, so the bare hardware identifier becomes the model.
  fake_.on("system_profiler", {"SPHardwareDataType"}, answer("Hardware:\n"));
  MachineContext c = MachineContext::gather_with_build_id(std::nullopt);
  EXPECT_EQ(c.os_version, "14.5");
  EXPECT_EQ(c.model, "MacBookPro16,1");
  // An empty quoted UUID counts as no id, and the id source changes to "fallback" with it.
  fake_.on("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}, answer("  \"IOPlatformUUID\" = \"\"\n"));
  c = MachineContext::gather_with_build_id(std::nullopt);
  EXPECT_FALSE(c.hardware_id);
  EXPECT_EQ(c.machine_id_source, "fallback");
}

TEST_F(MachineContextTest, BuildIdIsResolvedOncePerProcess) {
  fake_.on("hdiutil", {"info"}, answer(FakeProcessRunner::fixture("machine/hdiutil_info.txt")));
  EXPECT_EQ(resolve_build_id(), "3f2a9c1");
  // This listing carries a different seven-digit id, so a second lookup would show in the result
  // as well as in the call count.
  fake_.on("hdiutil", {"info"}, answer("image-path : /x/Tolk-1.55.0-0000000.dmg\n"));
  EXPECT_EQ(resolve_build_id(), "3f2a9c1");
  EXPECT_EQ(count_calls(fake_, "hdiutil info"), 1u);
  auto spec = fake_.calls().front();
  ASSERT_TRUE(spec.timeout);
  EXPECT_EQ(*spec.timeout, std::chrono::nanoseconds(kHdiutilTimeout));
}

TEST_F(MachineContextTest, HdiutilInfoRefusesFailuresAndNonUtf8) {
  // The output names a usable image, yet the exit status alone is enough to refuse it.
  fake_.on("hdiutil", {"info"}, exit_code(1, "image-path : /x/Tolk-1.55.0-3f2a9c1.dmg\n"));
  EXPECT_FALSE(hdiutil_info());
  // The byte 0xff cannot occur in UTF-8. One such byte discards the whole listing, including the
  // good line before it.
  fake_.on("hdiutil", {"info"}, answer("image-path : /x/Tolk-1.55.0-3f2a9c1.dmg\n\xff\n"));
  EXPECT_FALSE(hdiutil_info());
  EXPECT_FALSE(resolve_build_id());
}

TEST_F(MachineContextTest, FileRoundTripsInFieldOrder) {
  MachineContext c = sample();
  // Filling the nested object puts it through the round trip as well, backslashes included.
  c.windows_install = WindowsInstall{"C:\\Program Files\\Tolk", true, false};
  MachineContext::save(c, data_dir());
  std::string text = *read_file(cache());
  EXPECT_EQ(text, machine_context_file_text(c));
  EXPECT_TRUE(text.starts_with("{\n  \"platform\": \"macos\",\n  \"arch\": \"x86_64\",\n  \"model\""));
  EXPECT_TRUE(text.ends_with("\"gathered_at\": \"2024-05-01T10:00:00+00:00\"\n}"));  // no final line feed
  // An absent optional is written as an explicit null, not left out.
  EXPECT_NE(text.find("\"windows_elevation\": null"), std::string::npos);
  EXPECT_LT(text.find("\"windows_install\""), text.find("\"gathered_at\""));
  EXPECT_EQ(MachineContext::load(data_dir()), c);
  // Written through a temporary sibling that does not stay behind.
  std::vector<fs::path> entries{fs::directory_iterator(data_dir()), fs::directory_iterator()};
  // Stops the test before entries[0] is read from an empty list.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename(), kMachineContextFile);
}

// Reading needs platform, arch and gathered_at, and refuses repeated keys, wrong types and text
// after the object. Unknown keys are skipped. A null is accepted for an optional field such as gpu
// but not for a plain text field such as model, and a windows_install object must have both of its
// flags.
TEST(MachineContextFile, StrictReading) {
  const std::string base =
      R"("platform":"macos","arch":"x86_64","gathered_at":"2024-05-01T10:00:00+00:00")";
  struct Case { std::string text; bool loads; };
  for (const Case& c : {
           Case{"{" + base + "}", true},
           Case{"  \n{" + base + R"(,"future_key":[1,2]})" + "\n", true},
           Case{"{" + base + R"(,"gpu":null,"disk_media":"SSD"})", true},
           Case{"{" + base + R"(,"windows_install":{"location":"C:","msi_registered":true,"nsis_registered":false}})",
                true},
           Case{"{" + base + R"(,"windows_install":{"location":"C:","msi_registered":true}})", false},
           Case{"{" + base + R"(,"platform":"macos"})", false},  // a key twice
           Case{"{" + base + R"(,"model":7})", false},
           Case{"{" + base + R"(,"model":null})", false},
           Case{"{" + base + R"(,"gpu":false})", false},
           Case{R"({"platform":"macos","arch":"x86_64"})", false},  // no gathered_at
           Case{R"({"arch":"x86_64","gathered_at":"x"})", false},
           Case{"{" + base + "} trailing", false},
           Case{"[" + base + "]", false},
           Case{"", false},
       }) {
    EXPECT_EQ(parse_machine_context(c.text).has_value(), c.loads) << c.text;
  }
  auto minimal = parse_machine_context("{" + base + "}");
  ASSERT_TRUE(minimal);
  // A plain text field that is absent reads as empty, whereas an absent optional stays null.
  EXPECT_EQ(minimal->model, "");
  EXPECT_FALSE(minimal->disk_media);
}

TEST_F(MachineContextTest, DamagedCacheCountsAsMissing) {
  // The text breaks off inside a string, as a half-written file would.
  testing::write_file(cache(), "{\"platform\": \"macos\", \"arch\": \"x86");
  EXPECT_FALSE(MachineContext::load(data_dir()));
  // The JSON is well formed here; only the byte inside the string is not UTF-8.
  testing::write_file(cache(), "{\"platform\":\"macos\",\"arch\":\"\xff\",\"gathered_at\":\"x\"}");
  EXPECT_FALSE(MachineContext::load(data_dir()));
  script_mac(fake_);
  MachineContext c = MachineContext::load_or_gather(data_dir());
  EXPECT_EQ(c.memory, "16 GB");
  // The gathered record has replaced the damaged file, so the next load succeeds.
  EXPECT_EQ(MachineContext::load(data_dir()), c);
}

TEST_F(MachineContextTest, LoadOrGatherKeepsAnyCachedRecord) {
  MachineContext old = sample();
  // The record is years old and also lacks its gpu, either of which makes it stale. load_or_gather
  // does not look at freshness; that is left to refresh_if_stale.
  old.gathered_at = "2020-01-01T00:00:00+00:00";
  old.gpu.reset();
  MachineContext::save(old, data_dir());
  EXPECT_EQ(MachineContext::load_or_gather(data_dir()), old);
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(MachineContextTest, LoadOrGatherWithoutCacheGathersWithTheResolvedBuildId) {
  script_mac(fake_);
  MachineContext c = MachineContext::load_or_gather(data_dir());
  EXPECT_EQ(c.build_id, "3f2a9c1");
  EXPECT_EQ(MachineContext::load(data_dir()), c);
}

TEST_F(MachineContextTest, ConcurrentFirstCallersShareOneGather) {
  script_mac(fake_);
  // Sized before the threads start, so each thread writes its own element and no reference moves.
  std::vector<MachineContext> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&g, this] { g = MachineContext::load_or_gather(data_dir()); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // One product-name query for four callers: the others took the result of the first gather.
  EXPECT_EQ(count_calls(fake_, "sw_vers -productName"), 1u);
}

TEST_F(MachineContextTest, FailedSaveIsPrintedAndTheRecordStillReturned) {
  script_mac(fake_);
  std::vector<std::string> logged;
  // The sink refers to logged, which is declared first and so outlives it.
  ScopedLogSink sink([&](const std::string& l) { logged.push_back(l); });
  fs::path missing = data_dir() / "not-created";
  MachineContext c = MachineContext::load_or_gather(missing);
  EXPECT_EQ(c.memory, "16 GB");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("[warn] Failed to save machine context cache: ")) << logged[0];
  // The failed save has not created the directory on the way.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(MachineContextTest, FreshnessRules) {
  // A record is fresh while its age is strictly below 86,400 seconds. A negative age, from a clock
  // that was set back, also passes. A missing field makes the record stale at whatever age, here
  // 60 seconds.
  struct Case { const char* what; std::int64_t age_secs; bool complete; bool fresh; };
  for (const Case& c : {
           Case{"just gathered", 0, true, true},
           Case{"one second short of a day", 86'399, true, true},
           Case{"a day old", 86'400, true, false},
           Case{"gathered in the future", -3'600, true, true},
           Case{"written by an older version", 60, false, false},
       }) {
    MachineContext m = sample();
    m.gathered_at = rfc3339(clock_.now() - seconds(c.age_secs));
    if (!c.complete) m.machine_id_source.reset();
    EXPECT_EQ(is_fresh(m), c.fresh) << c.what;
  }
  MachineContext m = sample();
  // A time that cannot be parsed counts as stale and raises no error.
  m.gathered_at = "yesterday";
  EXPECT_FALSE(is_fresh(m));
  m.gathered_at = "2024-05-01T12:00:00+02:00";  // another offset, the same moment as now
  EXPECT_TRUE(is_fresh(m));
}

TEST_F(MachineContextTest, RefreshLeavesAFreshCacheAlone) {
  MachineContext m = sample();
  // One second below the limit, the oldest age that is still left alone.
  m.gathered_at = rfc3339(clock_.now() - seconds(86'399));
  MachineContext::save(m, data_dir());
  MachineContext::refresh_if_stale(data_dir());
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(MachineContext::load(data_dir()), m);
}

TEST_F(MachineContextTest, RefreshRegathersAStaleOrIncompleteCacheKeepingItsBuildId) {
  script_mac(fake_);
  for (bool incomplete : {false, true}) {
    MachineContext m = sample();
    // The incomplete record is only 10 seconds old, so its missing gpu is the sole reason to
    // gather. The complete one is exactly a day old, the first stale age.
    m.gathered_at = rfc3339(clock_.now() - seconds(incomplete ? 10 : 86'400));
    if (incomplete) m.gpu.reset();
    MachineContext::save(m, data_dir());
    MachineContext::refresh_if_stale(data_dir());
    auto now = MachineContext::load(data_dir());
    ASSERT_TRUE(now);
    EXPECT_EQ(now->build_id, "0123abc");  // carried, not resolved from the image listing
    EXPECT_EQ(now->gpu, "AMD Radeon Pro 5500M | Intel UHD Graphics 630");
    EXPECT_EQ(now->gathered_at, "2024-05-01T10:00:00+00:00");
  }
  // Counted after both passes, so neither reason for a refresh asked for the image listing.
  EXPECT_EQ(count_calls(fake_, "hdiutil info"), 0u);
}

// With no old record to carry an id from, the refresh has to resolve one through hdiutil.
TEST_F(MachineContextTest, RefreshWithoutCacheResolvesTheBuildId) {
  script_mac(fake_);
  MachineContext::refresh_if_stale(data_dir());
  auto c = MachineContext::load(data_dir());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->build_id, "3f2a9c1");
}

}  // namespace
}  // namespace tolk::machine
