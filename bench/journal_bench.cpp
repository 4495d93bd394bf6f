// How long the journal takes for its two hottest paths: saving one chat message, and
// finding the latest turn of every session (the session list) in a well-used database of
// 100,000 messages, one session of which holds 10,000.
//
// After the benchmarks, in the same run, each read as it was and as it is, with the ratio:
// the recent messages of the big session without the (session, time) index on messages and
// with it; the latest turns as one window over every message (without the index), as one
// walk down the index per session, and as the rows the messages' triggers keep.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "journal/db.hpp"
#include "journal/schema.hpp"
#include "journal/sessions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolk;

constexpr int kTotalMessages = 100'000;
constexpr int kBigSessionMessages = 10'000;
constexpr int kOtherSessionMessages = 100;

fs::path g_dir;
journal::Db* g_db = nullptr;
ManualClock* g_clock = nullptr;

void fill(journal::Db& db) {
  const std::string text(240, 'x');
  db.transaction([&] {
    int saved = 0;
    auto save = [&](const std::string& session, int i) {
      g_clock->advance(std::chrono::milliseconds(7));
      const char* role = i % 7 == 6 ? "machine" : (i % 2 ? "assistant" : "user");
      journal::save_message_with_flags(db, session, role, text, false, false);
      ++saved;
    };
    for (int i = 0; i < kBigSessionMessages; ++i) save("big-session", i);
    for (int s = 0; saved < kTotalMessages; ++s) {
      std::string id = "session-" + std::to_string(s);
      db.prepare("INSERT INTO sessions (id, created_at, message_count) VALUES (?1, ?2, ?3)")
          .bind(1, id)
          .bind(2, rfc3339(g_clock->now()))
          .bind(3, kOtherSessionMessages)
          .run();
      for (int i = 0; i < kOtherSessionMessages && saved < kTotalMessages; ++i) save(id, i);
    }
  });
}

void BM_SaveMessage(benchmark::State& state) {
  for (auto _ : state) {
    g_clock->advance(std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(journal::save_message_with_flags(
        *g_db, "big-session", "user", "Why is my Mac slow today?", false, false));
  }
  // Outside the timed loop: keep the database at its size for the next benchmark.
  g_db->exec("DELETE FROM messages WHERE content = 'Why is my Mac slow today?'");
}
BENCHMARK(BM_SaveMessage)->Unit(benchmark::kMicrosecond);

void BM_LatestTurns(benchmark::State& state) {
  std::size_t sessions = 0;
  for (auto _ : state) {
    auto turns = journal::latest_turns(*g_db);
    sessions = turns.size();
    benchmark::DoNotOptimize(turns);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
}
BENCHMARK(BM_LatestTurns)->Unit(benchmark::kMillisecond);

void BM_RecentMessagesOfTheBigSession(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(journal::get_recent_messages(*g_db, "big-session", 6));
  }
}
BENCHMARK(BM_RecentMessagesOfTheBigSession)->Unit(benchmark::kMicrosecond);

double median_micros(const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  const auto budget_end = Clock::now() + std::chrono::milliseconds(500);
  while (times.size() < 5 || (Clock::now() < budget_end && times.size() < 10'000)) {
    const auto t0 = Clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// `before` without the index, `after` with it.
void compare_index(journal::Db& db, const char* what, const std::function<void()>& before_fn,
                   const std::function<void()>& after_fn) {
  db.exec("DROP INDEX idx_messages_session_time");
  const double before = median_micros(before_fn);
  db.exec(journal::schema::kMessagesSessionTimeIndex);
  const double after = median_micros(after_fn);
  std::printf("%-34s before %10.1f us, after %10.1f us, before / after %8.1f\n", what, before, after, before / after);
}

// The rows of a latest-turns query, collected as the store collects them.
std::unordered_map<std::string, journal::MessageRecord> turns_of(journal::Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  std::unordered_map<std::string, journal::MessageRecord> turns;
  while (st.step()) {
    journal::MessageRecord m{st.text(0), st.text(1),       st.text(2),      st.text(3),
                             st.text(4), st.int64(5) != 0, st.int64(6) != 0};
    std::string key = m.session_id;
    turns.insert_or_assign(std::move(key), std::move(m));
  }
  return turns;
}

// The session list's read as it was first: one window over every message.
constexpr std::string_view kLatestTurnsByWindow =
    "SELECT m.id, m.session_id, m.role, m.content, m.timestamp, m.action_taken, m.action_confirmation "
    "FROM (SELECT rowid AS rid, ROW_NUMBER() OVER (PARTITION BY session_id ORDER BY timestamp DESC, rowid DESC) "
    "AS rn FROM messages WHERE role IN ('user', 'assistant')) t JOIN messages m ON m.rowid = t.rid WHERE t.rn = 1";
// ... and then: one walk down the (session, time) index per session.
constexpr std::string_view kLatestTurnsByIndexWalk =
    "SELECT m.id, m.session_id, m.role, m.content, m.timestamp, m.action_taken, m.action_confirmation "
    "FROM (SELECT DISTINCT session_id FROM messages) s JOIN messages m ON m.rowid = ("
    "SELECT rowid FROM messages WHERE session_id = s.session_id AND role IN ('user', 'assistant') "
    "ORDER BY timestamp DESC, rowid DESC LIMIT 1)";

bool same_turns(const std::unordered_map<std::string, journal::MessageRecord>& a,
                const std::unordered_map<std::string, journal::MessageRecord>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [session, m] : a) {
    auto it = b.find(session);
    if (it == b.end() || it->second.id != m.id || it->second.content != m.content) return false;
  }
  return true;
}

void compare_latest_turns(journal::Db& db) {
  const auto kept = journal::latest_turns(db);
  if (!same_turns(turns_of(db, kLatestTurnsByWindow), kept) ||
      !same_turns(turns_of(db, kLatestTurnsByIndexWalk), kept)) {
    std::printf("latest_turns: the kept rows differ from a search of the messages\n");
    std::exit(1);
  }
  const double now = median_micros([&] { benchmark::DoNotOptimize(journal::latest_turns(db)); });
  const double walk = median_micros([&] { benchmark::DoNotOptimize(turns_of(db, kLatestTurnsByIndexWalk)); });
  db.exec("DROP INDEX idx_messages_session_time");
  const double window = median_micros([&] { benchmark::DoNotOptimize(turns_of(db, kLatestTurnsByWindow)); });
  db.exec(journal::schema::kMessagesSessionTimeIndex);
  std::printf("latest_turns (%zu sessions)\n", kept.size());
  std::printf("  one window over every message     %10.1f us, / kept rows %8.1f\n", window, window / now);
  std::printf("  one index walk per session        %10.1f us, / kept rows %8.1f\n", walk, walk / now);
  std::printf("  the rows the triggers keep        %10.1f us\n", now);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string tmpl = (fs::temp_directory_path() / "tolk-journal-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  {
    ManualClock clock;
    ScopedClock scoped(clock);
    g_clock = &clock;
    journal::Db db = journal::init_db((g_dir / "journal.db").string());
    g_db = &db;
    auto start = std::chrono::steady_clock::now();
    fill(db);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    std::printf("database: %d messages, %d in the big session (filled in %lld ms)\n",
                kTotalMessages, kBigSessionMessages, static_cast<long long>(ms));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto recent = [&] { benchmark::DoNotOptimize(journal::get_recent_messages(db, "big-session", 6)); };
    compare_index(db, "get_recent_messages (big session)", recent, recent);
    compare_latest_turns(db);
    g_db = nullptr;
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
