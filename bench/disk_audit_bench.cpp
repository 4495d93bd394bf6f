// What the disk audit's live summary costs against `du -sk` over the same folders.
//
// A temporary home gets a generated tree of 50,000 small files (500 folders of 100 files)
// under ~/Library/Caches, with Homebrew and pip caches inside it, the way a busy developer
// Mac looks. One run measures:
// 1. the live summary of `disk_audit` (the whole tool call: every well-known location, the
//    snapshot count and the volume figure), with du, df and tmutil pointed at the stand-ins
//    in standin/macos;
// 2. one `du -sk` of ~/Library/Caches through the same stand-in du.
// It prints both times and their ratio. The summary walks the same files once more for the
// nested Homebrew and pip folders and runs a few small programs besides, so a ratio a little
// above 1 is expected; a ratio far above it means the tool walks the tree more than it must.
//
// Usage: disk_audit_bench [standin_dir]  (default: the source tree's standin/macos)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/env.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "platform/macos/disk_audit.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 500;
constexpr int kFilesPerFolder = 100;

void make_tree(const fs::path& caches) {
  const std::string content(700, 'x');
  for (int d = 0; d < kFolders; ++d) {
    // Every tenth folder lies in a nested cache the summary lists on its own.
    const fs::path folder = d % 10 == 0   ? caches / "Homebrew" / ("f" + std::to_string(d))
                            : d % 10 == 1 ? caches / "pip" / ("f" + std::to_string(d))
                                          : caches / ("app" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(folder / ("c" + std::to_string(f))) << content;
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path standins = argc > 1 ? fs::path(argv[1]) : fs::path(TOLK_BENCH_SOURCE_DIR) / "standin/macos";
  char templ[] = "/tmp/tolk-disk-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path root = templ;
  const fs::path home = root / "home";
  const fs::path caches = home / "Library/Caches";
  make_tree(caches);

  tolk::ScopedEnv env({{"HOME", home.string()}});
  tolk::sys_paths::Scoped paths;
  for (const char* tool : {"du", "df", "tmutil"}) tolk::sys_paths::set(tool, (standins / tool).string());
  tolk::sys_paths::set("dir:library", (root / "Library").string());

  // The page cache is warmed once for both, so neither pays for the first walk.
  tolk::ProcessSpec du;
  du.program = (standins / "du").string();
  du.args = {"-sk", "--", caches.string()};
  (void)tolk::process_runner().run(du);

  auto start = Clock::now();
  const auto result = tolk::platform::macos::DiskAudit(std::nullopt).execute(nlohmann::json::object());
  const double summary = seconds_since(start);

  start = Clock::now();
  const auto plain = tolk::process_runner().run(du);
  const double du_time = seconds_since(start);

  std::printf("files: %d in %d folders\n", kFolders * kFilesPerFolder, kFolders);
  std::printf("live summary: %.3f s (measured %s KB)\n", summary, result.data["measured_kb"].dump().c_str());
  std::printf("du -sk:       %.3f s (%s)\n", du_time, plain.out.substr(0, plain.out.find('\t')).c_str());
  std::printf("ratio:        %.2f\n", summary / du_time);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
