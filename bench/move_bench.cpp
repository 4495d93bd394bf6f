// What a safe move between volumes costs against a bare `cp -a` followed by `rm -rf`.
//
// A generated tree of about 1 GiB (16,384 small files of 1 to 31 KiB in 256 folders, and three
// files of 256 MiB) is made twice under /tmp. One run measures:
// 1. `plan` and `execute_move` of the first tree to /dev/shm (another file system here), with
//    ditto pointed at the stand-in in standin/macos (itself `cp -a`);
// 2. `cp -a` of the second tree to /dev/shm, then `rm -rf` of it.
// It prints both times and their ratio. The safe move walks the source three more times, the
// copy once, and reads every byte of both the original and the copy to compare them, so a
// ratio near 2 is expected; well above that, the checks cost more than they must.
//
// Before that, it times the decision on an unasked copy of the first tree within the document
// places (it looks through the tree's metadata once, for scripts and for the room the copy
// takes) against the engine's own walk of the tree (`measure`), and prints their ratio: near 1
// is expected, since both take one lstat per entry.
//
// Usage: move_bench [standin_dir]  (default: the source tree's standin/macos)
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "harness/decision.hpp"
#include "platform/macos/apps/move_engine.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace safe_move = tolk::platform::macos::safe_move;

constexpr int kFolders = 256;
constexpr int kFilesPerFolder = 64;
constexpr int kLargeFiles = 3;
constexpr std::size_t kLargeSize = 256u << 20;

std::uint64_t make_tree(const fs::path& tree) {
  std::mt19937_64 rng(42);
  std::string noise(1u << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  std::uint64_t bytes = 0;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = tree / ("f" + std::to_string(d / 16)) / ("g" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::size_t size = 1024 * (1 + rng() % 31);
      const std::size_t at = rng() % (noise.size() - size);
      std::ofstream(folder / ("s" + std::to_string(f)), std::ios::binary).write(noise.data() + at, static_cast<std::streamsize>(size));
      bytes += size;
    }
  }
  for (int l = 0; l < kLargeFiles; ++l) {
    std::ofstream out(tree / ("large" + std::to_string(l) + ".bin"), std::ios::binary);
    for (std::size_t done = 0; done < kLargeSize; done += noise.size()) {
      noise[done % 4096] ^= static_cast<char>(l + 1);  // no two blocks alike
      out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    bytes += kLargeSize;
  }
  return bytes;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run(const std::string& program, const std::vector<std::string>& args) {
  tolk::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.max_output = 64 * 1024;
  spec.timeout = std::chrono::minutes(30);
  const auto r = tolk::process_runner().run(spec);
  if (!r.success()) std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.err.c_str());
  return r.success();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path standins = argc > 1 ? fs::path(argv[1]) : fs::path(TOLK_BENCH_SOURCE_DIR) / "standin/macos";
  tolk::sys_paths::set("ditto", (standins / "ditto").string());

  char src_templ[] = "/tmp/tolk-move-bench-XXXXXX";
  char dst_templ[] = "/dev/shm/tolk-move-bench-XXXXXX";
  if (!::mkdtemp(src_templ)) return 1;
  if (!::mkdtemp(dst_templ)) {
    std::fprintf(stderr, "cannot make a folder in /dev/shm\n");
    return 1;
  }
  const fs::path src_root = src_templ, dst_root = dst_templ;
  int status = 0;
  try {
    const std::uint64_t bytes = make_tree(src_root / "a" / "tree");
    {
      // The temporary folder is the home, and the tree lies in its Documents for a while.
      fs::rename(src_root / "a", src_root / "Documents");
      const std::string tree = (src_root / "Documents" / "tree").string();
      const nlohmann::json copy = {
          {"source", tree}, {"destination", (src_root / "Documents" / "copy").string()}, {"operation", "copy"}};
      auto start = Clock::now();
      const auto decided = tolk::harness::decide_pre_exec("mac_move_file", copy, tolk::tools::SafetyTier::SafeAction,
                                                          nullptr, {}, src_root.string(), {});
      const double decide = seconds_since(start);
      start = Clock::now();
      (void)safe_move::measure(tree);
      const double measured = seconds_since(start);
      const auto* proceed = std::get_if<tolk::harness::Proceed>(&decided);
      std::printf("decision on an unasked copy of the tree: %.3f s (%s)\n", decide,
                  proceed ? std::string(tolk::tools::to_string(proceed->tier)).c_str() : "held back");
      std::printf("measure of the tree:                     %.3f s\n", measured);
      std::printf("ratio: %.2f\n", decide / measured);
      fs::rename(src_root / "Documents", src_root / "a");
    }
    struct statvfs vfs {};
    const std::uint64_t room = ::statvfs(dst_templ, &vfs) == 0 ? static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize : 0;
    if (room < bytes + (bytes >> 2)) {
      std::fprintf(stderr, "/dev/shm has %s free, too little for a %s tree\n", safe_move::human_bytes(room).c_str(),
                   safe_move::human_bytes(bytes).c_str());
      throw tolk::Error("not enough room");
    }
    fs::create_directories(src_root / "b");
    if (!run("/bin/cp", {"-a", (src_root / "a" / "tree").string(), (src_root / "b" / "tree").string()}))
      throw tolk::Error("cannot make the second tree");
    ::sync();

    auto start = Clock::now();
    const safe_move::Plan plan = safe_move::plan((src_root / "a" / "tree").string(), (dst_root / "safe").string());
    safe_move::execute_move(plan);
    const double safe = seconds_since(start);
    if (fs::exists(src_root / "a" / "tree")) throw tolk::Error("the safe move left its source");
    fs::remove_all(dst_root / "safe");

    start = Clock::now();
    const bool copied = run("/bin/cp", {"-a", (src_root / "b" / "tree").string(), (dst_root / "bare").string()});
    const bool removed = copied && run("/bin/rm", {"-rf", (src_root / "b" / "tree").string()});
    const double bare = seconds_since(start);
    if (!removed) throw tolk::Error("cp -a / rm -rf failed");

    std::printf("tree: %llu entries, %s (%d small files, %d large)\n", static_cast<unsigned long long>(plan.entries),
                safe_move::human_bytes(plan.bytes).c_str(), kFolders * kFilesPerFolder, kLargeFiles);
    std::printf("safe move /tmp -> /dev/shm: %.3f s\n", safe);
    std::printf("cp -a + rm -rf:             %.3f s\n", bare);
    std::printf("ratio: %.2f\n", safe / bare);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "move_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(src_root, ec);
  fs::remove_all(dst_root, ec);
  return status;
}
