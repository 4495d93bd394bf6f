// The previous-run report: how the previous run is classified, what is queued, and the
// parking of reports the outbox cannot take.
#include <gtest/gtest.h>

#include "consumer/app_session.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/telemetry_test_fixture.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace tolk::consumer::app_session {
namespace {

namespace fs = std::filesystem;
using tolk::testing::write_file;

// A previous run that started at 100,000 ms and was last alive at 220,000 ms.
AppSession previous_run() {
  // The empty trailing members record no exit, panic or announced update, so the unchanged record
  // classifies as "killed". Process id 42 and boot id "1700000000.0" are the values the
  // crash-report and boot cases match against or differ from.
  return AppSession{"prev-id", 100'000, 42, "1.55.0", "1700000000.0", 220'000, {}, {}, {}};
}

// A row starts from previous_run() and an input that agrees with it, then changes just what its
// rule looks at, so the expected class follows from that change.
TEST(ClassifyPreviousRun, RulesInOrder) {
  struct Case {
    const char* name;
    // Runs before classify and may edit both arguments; a row that leaves find_crash alone stands
    // for a run with no crash report.
    std::function<void(AppSession&, ClassifyInput&)> setup;
    std::string exit_class;
    json extra;  // the evidence keys beyond the five that are always there
  };
  // Declared ahead of the table because one row's setup captures it by reference and hands it out
  // from find_crash.
  const json crash = {{"signal", "SIGSEGV"}};
  const std::vector<Case> cases = {
      {"a recorded quit", [](AppSession& p, ClassifyInput&) { p.exit = ExitRecord{"quit", 220'000, {}}; }, "clean_quit",
       json::object()},
      {"a recorded update relaunch",
       [](AppSession& p, ClassifyInput&) { p.exit = ExitRecord{"update_relaunch", 220'000, "d"}; }, "update_relaunch",
       {{"exit_detail", "d"}}},
      {"an exit reason it does not know",
       [](AppSession& p, ClassifyInput&) { p.exit = ExitRecord{"panic", 220'000, "/Users/al/x"}; }, "unknown",
       {{"exit_reason", "panic"}, {"exit_detail", "~/x"}}},
      {"a crash report wins over a panic",
       [&](AppSession& p, ClassifyInput& in) {
         // This panic is 1,000 ms before the heartbeat and would give "panic" by itself. The crash
         // has to win, and "boom" must not show up as exit_detail.
         p.last_panic = ExitRecord{"panic", 219'000, "boom"};
         in.find_crash = [&] { return std::optional<json>(crash); };
       },
       "crash", {{"crash", crash}}},
      {"a panic within two minutes of the heartbeat",
       [](AppSession& p, ClassifyInput&) { p.last_panic = ExitRecord{"panic", 100'000, "at /home/al/y"}; }, "panic",
       {{"exit_detail", "at ~/y"}}},
      {"a panic after the heartbeat counts the same",
       [](AppSession& p, ClassifyInput&) { p.last_panic = ExitRecord{"panic", 340'000, {}}; }, "panic", json::object()},
      {"an earlier panic",
       [](AppSession& p, ClassifyInput&) {
         // The gap is 220,001 - 100,000 = 120,001 ms, one past two minutes. The row above with a
         // gap of exactly 120,000 ms still counts as a panic, so the limit is inclusive.
         p.last_heartbeat_ms = 220'001;
         p.last_panic = ExitRecord{"panic", 100'000, "old"};
       },
       "killed", {{"earlier_panic", true}}},
      {"an update announced by another version",
       [](AppSession& p, ClassifyInput&) {
         // The record's version differs from the running "1.55.0", which is the proof that the
         // announced update went in. The negative time shows that the announcement time is passed
         // on unclamped.
         p.app_version = "1.54.0";
         p.update_pending = ExitRecord{"update_relaunch", -5, {}};
       },
       "update_relaunch", {{"update_announced_at_ms", -5}}},
      {"an update announced, the run lived under 30 s",
       [](AppSession& p, ClassifyInput&) {
         // Both versions are "1.55.0" here, so only the short life, 29,999 ms, makes this an
         // update relaunch, and installer_churn marks that weaker ground.
         p.last_heartbeat_ms = p.started_at_ms + 29'999;
         p.update_pending = ExitRecord{"update_relaunch", 7, {}};
       },
       "update_relaunch", {{"update_announced_at_ms", 7}, {"installer_churn", true}}},
      {"an update announced, the run lived 30 s, the machine restarted",
       [](AppSession& p, ClassifyInput& in) {
         // Exactly 30,000 ms is no longer short, so the announcement explains nothing and the boot
         // check decides. The evidence still notes that the update was announced and not applied.
         p.last_heartbeat_ms = p.started_at_ms + 30'000;
         p.update_pending = ExitRecord{"update_relaunch", 7, {}};
         in.current_boot_id = "1700009999.0";
       },
       "system_restart", {{"update_announced_not_applied", true}}},
      {"a heartbeat before the start counts as under 30 s",
       [](AppSession& p, ClassifyInput&) {
         // The life is -50 ms: the raw difference is below 30,000, while the reported uptime is
         // held at 0.
         p.last_heartbeat_ms = p.started_at_ms - 50;
         p.update_pending = ExitRecord{"update_relaunch", 7, {}};
       },
       "update_relaunch", {{"update_announced_at_ms", 7}, {"installer_churn", true}}},
      {"another boot", [](AppSession&, ClassifyInput& in) { in.current_boot_id = "1700009999.0"; }, "system_restart",
       json::object()},
      {"no previous boot id never means a restart",
       [](AppSession& p, ClassifyInput& in) {
         // An empty id cannot be compared, so boot_changed stays false too, although the two
         // strings differ.
         p.boot_id = "";
         in.current_boot_id = "1700009999.0";
       },
       "killed", json::object()},
      {"nothing explains it", [](AppSession&, ClassifyInput&) {}, "killed", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With HOME unset, the "~" in the expected details can come only from the "/Users/" and
    // "/home/" prefixes, whatever machine runs the test.
    ScopedEnv env({{"HOME", std::nullopt}});
    AppSession p = previous_run();
    // The clock reads 300,000 ms, 80,000 after the default heartbeat, with the boot id and version
    // of the record.
    ClassifyInput in{300'000, "1700000000.0", "1.55.0", {}};
    c.setup(p, in);
    bool crash_asked = false;
    // The row's finder is copied out before the member is overwritten; calling in.find_crash from
    // inside the wrapper would make it call itself without end.
    auto finder = in.find_crash;
    in.find_crash = [&]() -> std::optional<json> {
      crash_asked = true;
      return finder ? finder() : std::nullopt;
    };
    auto r = classify(p, in);
    EXPECT_EQ(r.exit_class, c.exit_class);
    // Computed after setup, so a row's edits count. The default record gives a downtime of 80,000
    // and an uptime of 120,000; the heartbeat at 99,950 gives 200,050 and 0.
    json want = {{"previous_session_id", "prev-id"},
                 {"previous_app_version", p.app_version},
                 {"downtime_ms", std::max<std::int64_t>(0, 300'000 - p.last_heartbeat_ms)},
                 {"uptime_ms", std::max<std::int64_t>(0, p.last_heartbeat_ms - p.started_at_ms)},
                 {"boot_changed", !p.boot_id.empty() && in.current_boot_id != p.boot_id}};
    // The row's keys join the five, and comparing whole objects also catches a key that nobody
    // expected.
    want.update(c.extra);
    EXPECT_EQ(r.evidence, want);
    EXPECT_EQ(crash_asked, !p.exit);  // the reports are searched only for a run without an end
  }
}

TEST(ClassifyPreviousRun, AClockSetBackGivesNoNegativeDowntime) {
  // The clock reads 100 ms, long before the heartbeat at 220,000, so the raw downtime of -219,900
  // is held at 0. Uptime comes from the record's own two times and is unaffected.
  ClassifyInput in{100, "", "1.55.0", {}};
  auto r = classify(previous_run(), in);
  EXPECT_EQ(r.evidence["downtime_ms"], 0);
  EXPECT_EQ(r.evidence["uptime_ms"], 120'000);
}

class PreviousRunReport : public testing::TelemetryTest {
 protected:
  // The sink lives only for this call, but lines keeps growing over several calls, so a test that
  // reports twice clears it in between.
  std::optional<PreviousRun> report() {
    ScopedLogSink sink([this](const std::string& l) { lines.push_back(l); });
    return report_previous(data_dir(), "1.56.0", "Tolk");
  }
  void previous(const AppSession& s) { write_session(data_dir(), s); }
  // A directory standing at the outbox's temporary path makes queueing fail, while the session
  // record and the pending file beside it can still be written.
  void break_outbox() { fs::create_directory(data_dir() / "event_outbox.jsonl.tmp"); }
  void mend_outbox() { fs::remove(data_dir() / "event_outbox.jsonl.tmp"); }
  std::string pending() const { return read(kPendingFile); }
  std::vector<std::string> lines;
};

// Without an earlier record there is nothing to classify, yet the new record must be written or
// the next start would have nothing to report either.
TEST_F(PreviousRunReport, NoPreviousRecordReportsNothingAndBegins) {
  EXPECT_FALSE(report());
  EXPECT_TRUE(event_outbox::read_all(data_dir()).empty());
  auto now = read_session(data_dir());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->app_version, "1.56.0");
  EXPECT_TRUE(lines.empty());
}

TEST_F(PreviousRunReport, QueuesTheLifecycleEventAndBeginsTheNewRecord) {
  AppSession p = previous_run();
  p.exit = ExitRecord{"quit", 220'000, {}};
  previous(p);
  auto r = report();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_class, "clean_quit");
  // The class and the running version are added only to the queued copy, so the returned evidence
  // must not contain them.
  EXPECT_FALSE(r->evidence.contains("class"));
  EXPECT_FALSE(r->evidence.contains("app_version"));
  auto queued = event_outbox::read_all(data_dir());
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].event_type, "app_lifecycle");
  EXPECT_FALSE(queued[0].conversation_id);
  EXPECT_EQ(queued[0].endpoint, Endpoint::Log);
  // app_version is the version that reports, "1.56.0"; the version that ended, "1.55.0", is in the
  // evidence as previous_app_version.
  json data = r->evidence;
  data["class"] = "clean_quit";
  data["app_version"] = "1.56.0";
  EXPECT_EQ(queued[0].data, data);
  EXPECT_NE(read_session(data_dir())->session_id, "prev-id");
}

TEST_F(PreviousRunReport, ACrashReportOfThePreviousProcessMakesItACrash) {
  AppSession p = previous_run();
  // These times are 18:30:00 and 18:30:40 UTC on the day in the report. Its timestamp is 18:30:45,
  // five seconds after the heartbeat, hence the report_age_ms of 5,000.
  p.started_at_ms = 1'705'343'400'000;
  p.last_heartbeat_ms = 1'705'343'440'000;
  previous(p);
  write_file(home() / "Library/Logs/DiagnosticReports/Tolk-2024-01-15.ips",
             R"({"name":"Tolk","timestamp":"2024-01-15 18:30:45.00 +0000"})"
             "\n"
             R"({"pid":42,"exception":{"type":"EXC_CRASH","signal":"SIGABRT"}})");
  auto r = report();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_class, "crash");
  EXPECT_EQ(r->evidence["crash"], (json{{"exception", "EXC_CRASH"}, {"signal", "SIGABRT"}, {"report_age_ms", 5'000}}));
}

TEST_F(PreviousRunReport, AReportTheOutboxCannotTakeIsParkedAndReplayedFirstLater) {
  AppSession p = previous_run();
  p.exit = ExitRecord{"quit", 220'000, {}};
  previous(p);
  break_outbox();
  ASSERT_TRUE(report());
  EXPECT_EQ(lines, std::vector<std::string>{"[telemetry] could not queue app_lifecycle \u2014 parked for the next launch"});
  // The parked line ends with a line feed, which is cut off before the line is parsed.
  auto parked = event_outbox::parse_event_line(pending().substr(0, pending().size() - 1));
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->data["previous_session_id"], "prev-id");
  EXPECT_TRUE(read_session(data_dir()));  // the new record began all the same

  // The next start replays it before its own report, and the pending file goes.
  mend_outbox();
  // The record begun during the failed start is now the previous one. Its id has to be read here,
  // because the next report() replaces the record.
  const std::string parked_session = read_session(data_dir())->session_id;
  lines.clear();
  ASSERT_TRUE(report());
  auto queued = event_outbox::read_all(data_dir());
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], *parked);
  EXPECT_EQ(queued[1].data["previous_session_id"], parked_session);
  EXPECT_FALSE(exists(kPendingFile));
}

// There is no previous record, so report() returns nothing but still goes through the pending
// file. Garbage and blank lines are dropped, and the kept line loses its carriage return.
TEST_F(PreviousRunReport, ReplayKeepsOnlyTheLinesTheOutboxStillCannotTake) {
  const std::string event_line = *event_outbox::event_line(event("app_lifecycle"));
  write_file(data_dir() / kPendingFile, "garbage\n\n  \n" + event_line + "\r\n");
  break_outbox();
  EXPECT_FALSE(report());
  EXPECT_EQ(pending(), event_line + "\n");
}

TEST_F(PreviousRunReport, ParkingKeepsTheNewest49BeforeTheNewEvent) {
  std::string parked;
  for (int n = 0; n < 50; ++n) parked += *event_outbox::event_line(numbered(n)) + "\n\n";  // blank lines do not count
  write_file(data_dir() / kPendingFile, parked);
  AppSession p = previous_run();
  p.exit = ExitRecord{"quit", 220'000, {}};
  previous(p);
  break_outbox();
  ASSERT_TRUE(report());
  // The use of at() turns a missing second log line into a test failure rather than a read past
  // the end.
  EXPECT_EQ(lines.at(1), "[telemetry] 50 lifecycle events already parked \u2014 dropping the oldest");
  const std::string text = pending();
  auto kept = split(text, '\n');
  ASSERT_EQ(kept.size(), 51u);  // 50 lines and the empty piece after the last line end
  // Fifty parked events plus the new one make 51, so "e0" goes, "e1" to "e49" take places 0 to 48
  // and the new event comes last.
  EXPECT_EQ(event_outbox::parse_event_line(kept[0])->event_type, "e1");
  EXPECT_EQ(event_outbox::parse_event_line(kept[48])->event_type, "e49");
  EXPECT_EQ(event_outbox::parse_event_line(kept[49])->event_type, "app_lifecycle");
}

}  // namespace
}  // namespace tolk::consumer::app_session
