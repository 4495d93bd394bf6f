// What the box costs per call: `zsh -c ls` in a temporary HOME run
// 1. unboxed, through the process runner;
// 2. in a bare bubblewrap with the box's namespaces and mounts (read-only root, /dev, /proc,
//    the capped scratch), without our helper, cgroups or hidden places;
// 3. in the box, with a dozen hidden places as the decision passes them;
// 4. the same with nothing hidden, which shows what the hidden places add;
// 5. the box with a dozen hidden places in a HOME of 10,000 entries;
// 6. and 7. the box as the shell tool builds it for each call, the places to hide searched in
//    the HOME (the small one, and the one of 10,000 entries) before the run.
// The runs are interleaved, and the median of each is printed with the ratios box/bare and
// box/unboxed, each the median of the ratios taken run by run (a run against the bare run
// made just before it), so a machine whose speed drifts during the bench still compares like
// with like. The goal is a box within 1.2x of the bare bubblewrap.
//
// Then the search of a home for what the box hides, in homes of 20, 300,000 and 1,000,000
// small files shaped like a developer's Mac home (Library caches and containers, package
// folders, documents; one key among them), as the first call of a process meets it (the
// search kept in memory forgotten first):
// 8. cold: nothing kept from an earlier run, the whole home searched before the call runs
//    (the cost before the search was kept between runs);
// 9. the start-up pass, in the background: how long until calls may use what the last run kept,
//    brought up to date by folder times, and how long until the whole home was checked again;
//    and the first call after it;
// 10. a later call, nothing changed.
// A call that comes before the search is ready waits for it up to a second, then asks. The kept search's memory and
// file size are printed for each home, and, with
// `--home N`, for a home of N files alone (3,000,000 takes several minutes to build). After
// timing, the bench checks on the 300,000-file home that a key written in place into an old
// file since the last run is found, and that an unchanged key is still found.
// 11. What the content search costs per file: 64 KiB and 1 MiB of text, and 1 MiB that begins
//    like a picture (passed over by its first bytes).
//
// Usage: box_bench [runs]  (default 40)
//        box_bench --home N  (only the search of a home of N files)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/box.hpp"
#include "core/process.hpp"
#include "platform/macos/home_index.hpp"
#include "platform/macos/shell_box.hpp"
#include "tolk-tools/key_content.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBigHomeEntries = 10000;

std::vector<std::string> hidden_in(const fs::path& home) {
  std::vector<std::string> out;
  for (const char* rel : {".ssh", ".gnupg", ".aws", ".zsh_history", ".bash_history", ".zshrc", ".netrc",
                          ".config/gh", ".docker", ".kube", "Library/Keychains", ".local/share/tolk"}) {
    fs::path p = home / rel;
    fs::create_directories(p.parent_path());
    if (std::string(rel).find("history") != std::string::npos || std::string(rel) == ".zshrc" ||
        std::string(rel) == ".netrc")
      std::ofstream(p) << "x\n";
    else
      fs::create_directories(p);
    out.push_back(p.string());
  }
  out.push_back("/etc/shadow");
  return out;
}

double run_ms(const tolk::ProcessSpec& spec) {
  auto t0 = Clock::now();
  tolk::ProcessResult r = tolk::RealProcessRunner().run(spec);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r.success()) {
    std::fprintf(stderr, "run failed: %s %s\n", r.error.c_str(), r.err.c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

namespace macos = tolk::platform::macos;

const std::string kKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(300, 'k') + "\n-----END OPENSSH PRIVATE KEY-----\n";

void write_small(const fs::path& p, std::string_view body) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// A home of `files` small files (each read by the content search) in folders of 50, spread
// over Library caches and containers, a project's packages, a tool cache and documents, with
// one key among them. Made by a few threads: a million files take a minute.
constexpr int kFilesPerFolder = 50;
constexpr int kMakerThreads = 4;
void make_home(const fs::path& h, int files) {
  static const char* const kTops[] = {"Library/Caches/com.example.app",
                                      "Library/Containers/com.example.app/Data",
                                      "project/node_modules",
                                      ".cache/tool",
                                      "Documents",
                                      "Library/Application Support/Example"};
  const std::string body = "module.exports = " + std::string(140, 'x') + ";\n";
  const int folders = (files + kFilesPerFolder - 1) / kFilesPerFolder;
  std::vector<std::thread> makers;
  for (int t = 0; t < kMakerThreads; ++t) {
    makers.emplace_back([&, t] {
      for (int folder = t; folder < folders; folder += kMakerThreads) {
        const fs::path dir =
            h / kTops[folder % 6] / ("g" + std::to_string(folder / 600)) / ("p" + std::to_string(folder));
        fs::create_directories(dir);
        for (int i = folder * kFilesPerFolder; i < std::min(files, (folder + 1) * kFilesPerFolder); ++i)
          write_small(dir / ("f" + std::to_string(i) + ".js"), body);
      }
    });
  }
  for (std::thread& m : makers) m.join();
  fs::create_directories(h / "Downloads");
  write_small(h / "Downloads/deploy", kKey);
}

// Removes a folder tree, its first levels side by side.
void remove_tree(const fs::path& root) {
  std::vector<fs::path> parts;
  for (const auto& top : fs::directory_iterator(root)) {
    if (!top.is_directory() || top.is_symlink()) continue;
    for (const auto& e : fs::directory_iterator(top.path())) parts.push_back(e.path());
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> removers;
  for (int t = 0; t < kMakerThreads; ++t)
    removers.emplace_back([&] {
      for (std::size_t i; (i = next++) < parts.size();) fs::remove_all(parts[i]);
    });
  for (std::thread& r : removers) r.join();
  fs::remove_all(root);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// One call's search of the places to hide; the home's key must be among them.
double call_ms(const fs::path& h) {
  const auto t0 = Clock::now();
  const macos::BoxPlaces places = macos::box_places(h.string(), {});
  const double ms = ms_since(t0);
  const std::string key = fs::canonical(h / "Downloads/deploy").string();
  if (places.unavailable || std::find(places.hidden.begin(), places.hidden.end(), key) == places.hidden.end()) {
    std::fprintf(stderr, "the search of %s missed its key: %s\n", h.c_str(), places.unavailable.value_or("").c_str());
    std::exit(1);
  }
  return ms;
}

// The application's start-up pass, as a new process runs it: how long until calls may use the
// search, and how long the whole pass takes.
struct Startup {
  double ready = 0, whole = 0;
};
Startup startup_ms(const fs::path& h, const fs::path& data) {
  macos::forget_home_searches();
  const auto t0 = Clock::now();
  Startup out;
  macos::KeptHomeSearch kept(h.string(), data, {{}, [&] { out.ready = ms_since(t0); }});
  kept.pass();
  out.whole = ms_since(t0);
  return out;
}

struct HomeFigures {
  double cold = 0, first = 0, later = 0;
  Startup startup;
  macos::HomeSearchSize size;
  std::uintmax_t file_bytes = 0;
};

HomeFigures measure_home(const fs::path& h, const fs::path& data, int laters) {
  HomeFigures f;
  fs::create_directories(data);
  fs::remove(data / macos::kKeptSearchFile);
  macos::forget_home_searches();
  f.cold = call_ms(h);
  (void)startup_ms(h, data);  // what the last run kept
  f.startup = startup_ms(h, data);
  f.first = call_ms(h);
  std::vector<double> later;
  for (int i = 0; i < laters; ++i) later.push_back(call_ms(h));
  f.later = median(later);
  f.size = macos::home_search_size(h.string());
  f.file_bytes = fs::file_size(data / macos::kKeptSearchFile);
  return f;
}

// With real time passed since the files were read: a key written in place into an old file of
// an old folder since the last run is found, and an unchanged key is still found.
void check_kept_search(const fs::path& h, const fs::path& data) {
  const fs::path old_file = h / "Documents/g0/p4/f200.js";
  {
    std::ofstream out(old_file, std::ios::app);
    out << kKey;
  }
  (void)startup_ms(h, data);
  const macos::BoxPlaces places = macos::box_places(h.string(), {});
  for (const fs::path& p : {old_file, h / "Downloads/deploy"}) {
    const std::string real = fs::canonical(p).string();
    if (places.unavailable || std::find(places.hidden.begin(), places.hidden.end(), real) == places.hidden.end()) {
      std::fprintf(stderr, "the kept search missed %s\n", real.c_str());
      std::exit(1);
    }
  }
  write_small(old_file, "module.exports = " + std::string(140, 'x') + ";\n");
}

void print_home(int files, const HomeFigures& f, double base_first) {
  std::printf(
      "  HOME of %9d files: cold %8.1f ms | start-up: calls may run after %7.1f ms (%.3fx cold), whole pass "
      "%8.1f ms; first call %7.1f ms (%.3fx cold, +%.3f s over the smallest home), later call %7.1f ms (%.3fx "
      "cold)\n",
      files, f.cold, f.startup.ready, f.startup.ready / f.cold, f.startup.whole, f.first, f.first / f.cold,
      (f.first - base_first) / 1000.0, f.later, f.later / f.cold);
  std::printf("  %29s kept search %zu entries, %zu folders: %.1f MiB in memory (%.1f bytes an entry), file %.1f MiB\n",
              "", f.size.entries, f.size.folders, f.size.bytes / 1048576.0,
              f.size.entries ? double(f.size.bytes) / double(f.size.entries) : 0.0, f.file_bytes / 1048576.0);
}

void search_benches(const fs::path& root, const std::vector<int>& sizes) {
  std::printf("the search of a home, first call of a process (cold: nothing kept; kept: after the start-up pass)\n");
  double base_first = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path base = root / ("search-" + std::to_string(sizes[i]));
    const fs::path home = base / "home", data = base / "data";
    make_home(home, sizes[i]);
    // Folders and files older than the slack, as in a home not changed in the last seconds.
    ::sleep(static_cast<unsigned>(macos::kTimestampSlackSeconds + 1));
    const HomeFigures f = measure_home(home, data, sizes[i] > 100'000 ? 3 : 20);
    if (i == 0) base_first = f.first;
    print_home(sizes[i], f, base_first);
    std::fflush(stdout);
    if (sizes[i] == 300'000) check_kept_search(home, data);
    macos::forget_home_searches();
    remove_tree(base);
  }
}

// What the content search costs per file, by kind (the page cache warm).
void content_bench(const fs::path& root) {
  constexpr int kFiles = 100;
  const fs::path dir = root / "content";
  fs::create_directories(dir);
  std::string text;
  while (text.size() < tolk::tools::safety::kMaxKeyReadBytes) text += "Notes from the meeting, nothing secret here.\n";
  text.resize(tolk::tools::safety::kMaxKeyReadBytes);
  const std::string picture = "\x89PNG\r\n\x1A\n" + text.substr(8);
  struct Kind {
    const char* name;
    std::string body;
    std::vector<double> us;
  };
  std::vector<Kind> kinds = {{"64 KiB of text", text.substr(0, 64 * 1024), {}},
                             {"1 MiB of text", text, {}},
                             {"1 MiB of a picture", picture, {}}};
  for (Kind& k : kinds)
    for (int i = 0; i < kFiles; ++i) write_small(dir / (std::string(k.name) + std::to_string(i)), k.body);
  for (int round = 0; round < 5; ++round) {
    for (Kind& k : kinds) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kFiles; ++i)
        if (tolk::tools::safety::file_holds_private_key((dir / (std::string(k.name) + std::to_string(i))).string()))
          std::exit(1);
      k.us.push_back(ms_since(t0) * 1000.0 / kFiles);
    }
  }
  std::printf("the content search, per file (median of 5 rounds of %d)\n", kFiles);
  for (const Kind& k : kinds)
    std::printf("  %-20s %8.1f us   %.2fx 1 MiB of text\n", k.name, median(k.us), median(k.us) / median(kinds[1].us));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--home") {
    char tmpl[] = "/tmp/tolk-box-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    search_benches(root, {std::atoi(argv[2])});
    fs::remove_all(root);
    return 0;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  tolk::BoxSupport support = tolk::box_support();
  if (!support.ready) {
    std::fprintf(stderr, "no box on this machine: %s\n", support.why.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/tolk-box-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path home = root / "home", big = root / "big";
  fs::create_directories(home);
  for (int i = 0; i < 20; ++i) std::ofstream(home / ("file" + std::to_string(i))) << i;
  for (int i = 0; i < kBigHomeEntries; ++i) {
    if (i % 100 == 0) fs::create_directories(big / ("dir" + std::to_string(i / 100)));
    std::ofstream(big / ("dir" + std::to_string(i / 100)) / ("f" + std::to_string(i))) << i;
  }
  const fs::path scratch = root / "scratch";
  fs::create_directories(scratch);

  auto plain = [&](const fs::path& h) {
    tolk::ProcessSpec s;
    s.program = "/bin/zsh";
    s.args = {"-c", "ls"};
    s.cwd = h.string();
    s.env = {{"HOME", h.string()}};
    return s;
  };
  tolk::ProcessSpec unboxed = plain(home);
  tolk::ProcessSpec bare = plain(home);
  bare.program = "/usr/bin/bwrap";
  bare.args = {"--unshare-user", "--unshare-ipc", "--unshare-uts", "--new-session", "--die-with-parent",
               "--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--ro-bind", "/proc", "/proc",
               "--size", std::to_string(64u << 20), "--tmpfs", scratch.string(), "--chdir", home.string(),
               "--", "/bin/zsh", "-c", "ls"};
  auto in_box = [&](const fs::path& h, std::vector<std::string> hidden) {
    tolk::ProcessSpec s = plain(h);
    s.box = tolk::BoxSpec{};
    s.box->home = h.string();
    s.box->hidden = std::move(hidden);
    return s;
  };
  const tolk::ProcessSpec boxed = in_box(home, hidden_in(home));
  const tolk::ProcessSpec boxed_open = in_box(home, {});
  const tolk::ProcessSpec boxed_big = in_box(big, hidden_in(big));

  // The whole call: the places searched, then the run.
  auto as_the_tool = [&](const fs::path& h) {
    auto t0 = Clock::now();
    const tolk::platform::macos::BoxPlaces places = tolk::platform::macos::box_places(h.string(), {});
    if (places.unavailable) {
      std::fprintf(stderr, "no box for %s: %s\n", h.c_str(), places.unavailable->c_str());
      std::exit(1);
    }
    const tolk::ProcessSpec s = in_box(h, places.hidden);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() + run_ms(s);
  };

  std::vector<double> t_unboxed, t_bare, t_boxed, t_open, t_big, t_tool, t_tool_big;
  for (int i = 0; i < runs; ++i) {
    t_unboxed.push_back(run_ms(unboxed));
    t_bare.push_back(run_ms(bare));
    t_boxed.push_back(run_ms(boxed));
    t_open.push_back(run_ms(boxed_open));
    t_big.push_back(run_ms(boxed_big));
    t_tool.push_back(as_the_tool(home));
    t_tool_big.push_back(as_the_tool(big));
  }
  auto ratio = [&](const std::vector<double>& a, const std::vector<double>& base) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.push_back(a[i] / base[i]);
    return median(r);
  };
  const double u = median(t_unboxed), b = median(t_bare), x = median(t_boxed), o = median(t_open),
               g = median(t_big);
  std::printf("zsh -c ls, median of %d runs each\n", runs);
  std::printf("  unboxed              %7.2f ms\n", u);
  std::printf("  bare bubblewrap      %7.2f ms\n", b);
  std::printf("  box (13 hidden)      %7.2f ms   %.2fx bare, %.2fx unboxed\n", x, ratio(t_boxed, t_bare), ratio(t_boxed, t_unboxed));
  std::printf("  box, nothing hidden  %7.2f ms   %.2fx bare\n", o, ratio(t_open, t_bare));
  std::printf("  box, HOME of %d %7.2f ms   %.2fx bare\n", kBigHomeEntries, g, ratio(t_big, t_bare));
  std::printf("  call, places searched        %7.2f ms   %.2fx bare\n", median(t_tool), ratio(t_tool, t_bare));
  std::printf("  call, HOME of %d searched %7.2f ms   %.2fx bare\n", kBigHomeEntries, median(t_tool_big),
              ratio(t_tool_big, t_bare));

  std::fflush(stdout);
  search_benches(root, {20, 300'000, 1'000'000});
  content_bench(root);
  fs::remove_all(root);
  return 0;
}
