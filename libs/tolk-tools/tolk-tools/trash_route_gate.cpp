#include "tolk-tools/trash_route_gate.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/text.hpp"

namespace tolk::tools::safety {

namespace {

using tolk::one_of;

constexpr std::string_view kTrashRouteMessage =
    "Refused: putting files into the Trash with a shell command (or `mac_move_file`) breaks "
    "Finder's **Put Back**. The bytes land, but macOS records no origin, so the one undo the "
    "user already knows silently does nothing — and on another volume a plain `mv` copies the "
    "bytes ONTO the disk you are trying to empty. Use the `mac_move_to_trash` tool instead: it "
    "records Put Back, picks the correct per-volume Trash, and reports where each file actually "
    "landed. If `mac_move_to_trash` REFUSES a path (a root-owned or system item), do NOT retry "
    "with `sudo` — a root-owned item in a user's Trash cannot be emptied by them, which is "
    "strictly worse than leaving it alone. Tell the user plainly that this item needs a "
    "permanent delete, and let them decide.";

// Scripts nested this deep are not examined.
constexpr int kMaxDepth = 4;

bool is_operand(const std::string& a) { return a.empty() || a[0] != '-'; }

// The folder a target-directory option names (`-t DIR`, `-Rt DIR`, `-tDIR`,
// `--target-directory=DIR`, `--target-directory DIR`), for the programs that have one.
std::optional<std::string> target_directory(const Tokens& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::nullopt;
    if (a.starts_with("--target-directory")) {
      if (a.size() > 18 && a[18] == '=') return a.substr(19);
      if (a.size() == 18 && i + 1 < args.size()) return args[i + 1];
      continue;
    }
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    std::size_t t = a.find('t', 1);
    if (t == std::string::npos) continue;
    if (t + 1 < a.size()) return a.substr(t + 1);
    if (i + 1 < args.size()) return args[i + 1];
  }
  return std::nullopt;
}

// Where a command puts files: the last operand of a copy or move, every operand of
// mkdir/touch, and also the target directory of a move, copy, link or install that names
// one (`mv -t ~/.Trash a` would otherwise slip past the last-operand rule).
std::vector<std::string> destinations(const LeaderAndArgs& command) {
  const std::string lower = tolk::to_lower(command.leader);
  std::vector<std::string> operands;
  for (const std::string& a : command.args) {
    if (is_operand(a)) operands.push_back(a);
  }
  std::vector<std::string> out;
  if (one_of(lower, {"mv", "cp", "ln", "install", "ditto", "rsync"})) {
    if (!operands.empty()) out.push_back(operands.back());
    if (one_of(lower, {"mv", "cp", "ln", "install"})) {
      if (auto dir = target_directory(command.args)) out.push_back(*dir);
    }
  } else if (lower == "mkdir" || lower == "touch") {
    out = std::move(operands);
  }
  return out;
}

bool puts_into_trash(const LeaderAndArgs& command, std::string_view home, TrashRoots roots, int depth);
ResourceDecision trash_route_gate_inner(std::string_view command, std::string_view home, TrashRoots roots,
                                        int depth);
ResourceDecision trash_route_refusal();
bool is_trash_path(std::string_view path, std::string_view home, TrashRoots roots);

// The commands an xargs or find -exec starts, and what they hand on in turn.
bool launches_into_trash(const LeaderAndArgs& command, std::string_view home, TrashRoots roots, int depth) {
  if (depth + 1 >= kMaxDepth) return false;
  for (const LeaderAndArgs& launched : launched_commands(command)) {
    if (puts_into_trash(launched, home, roots, depth + 1)) return true;
  }
  return false;
}

bool puts_into_trash(const LeaderAndArgs& command, std::string_view home, TrashRoots roots, int depth) {
  for (const std::string& d : destinations(command)) {
    if (is_trash_path(d, home, roots)) return true;
  }
  for (const std::string& script : nested_scripts(command)) {
    if (!trash_route_gate_inner(script, home, roots, depth + 1).allowed()) return true;
  }
  return launches_into_trash(command, home, roots, depth);
}

ResourceDecision trash_route_refusal() {
  return ResourceDecision::gated("trash-route", std::string(kTrashRouteMessage));
}

// A volume's `.Trashes`, `~/.Trash` or one of the roots, or anything inside them.
bool is_trash_path(std::string_view path, std::string_view home, TrashRoots roots) {
  const std::string p = norm(path, home);
  if (p.empty()) return false;
  std::vector<std::string_view> segments;
  for (std::string_view s : tolk::split(p, '/')) {
    if (!s.empty()) segments.push_back(s);
  }
  if (!segments.empty() && segments[0] == ".trashes") return true;
  if (segments.size() >= 3 && segments[0] == "volumes" && segments[2] == ".trashes") return true;
  if (is_within(p, norm("~/.Trash", home))) return true;
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    const std::string r = norm(root, home);
    return !r.empty() && is_within(p, r);
  });
}

// Scripts nested `depth` levels down; at kMaxDepth or more nothing is looked at.
ResourceDecision trash_route_gate_inner(std::string_view command, std::string_view home, TrashRoots roots,
                                        int depth) {
  if (depth >= kMaxDepth) return ResourceDecision::allow();
  const auto line = shared_commands_to_judge(command, AlsoCut::Pipeline);
  for (const SimpleCommand& c : line->commands) {
    if (puts_into_trash(*shared_simple_command(c.text), home, roots, depth)) return trash_route_refusal();
    if (auto script = here_string_script(c.text)) {
      if (!trash_route_gate_inner(*script, home, roots, depth + 1).allowed()) return trash_route_refusal();
    }
    // What it writes whatever the program: redirections, `tee`, `dd of=`.
    for (const std::string& target : output_targets(c.text)) {
      if (is_trash_path(target, home, roots)) return trash_route_refusal();
    }
  }
  return ResourceDecision::allow();
}

}  // namespace

ResourceDecision trash_route_gate(std::string_view command, std::string_view home, TrashRoots roots) {
  return trash_route_gate_inner(command, home, roots, 0);
}

ResourceDecision trash_route_gate_paths(std::span<const std::string> destinations, std::string_view home,
                                        TrashRoots roots) {
  for (const std::string& d : destinations) {
    if (is_trash_path(d, home, roots)) return trash_route_refusal();
  }
  return ResourceDecision::allow();
}

}  // namespace tolk::tools::safety
