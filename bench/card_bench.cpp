// What each diagnosis card costs against one bare spawn of a stand-in.
//
// A temporary home; every program the cards run is pointed at the stand-ins in
// standin/macos (ps, which has none, is the machine's own), and the network probes look past
// the router at this machine's own names, as a stand-in run of the application does. One
// round measures, side by side:
// 1. the floor: one run of the `sysctl -n hw.ncpu` stand-in through the real process runner
//    with the probes' settings, the least any card that starts a program can cost;
// 2. each card that runs probes, built whole (`build_card`) through the same runner.
// It prints, over the rounds, min / median / max of each card in milliseconds, of the
// slowest card of each round, and of that slowest card over the round's floor.
//
// Usage: card_bench [rounds] [standin_dir]  (defaults: 5, the source tree's standin/macos)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/standin_tools.hpp"
#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "diagnosis/cards.hpp"
#include "diagnosis/probe.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The problems whose cards start programs; "startup" and the placeholder start none.
constexpr const char* kCards[] = {"slow", "wifi", "security", "backup", "storage"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void print_row(const char* label, const Spread& s, const char* unit) {
  std::printf("%-28s %8.2f %8.2f %8.2f %s\n", label, s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path standins = argc > 2 ? fs::path(argv[2]) : fs::path(TOLK_BENCH_SOURCE_DIR) / "standin/macos";
  char templ[] = "/tmp/tolk-card-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path root = templ;
  fs::create_directories(root / "home/Library/LaunchAgents");
  fs::create_directories(root / "Library/LaunchAgents");
  tolk::ScopedEnv env({{"HOME", (root / "home").string()}, {"TOLK_STANDIN_DIR", standins.string()}});
  tolk::sys_paths::Scoped paths;
  tolk::app::use_standin_tools();
  tolk::sys_paths::set("dir:library", (root / "Library").string());

  const std::vector<tolk::diagnosis::DiskEntry> entries;
  // One build of each first, so neither the floor nor any card pays for a cold page cache.
  (void)tolk::diagnosis::probe::cpu_cores();
  for (const char* card : kCards) (void)tolk::diagnosis::build_card(card, entries, std::nullopt);

  std::vector<double> floors, slowest, ratios;
  std::vector<std::vector<double>> per_card(std::size(kCards));
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    if (!tolk::diagnosis::probe::cpu_cores()) std::fprintf(stderr, "round %d: the floor's stand-in gave nothing\n", r);
    const double floor = ms_since(start);
    double worst = 0;
    for (std::size_t c = 0; c < std::size(kCards); ++c) {
      start = Clock::now();
      const auto card = tolk::diagnosis::build_card(kCards[c], entries, std::nullopt);
      const double took = ms_since(start);
      if (card.value("state", "") == "unknown" && std::string(kCards[c]) != "storage")
        std::fprintf(stderr, "round %d: the %s card read nothing\n", r, kCards[c]);
      per_card[c].push_back(took);
      worst = std::max(worst, took);
    }
    floors.push_back(floor);
    slowest.push_back(worst);
    ratios.push_back(worst / floor);
  }

  std::printf("rounds: %d                        min   median      max\n", rounds);
  print_row("floor (one stand-in run)", spread(floors), "ms");
  for (std::size_t c = 0; c < std::size(kCards); ++c)
    print_row((std::string(kCards[c]) + " card").c_str(), spread(per_card[c]), "ms");
  print_row("slowest card", spread(slowest), "ms");
  print_row("slowest card / floor", spread(ratios), "");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
