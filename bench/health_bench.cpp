// What the health check costs against its scanners run one after another.
//
// A temporary home and journal; the five check scanners run the stand-ins in standin/macos
// through the real process runner. One round measures:
// 1. the health check: the scanners side by side, each on a thread of its own, then the
//    score read back, computed and stored;
// 2. the same five scanners ticked one after another on one thread (what the check would
//    cost if it probed in sequence), summed.
// 3. the machine's own limit: as many runs of one stand-in as the check starts, through the
//    same runner, all at once (a thread each) against one after another. Where starting
//    programs side by side gains nothing on this machine (a virtual machine whose process
//    start is serialised), no scheme of running probes side by side can either.
// It prints min / median / max over the rounds of each and of their ratio, round by round.
// Below 1 means the check gains from probing in parallel; near the slowest scanner's share
// of the sum, or the machine's own limit, is the best it can do.
//
// Usage: health_bench [rounds] [standin_dir]  (defaults: 5, the source tree's standin/macos)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/standin_tools.hpp"
#include "core/process.hpp"
#include "diagnosis/health.hpp"
#include "journal/db.hpp"
#include "scanner/backups.hpp"
#include "scanner/network.hpp"
#include "scanner/performance.hpp"
#include "scanner/security.hpp"
#include "scanner/updates.hpp"

namespace {

namespace fs = std::filesystem;
namespace dh = tolk::diagnosis::health;
using Clock = std::chrono::steady_clock;

std::vector<std::unique_ptr<tolk::scanner::Scanner>> scanners() {
  std::vector<std::unique_ptr<tolk::scanner::Scanner>> out;
  out.push_back(std::make_unique<tolk::scanner::SecurityScanner>());
  out.push_back(std::make_unique<tolk::scanner::UpdateScanner>());
  out.push_back(std::make_unique<tolk::scanner::BackupScanner>());
  out.push_back(std::make_unique<tolk::scanner::PerformanceScanner>());
  out.push_back(std::make_unique<tolk::scanner::NetworkScanner>());
  return out;
}

std::vector<dh::HealthScan> health_scans() {
  std::vector<dh::HealthScan> out;
  for (const auto& s : scanners()) {
    const std::string type(s->scan_type());
    out.push_back({type, [type](tolk::journal::SharedDb& db, std::chrono::seconds budget) {
                     for (auto& s : scanners()) {
                       if (s->scan_type() == type) (void)s->tick(budget, db);
                     }
                   }});
  }
  return out;
}

// The stand-ins one health check starts (the security scanner's five, the updates scanner's
// two, and so on), counted with strace -f -e execve over one check.
constexpr int kCheckSpawns = 15;

// `count` runs of one stand-in through the process runner, each on a thread of its own when
// `side_by_side`, in seconds.
double spawns(const fs::path& program, int count, bool side_by_side) {
  tolk::ProcessSpec spec;
  spec.program = program.string();
  spec.args = {"status"};
  spec.timeout = std::chrono::seconds(10);
  auto start = Clock::now();
  if (side_by_side) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) threads.emplace_back([&spec] { (void)tolk::process_runner().run(spec); });
    for (auto& t : threads) t.join();
  } else {
    for (int i = 0; i < count; ++i) (void)tolk::process_runner().run(spec);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void print_row(const char* label, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s %8.3f %8.3f %8.3f\n", label, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path standins = argc > 2 ? fs::path(argv[2]) : fs::path(TOLK_BENCH_SOURCE_DIR) / "standin/macos";
  char templ[] = "/tmp/tolk-health-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path root = templ;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("TOLK_STANDIN_DIR", standins.c_str(), 1);
  tolk::app::use_standin_tools();
  auto db = std::make_shared<tolk::journal::SharedDb>(tolk::journal::init_db((root / "journal.db").string()));

  std::vector<double> checks, serial, ratios, spawn_ratios;
  std::vector<std::pair<std::string, std::vector<double>>> each;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto score = dh::run_health_check(db, health_scans(), std::nullopt);
    checks.push_back(seconds_since(start));
    if (!score) std::fprintf(stderr, "round %d: no score\n", r);

    double sum = 0;
    auto all = scanners();
    for (std::size_t i = 0; i < all.size(); ++i) {
      auto one = Clock::now();
      (void)all[i]->tick(dh::HealthCheckLimits{}.budget, *db);
      const double took = seconds_since(one);
      if (each.size() <= i) each.emplace_back(std::string(all[i]->scan_type()), std::vector<double>{});
      each[i].second.push_back(took);
      sum += took;
    }
    serial.push_back(sum);
    ratios.push_back(checks.back() / sum);

    const double apart = spawns(standins / "csrutil", kCheckSpawns, false);
    const double together = spawns(standins / "csrutil", kCheckSpawns, true);
    spawn_ratios.push_back(together / apart);
  }
  std::printf("rounds: %d                                        min   median      max\n", rounds);
  print_row("health check (side by side, score, store), s", checks);
  print_row("scanners one after another, s", serial);
  print_row("ratio check / scanners one after another", ratios);
  for (const auto& [type, times] : each) print_row(("  of which " + type + ", s").c_str(), times);
  print_row(("machine: " + std::to_string(kCheckSpawns) + " stand-in runs at once / in turn").c_str(), spawn_ratios);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
