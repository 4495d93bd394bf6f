// What the box costs per call: `zsh -c ls` in a temporary HOME run
// 1. unboxed, through the process runner;
// 2. in a bare bubblewrap with the box's namespaces and mounts (read-only root, /dev, /proc,
//    the capped scratch), without our helper, cgroups or hidden places;
// 3. in the box, with a dozen hidden places as the decision passes them;
// 4. the same with nothing hidden, which shows what the hidden places add;
// 5. the box with a dozen hidden places in a HOME of 10,000 entries;
// 6. and 7. the box as the shell tool builds it for each call, the places to hide searched in
//    the HOME (the small one, and the one of 10,000 entries) before the run;
// 8. the search alone in a developer's HOME of 100,000 files (package folders and a cache,
//    searched for keys by what they hold): the first search, then the kept one of each call.
// The runs are interleaved, and the median of each is printed with the ratios box/bare and
// box/unboxed, each the median of the ratios taken run by run (a run against the bare run
// made just before it), so a machine whose speed drifts during the bench still compares like
// with like. The goal is a box within 1.2x of the bare bubblewrap.
//
// Usage: box_bench [runs]  (default 40)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/box.hpp"
#include "core/process.hpp"
#include "platform/macos/shell_box.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBigHomeEntries = 10000;
constexpr int kDevHomeFiles = 100000;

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

}  // namespace

int main(int argc, char** argv) {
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

  // A developer's home: package folders and a cache of small files, one key among them.
  const fs::path dev = root / "dev";
  for (int i = 0; i < kDevHomeFiles; ++i) {
    const fs::path dir = dev / (i % 2 ? "project/node_modules" : ".cache/tool") / ("p" + std::to_string(i / 50));
    if (i % 50 < 2) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".js")) << "module.exports = " << std::string(200, 'x') << ";\n";
  }
  std::ofstream(dev / "project/node_modules/p7/deploy")
      << "-----BEGIN OPENSSH PRIVATE KEY-----\n"
      << std::string(300, 'k') << "\n-----END OPENSSH PRIVATE KEY-----\n";
  auto search_ms = [&](const fs::path& h) {
    auto t0 = Clock::now();
    const auto places = tolk::platform::macos::box_places(h.string(), {});
    if (places.unavailable || places.hidden.empty()) {
      std::fprintf(stderr, "search of %s found no key\n", h.c_str());
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const double first = search_ms(dev);
  // The kept search trusts a folder only a few seconds after it was listed.
  ::sleep(static_cast<unsigned>(tolk::platform::macos::kTimestampSlackSeconds + 1));
  (void)search_ms(dev);
  std::ofstream(home / "deploy") << "-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                 << std::string(300, 'k') << "\n-----END OPENSSH PRIVATE KEY-----\n";
  std::vector<double> t_kept, t_small;
  for (int i = 0; i < runs; ++i) {
    t_kept.push_back(search_ms(dev));
    t_small.push_back(search_ms(home));
  }
  std::printf("  search, HOME of %d files (packages, cache): first %7.2f ms, then each call %7.2f ms\n", kDevHomeFiles,
              first, median(t_kept));
  std::printf("  search, HOME of 20 files, each call %7.2f ms\n", median(t_small));
  fs::remove_all(root);
  return 0;
}
