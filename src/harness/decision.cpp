#include "harness/decision.hpp"

#include <array>

#include "core/text.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/persistence_gate.hpp"
#include "tolk-tools/protected_gate.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/trash_route_gate.hpp"

namespace tolk::harness {

namespace {

using tools::SafetyTier;
namespace safety = tools::safety;

std::string string_or_empty(const json& input, std::string_view key) {
  return get_string(input, key).value_or(std::string());
}

std::optional<Gated> gated(const safety::ResourceDecision& d, const std::string& subject, GateFamily gate) {
  if (d.allowed()) return std::nullopt;
  return Gated{d.tag, subject, d.message(), gate};
}

PreExecDecision decide_shell(const json& input, SafetyTier tier, const safety::InspectedSet& inspected,
                             std::string_view home, const TrashRouting& trash) {
  auto command = get_string(input, "command");
  if (!command) return Proceed{tier, false};
  // The shell tool refuses a line this long without running it; no gate reads it.
  if (command->size() > safety::kMaxCommandBytes) return Proceed{tier, false};
  const std::string& cmd = *command;
  if (auto d = safety::gate_decision(cmd, home, inspected); !d.allowed()) {
    return Gated{std::string(d.tag()), cmd, d.message(), GateFamily::Safety};
  }
  if (auto g = gated(safety::resource_gate(cmd, home, nullptr), cmd, GateFamily::Resource)) return *g;
  if (trash.active) {
    if (auto g = gated(safety::trash_route_gate(cmd, home, trash.roots), cmd, GateFamily::Resource)) return *g;
  }
  if (auto g = gated(safety::effect_gate(cmd), cmd, GateFamily::Effect)) return *g;
  return Proceed{tier, safety::is_deletion(cmd)};
}

PreExecDecision decide_move(const json& input, SafetyTier tier, std::string_view home, const TrashRouting& trash) {
  std::string source = string_or_empty(input, "source");
  std::string destination = string_or_empty(input, "destination");
  std::string subject = source + " -> " + destination;
  const std::array<std::string, 2> both = {source, destination};
  const std::array<std::string, 1> dest = {destination};
  if (auto g = gated(safety::resource_gate_paths(both, home, nullptr), subject, GateFamily::Resource)) return *g;
  if (trash.active) {
    if (auto g = gated(safety::trash_route_gate_paths(dest, home, trash.roots), subject, GateFamily::Resource)) {
      return *g;
    }
  }
  if (auto g = gated(safety::effect_gate_paths(dest), subject, GateFamily::Effect)) return *g;
  auto operation = get_string(input, "operation");
  if (operation != "copy" && crosses_volumes(source, destination)) tier = SafetyTier::NeedsApproval;
  return Proceed{tier, false};
}

// Files that run what they hold, or guard who gets in, and the system's own folders: a line
// put there acts long after the conversation, so a secret is never written into them.
std::optional<std::string> secret_target_refusal(std::string_view path, std::string_view home) {
  const std::string key = safety::norm(path, home);
  const std::string h = safety::norm("~", home);
  const auto under_home = [&](std::string_view rel) { return safety::is_within(key, h + "/" + std::string(rel)); };
  static constexpr std::string_view kStartupFiles[] = {
      ".zshrc", ".zshenv", ".zprofile", ".zlogin", ".zlogout", ".bashrc", ".bash_profile", ".bash_login",
      ".bash_logout", ".profile", ".kshrc", ".cshrc", ".tcshrc", ".login", ".config/fish", ".inputrc",
      ".gitconfig", ".config/git", ".vimrc", ".exrc", ".lldbinit", ".gdbinit", ".curlrc", ".wgetrc", ".pythonrc",
      ".config/autostart", "library/launchagents", "library/launchdaemons", "library/startupitems",
      "library/loginitems", "library/scripts"};
  for (std::string_view f : kStartupFiles) {
    if (under_home(f)) return std::string("startup_file");
  }
  static constexpr std::string_view kSystemRoots[] = {"/etc", "/private", "/system", "/library", "/usr", "/bin",
                                                      "/sbin", "/var", "/applications", "/opt", "/cores", "/dev"};
  for (std::string_view root : kSystemRoots) {
    if (safety::is_within(key, root)) return std::string("system_file");
  }
  // A repository's own configuration and hooks run commands too.
  if (tolk::contains(key, "/.git/") || key.ends_with("/.git")) return std::string("startup_file");
  return std::nullopt;
}

PreExecDecision decide_write_secret(const json& input, std::string_view home) {
  const std::string path = string_or_empty(input, "file_path");
  const std::array<std::string, 1> target = {path};
  if (auto g = gated(safety::resource_gate_paths(target, home, nullptr), path, GateFamily::Resource)) return *g;
  if (auto g = gated(safety::effect_gate_paths(target), path, GateFamily::Effect)) return *g;
  if (auto tag = secret_target_refusal(path, home)) {
    return Gated{*tag, path,
                 "[Blocked: write_secret does not write into " + path +
                     ": a start-up file, launch folder, key or system file acts on its own long after this "
                     "conversation, so a secret is never put there. Nothing was written. Choose the application's "
                     "own configuration file, or tell the user where the value goes so they can add it themselves.]",
                 GateFamily::Resource};
  }
  // Every other write of a secret waits for the user's approval.
  return Proceed{SafetyTier::NeedsApproval, false};
}

}  // namespace

PreExecDecision decide_pre_exec(std::string_view tool_name, const json& input, SafetyTier tier,
                                const policy::FleetPolicy* fleet, const safety::InspectedSet& inspected,
                                std::string_view home, const TrashRouting& trash) {
  if (fleet) {
    if (auto effect = policy::resolve_safety_effect(*fleet, tool_name, input)) {
      switch (*effect) {
        case policy::SafetyEffect::Block: return Refuse{std::string(kFleetBlockText)};
        case policy::SafetyEffect::RequireApproval: tier = SafetyTier::NeedsApproval; break;
        case policy::SafetyEffect::AutoApprove: tier = SafetyTier::SafeAction; break;
      }
    }
  }
  if (tool_name == "shell_run") return decide_shell(input, tier, inspected, home, trash);
  if (tool_name == "mac_move_file") return decide_move(input, tier, home, trash);
  if (tool_name == "write_secret") return decide_write_secret(input, home);
  return Proceed{tier, false};
}

bool changes_the_machine(std::string_view tool_name, const json& input, SafetyTier tier) {
  switch (tier) {
    case SafetyTier::ReadOnly: return false;
    case SafetyTier::NeedsApproval: return true;
    case SafetyTier::SafeAction: break;
  }
  if (tool_name == "shell_run") {
    auto command = get_string(input, "command");
    return command && command->size() <= safety::kMaxCommandBytes && safety::is_state_changing(*command);
  }
  return !one_of(tool_name, {"write_secret", "write_knowledge"});
}

std::string volume_root(std::string_view path) {
  std::string collapsed;
  collapsed.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !collapsed.empty() && collapsed.back() == '/') continue;
    collapsed.push_back(c);
  }
  std::string lower = to_lower(collapsed);
  constexpr std::string_view kVolumes = "/volumes/";
  if (lower.size() > 8 && lower.starts_with(kVolumes)) {
    std::string_view rest = std::string_view(lower).substr(kVolumes.size());
    std::string_view name = rest.substr(0, rest.find('/'));
    if (!name.empty()) return std::string(kVolumes) + std::string(name);
  }
  return "/";
}

bool crosses_volumes(std::string_view source, std::string_view destination) {
  for (std::string_view p : {source, destination}) {
    if (p.empty() || p.front() != '/') return true;
    for (std::string_view segment : split(p, '/')) {
      if (segment == "..") return true;
    }
  }
  return volume_root(source) != volume_root(destination);
}

}  // namespace tolk::harness
