// What the disk audit's live summary costs against `du -sk` over the same folders.
//
// A temporary home gets a generated tree of small files (folders of 100 files; 1,000 files
// unless told otherwise) under ~/Library/Caches, with Homebrew and pip caches inside it, the
// way a developer Mac looks. One round measures, side by side:
// 1. the live summary of `disk_audit` (the whole tool call: every well-known location, the
//    snapshot count and the volume figure), with du, df and tmutil pointed at the stand-ins
//    in standin/macos;
// 2. one `du -sk` of ~/Library/Caches through the same stand-in du.
// It prints min / median / max over the rounds of both times and of their ratio, round by
// round. The summary walks the same files once more for the nested Homebrew and pip folders
// and runs a few small programs besides, so a ratio a little above 1 is expected at many
// files; at few files the summary's own fixed cost shows.
//
// Usage: disk_audit_bench [rounds] [files] [standin_dir]
//        (defaults: 5, 1000, the source tree's standin/macos)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "platform/macos/disk_audit.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 100;

void make_tree(const fs::path& caches, int folders) {
  const std::string content(700, 'x');
  for (int d = 0; d < folders; ++d) {
    // Every tenth folder lies in a nested cache the summary lists on its own.
    const fs::path folder = d % 10 == 0   ? caches / "Homebrew" / ("f" + std::to_string(d))
                            : d % 10 == 1 ? caches / "pip" / ("f" + std::to_string(d))
                                          : caches / ("app" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("c" + std::to_string(f))) << content;
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print_row(const char* label, std::vector<double> v, const char* unit) {
  std::sort(v.begin(), v.end());
  std::printf("%-14s %9.2f %9.2f %9.2f %s\n", label, v.front(), v[v.size() / 2], v.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int folders = std::max(1, (argc > 2 ? std::atoi(argv[2]) : 1000) / kFilesPerFolder);
  const fs::path standins = argc > 3 ? fs::path(argv[3]) : fs::path(TOLK_BENCH_SOURCE_DIR) / "standin/macos";
  char templ[] = "/tmp/tolk-disk-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path root = templ;
  const fs::path home = root / "home";
  const fs::path caches = home / "Library/Caches";
  make_tree(caches, folders);

  tolk::ScopedEnv env({{"HOME", home.string()}});
  tolk::sys_paths::Scoped paths;
  for (const char* tool : {"du", "df", "tmutil"}) tolk::sys_paths::set(tool, (standins / tool).string());
  tolk::sys_paths::set("dir:library", (root / "Library").string());

  // The page cache is warmed once for both, so neither pays for the first walk.
  tolk::ProcessSpec du;
  du.program = (standins / "du").string();
  du.args = {"-sk", "--", caches.string()};
  (void)tolk::process_runner().run(du);
  (void)tolk::platform::macos::DiskAudit(std::nullopt).execute(nlohmann::json::object());

  std::vector<double> summaries, dus, ratios;
  std::string measured, plain_kb;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    const auto result = tolk::platform::macos::DiskAudit(std::nullopt).execute(nlohmann::json::object());
    summaries.push_back(ms_since(start));
    measured = result.data["measured_kb"].dump();

    start = Clock::now();
    const auto plain = tolk::process_runner().run(du);
    dus.push_back(ms_since(start));
    plain_kb = plain.out.substr(0, plain.out.find('\t'));
    ratios.push_back(summaries.back() / dus.back());
  }

  std::printf("files: %d in %d folders; summary measured %s KB, du %s KB\n", folders * kFilesPerFolder, folders,
              measured.c_str(), plain_kb.c_str());
  std::printf("rounds: %d            min    median       max\n", rounds);
  print_row("live summary", summaries, "ms");
  print_row("du -sk", dus, "ms");
  print_row("ratio", ratios, "");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
