// How long the journal takes for its two hottest paths: saving one chat message, and
// finding the latest turn of every session (the session list) in a well-used database of
// 100,000 messages, one session of which holds 10,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/time.hpp"
#include "journal/db.hpp"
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
    g_db = nullptr;
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
