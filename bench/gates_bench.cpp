// How long the shell-command safety gates take per command line. A mixed corpus of command
// lines (read-only commands, plain and disguised deletes, disk verbs, nested scripts, pipes,
// substitutions) is generated from templates, and every line gets one pass of every gate in
// kGates. Prints the median (and p90/p99) time per command line.
//
// A gate joins the pass with one line in kGates.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/persistence_gate.hpp"
#include "tolk-tools/protected_gate.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/trash_route_gate.hpp"

namespace {

using namespace tolk::tools::safety;

constexpr std::size_t kCorpusSize = 12'000;
constexpr std::uint32_t kSeed = 20240611;
const std::string kHome = "/Users/bench";

// What every gate sees for one command line.
struct GateInput {
  const std::string& command;
  const std::string& home;
  const InspectedSet& inspected;
};

// The Trash folders the harness hands the trash-route gate: the home Trash and a volume's.
const std::vector<std::string> kTrashRoots = {"/Users/bench/.Trash", "/Volumes/Backup/.Trashes/501"};

// One gate: true when it lets the command through.
struct Gate {
  const char* name;
  std::function<bool(const GateInput&)> allows;
};

// The gates in the order the harness applies them; the hard limits run inside the deletion
// gate.
const std::vector<Gate> kGates = {
    {"deletion", [](const GateInput& in) {
       return gate_decision(in.command, in.home, in.inspected).allowed();
     }},
    {"protected-resource", [](const GateInput& in) {
       return resource_gate(in.command, in.home).allowed();
     }},
    {"trash-route", [](const GateInput& in) {
       return trash_route_gate(in.command, in.home, kTrashRoots).allowed();
     }},
    {"persistence", [](const GateInput& in) { return effect_gate(in.command).allowed(); }},
};

const std::vector<std::string> kPaths = {
    "~/Documents",
    "~/Documents/Old/report.pdf",
    "~/Downloads/*.dmg",
    "~/Library/Caches/com.apple.Safari",
    "~/Library/Caches/*",
    "~/Library/Caches/Adobe\\ InDesign/Version\\ 19.0/en_US/InDesign\\ Recovery",
    "~/Library/Application\\ Support/App/Caches/x",
    "~/Library/Containers/com.x/Data/Library/Logs/y",
    "~/Library/Keychains/login.keychain-db",
    "~/.ssh/known_hosts",
    "/tmp/build-cache",
    "/private/var/folders/xy/T/item",
    "/usr/local/bin/tool",
    "/",
    "~",
    "$HOME/tmp/x",
    "$TMPDIR/x",
    "./build",
    "node_modules",
    "~/tmp/{a,b}",
    "/System/Volumes/Data/Users/bench/Desktop/x",
    "\"/Users/bench/Music/Old Stuff\"",
};

// `{p}` is a path, `{n}` a small number.
const std::vector<std::string> kTemplates = {
    "ls -la {p}",
    "du -sh {p} 2>/dev/null | sort -h | tail -n 20",
    "cat {p} | grep -i error | head -50",
    "find {p} -name '*.log' -mtime +7",
    "stat {p} && file {p}",
    "rm -rf {p}",
    "sudo rm -rf {p}",
    "rm -f {p} {p}",
    "unlink {p}",
    "find {p} -name '*.tmp' -delete",
    "find {p} -type f -exec /bin/rm {} \\;",
    "find {p} -exec sh -c 'rm \"$1\"' _ {} \\;",
    "bash -ec 'rm -rf {p}'",
    "sh -c \"ls {p}; rm -rf {p}\"",
    "nohup rm -rf {p} &",
    "(cd /tmp && rm -rf {p})",
    "ls {p} | xargs -0 /bin/rm",
    "echo $(rm -rf {p})",
    "shred -u {p}",
    "rm -rf \"{p};\" /tmp/x",
    "diskutil list",
    "diskutil eraseDisk APFS Untitled disk{n}",
    "sudo dd if=/dev/zero of=/dev/rdisk{n} bs=1m",
    "bash -c \"sh -c 'diskutil zeroDisk disk{n}'\"",
    "echo select disk {n} > s.txt && diskpart /s s.txt",
    "ps aux | sort -nrk 3 | head -{n}",
    "top -l 1 -n {n} -o cpu",
    "defaults read com.apple.dock",
    "launchctl list | grep -v com.apple",
    "networksetup -getinfo Wi-Fi",
    "ping -c {n} 127.0.0.1",
    "brew cleanup --prune={n}",
    "npm cache clean --force",
    "mv {p} ~/.Trash/",
    "cp {p} ~/Library/LaunchAgents/com.example.agent.plist",
    "security find-generic-password -s example -w",
    "log show --last {n}m --predicate 'process == \"kernel\"' | tail -100",
    "for f in {p}; do echo $f; done",
    "if [ -d {p} ]; then ls {p}; fi",
    "env LANG=C sudo -u root timeout -s KILL {n} find {p} -name x -print",
};

std::vector<std::string> make_corpus() {
  std::mt19937 rng(kSeed);
  std::uniform_int_distribution<std::size_t> pick_template(0, kTemplates.size() - 1);
  std::uniform_int_distribution<std::size_t> pick_path(0, kPaths.size() - 1);
  std::uniform_int_distribution<int> pick_number(1, 9);
  std::vector<std::string> corpus;
  corpus.reserve(kCorpusSize);
  while (corpus.size() < kCorpusSize) {
    std::string line = kTemplates[pick_template(rng)];
    for (std::size_t at = line.find("{p}"); at != std::string::npos; at = line.find("{p}", at))
      line.replace(at, 3, kPaths[pick_path(rng)]);
    for (std::size_t at = line.find("{n}"); at != std::string::npos; at = line.find("{n}", at))
      line.replace(at, 3, std::to_string(pick_number(rng)));
    corpus.push_back(std::move(line));
  }
  return corpus;
}

double percentile(std::vector<double> sorted, double q) {
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main() {
  const std::vector<std::string> corpus = make_corpus();
  const InspectedSet inspected = {"/users/bench/documents/old"};
  std::size_t allowed = 0;

  auto one_pass = [&](const std::string& command) {
    const GateInput in{command, kHome, inspected};
    bool all = true;
    for (const auto& gate : kGates) all = gate.allows(in) && all;
    return all;
  };

  for (const auto& command : corpus) one_pass(command);  // warm-up

  std::vector<double> micros;
  micros.reserve(corpus.size());
  const auto start = std::chrono::steady_clock::now();
  for (const auto& command : corpus) {
    const auto t0 = std::chrono::steady_clock::now();
    allowed += one_pass(command) ? 1 : 0;
    const auto t1 = std::chrono::steady_clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const double total_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::sort(micros.begin(), micros.end());

  std::printf("gates:");
  for (const auto& gate : kGates) std::printf(" %s", gate.name);
  std::printf("\ncommands: %zu (%zu allowed by every gate)\n", corpus.size(), allowed);
  std::printf("median per command: %.2f us\n", percentile(micros, 0.5));
  std::printf("p90 per command: %.2f us, p99: %.2f us, max: %.2f us\n", percentile(micros, 0.9),
              percentile(micros, 0.99), micros.back());
  std::printf("total: %.1f ms\n", total_ms);
  return 0;
}
