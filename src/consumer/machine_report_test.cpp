// The machine-context report, over a cached machine context (nothing is gathered).
#include "consumer/machine_report.hpp"

#include <gtest/gtest.h>

#include "consumer/telemetry_test_fixture.hpp"
#include "core/time.hpp"

namespace tolk::consumer::machine_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolk::testing::write_file;

// A Mac with a machine id source, which is all that complete facts require outside Windows, so its
// payload version is 6. The fields left unset, such as gpu and build_id, show how absent facts are
// reported.
machine::MachineContext mac() {
  machine::MachineContext c;
  c.platform = "macos";
  c.arch = "x86_64";
  c.model = "MacBook Pro (MacBookPro16,1)";
  c.os_version = "macOS 14.5";
  c.cpu = "Intel Core i9";
  c.cpu_cores = "8";
  c.memory = "16 GB";
  c.disk = "1 TB";
  c.disk_media = "SSD";
  c.hardware_id = "HW-1";
  c.machine_id_source = "hardware";
  c.gathered_at = "2023-11-14T22:13:20+00:00";
  return c;
}

class MachineReport : public testing::TelemetryTest {
 protected:
  // Saves the context where load_or_gather looks for it, so the tests see these facts and not
  // those of the computer they run on.
  void cache(const machine::MachineContext& c) { machine::MachineContext::save(c, data_dir()); }
  void stored(const std::string& summary, SystemTime sent, std::uint32_t version) {
    write_state(data_dir(), ReportState{summary, rfc3339(sent), version});
  }
  // Declared before scoped_, which refers to it, so the clock outlives its installation.
  ManualClock clock_;  // 2023-11-14T22:13:20Z
  ScopedClock scoped_{clock_};
};

TEST_F(MachineReport, TheFirstReportCarriesEveryFactAndStoresItsState) {
  cache(mac());
  auto event = pending_report(data_dir());
  ASSERT_TRUE(event);
  const std::string summary = mac().to_compact();
  EXPECT_EQ(event->event_type, "machine_context");
  EXPECT_FALSE(event->conversation_id);
  EXPECT_EQ(event->endpoint, Endpoint::Log);
  // The manual clock's start, 2023-11-14T22:13:20Z, in milliseconds.
  EXPECT_EQ(event->occurred_at_ms, 1'700'000'000'000);
  // Facts that are absent appear as null and not as missing keys. The gathering time is the one
  // field of the context left out.
  EXPECT_EQ(event->data, (json{{"summary", summary},
                               {"platform", "macos"},
                               {"arch", "x86_64"},
                               {"model", "MacBook Pro (MacBookPro16,1)"},
                               {"os_version", "macOS 14.5"},
                               {"cpu", "Intel Core i9"},
                               {"cpu_cores", "8"},
                               {"memory", "16 GB"},
                               {"disk", "1 TB"},
                               {"gpu", nullptr},
                               {"disk_media", "SSD"},
                               {"build_id", nullptr},
                               {"hardware_id", "HW-1"},
                               {"machine_id_source", "hardware"},
                               {"windows_elevation", nullptr},
                               {"windows_install", nullptr}}));
  // Compared as exact text, so key order, the two-space indent and the missing final newline are
  // all fixed here.
  EXPECT_EQ(read(kReportStateFile), "{\n  \"last_summary\": " + json(summary).dump() +
                                        ",\n  \"last_sent_at\": \"2023-11-14T22:13:20+00:00\",\n"
                                        "  \"payload_version\": 6\n}");
  // The state just written has the same summary, version 6 and an age of 0 seconds, so no
  // condition for a report holds.
  EXPECT_FALSE(pending_report(data_dir()));  // nothing changed since
}

TEST_F(MachineReport, WhenAReportIsDue) {
  const std::string summary = mac().to_compact();
  const SystemTime now = clock_.now();
  struct Case {
    const char* name;
    std::function<void()> state;
    bool due;
  };
  // Each case changes one condition against a state that is otherwise current. The age must exceed
  // 2,591,999 seconds, which puts the boundary between the second and third cases. A time 100 days
  // ahead gives an age of -8,640,000 seconds and counts as recent.
  const std::vector<Case> cases = {
      {"sent 29 days ago", [&] { stored(summary, now - 29 * 24h, 6); }, false},
      {"sent 2,591,999 s ago", [&] { stored(summary, now - 2'591'999s, 6); }, false},
      {"sent 2,592,000 s ago", [&] { stored(summary, now - 2'592'000s, 6); }, true},
      {"sent in the future", [&] { stored(summary, now + 100 * 24h, 6); }, false},
      {"another summary", [&] { stored("older machine", now, 6); }, true},
      {"incomplete facts before", [&] { stored(summary, now, 5); }, true},
      {"no version", [&] { write_file(data_dir() / kReportStateFile, R"({"last_summary":")" + summary + R"(","last_sent_at":"2023-11-14T22:13:20Z"})"); }, true},
      {"a time that does not parse", [&] { write_file(data_dir() / kReportStateFile, R"({"last_summary":")" + summary + R"(","last_sent_at":"yesterday","payload_version":6})"); }, true},
      {"no state", [&] { fs::remove(data_dir() / kReportStateFile); }, true},
      {"a damaged state", [&] { write_file(data_dir() / kReportStateFile, "{"); }, true},
  };
  // One cached context serves every case, so only the state file differs between them.
  cache(mac());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is set up anew each time because a due report overwrites the file with a current
    // one.
    c.state();
    EXPECT_EQ(pending_report(data_dir()).has_value(), c.due);
  }
}

TEST_F(MachineReport, PayloadVersionFollowsTheCompletenessOfTheFacts) {
  auto no_source = mac();
  no_source.machine_id_source.reset();
  auto windows = mac();
  windows.platform = "windows";
  // Elevation alone is not enough on Windows: the install facts are still absent, so this context
  // stays incomplete until windows_full adds them.
  windows.windows_elevation = "admin";
  auto windows_full = windows;
  windows_full.windows_install = machine::WindowsInstall{"C:/x", true, false};
  const std::optional<ReportState> v6 = ReportState{"s", "t", 6}, v3 = ReportState{"s", "t", 3};
  EXPECT_EQ(payload_version(mac(), std::nullopt), 6u);
  EXPECT_EQ(payload_version(no_source, std::nullopt), 0u);
  // Incomplete facts carry the stored version forward: 3 stays 3 and is neither raised to 6 nor
  // reset to 0.
  EXPECT_EQ(payload_version(no_source, v3), 3u);
  EXPECT_EQ(payload_version(no_source, v6), 6u);  // once complete, it stays
  EXPECT_EQ(payload_version(windows, std::nullopt), 0u);
  EXPECT_EQ(payload_version(windows_full, std::nullopt), 6u);
  EXPECT_EQ(report_data(windows_full, "s")["windows_install"],
            (json{{"location", "C:/x"}, {"msi_registered", true}, {"nsis_registered", false}}));

  // Incomplete facts are reported at every opportunity.
  cache(no_source);
  // The first call stores version 0. That is below 6, so the second call is due although summary
  // and time are the same.
  EXPECT_TRUE(pending_report(data_dir()));
  EXPECT_TRUE(pending_report(data_dir()));
}

TEST_F(MachineReport, AReportTheOutboxCouldNotTakeIsNotRepeated) {
  cache(mac());
  // A folder under the name of the outbox's temporary file keeps the queue from being written,
  // while the report state has a temporary file of its own and is still saved.
  fs::create_directory(data_dir() / "event_outbox.jsonl.tmp");
  report_if_changed(data_dir());
  EXPECT_TRUE(exists(kReportStateFile));
  fs::remove(data_dir() / "event_outbox.jsonl.tmp");
  // The obstacle is gone, but the stored state is current, so nothing is built or queued and the
  // outbox stays empty.
  report_if_changed(data_dir());
  EXPECT_TRUE(event_outbox::read_all(data_dir()).empty());
}

TEST_F(MachineReport, ReportedWithoutAnyTelemetryPreferenceAndThroughTheBinding) {
  cache(mac());
  auto hooks = binding_hooks();
  report_if_changed(data_dir());
  EXPECT_EQ(queued_types(), std::vector<std::string>{"machine_context"});
  // A new memory size changes the summary, which makes a second report due at once although no
  // time has passed on the manual clock.
  cache([] {
    auto c = mac();
    c.memory = "32 GB";
    return c;
  }());
  // The hook only builds the event and stores the state. Queuing is the separate call below, as
  // the binding does it for a report the backend did not take.
  auto event = hooks.pending_report(data_dir());
  ASSERT_TRUE(event);
  hooks.enqueue(data_dir(), *event);
  EXPECT_EQ(queued_types(), (std::vector<std::string>{"machine_context", "machine_context"}));
}

}  // namespace
}  // namespace tolk::consumer::machine_report
