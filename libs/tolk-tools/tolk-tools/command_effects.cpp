#include "tolk-tools/command_effects.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "core/text.hpp"
#include "tolk-tools/protected_gate.hpp"

namespace tolk::tools::safety {

namespace {

// Scripts, xargs and find -exec each add one level; deeper nesting is not opened.
constexpr int kMaxDepth = 8;

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool any_arg(const Tokens& args, std::initializer_list<std::string_view> set) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return one_of(a, set); });
}

// Runs `test` on every command reached from `command`: itself, then what it hands on.
template <typename Test, typename TextTest>
bool any_reached(const LeaderAndArgs& command, int depth, const Test& test, const TextTest& text_test) {
  if (test(command)) return true;
  if (depth >= kMaxDepth) return false;
  for (const std::string& script : nested_scripts(command)) {
    if (text_test(script, depth + 1)) return true;
  }
  for (const LeaderAndArgs& launched : launched_commands(command)) {
    if (any_reached(launched, depth + 1, test, text_test)) return true;
  }
  return false;
}

// The script a here-string hands to a shell (`bash <<< 'kill 1'`), judged like an inline one.
template <typename TextTest>
bool here_string_runs(std::string_view simple_command, int depth, const TextTest& text_test) {
  if (depth >= kMaxDepth) return false;
  auto script = here_string_script(simple_command);
  return script && text_test(*script, depth + 1);
}

// The first white-space-separated word of the raw text, quotes and all.
std::string first_word(std::string_view raw) {
  const std::u32string cps = tolk::to_code_points(tolk::trim(raw));
  const auto end = std::find_if(cps.begin(), cps.end(), [](char32_t cp) { return tolk::is_whitespace(cp); });
  return tolk::from_code_points(std::u32string_view(cps.data(), static_cast<std::size_t>(end - cps.begin())));
}

bool kills_at(std::string_view text, int depth) {
  auto test = [](const LeaderAndArgs& c) { return is_kill_word(c.leader); };
  for (const std::string& c : split_commands_any_shell(text)) {
    if (is_kill_word(first_word(c))) return true;
    if (any_reached(read_simple_command(c), depth, test, kills_at)) return true;
    if (here_string_runs(c, depth, kills_at)) return true;
  }
  return false;
}

// The leader rules of a command that changes the machine.
bool leader_changes(const LeaderAndArgs& c) {
  const std::string lower = tolk::to_lower(c.leader);
  const Tokens& args = c.args;
  if (one_of(lower, {"mv", "cp", "rm", "ln", "dd", "rmdir", "chmod", "chown", "install", "chflags", "truncate",
                     "tee", "ditto", "mkdir", "touch"})) {
    return true;
  }
  if (security_use(lower, args) == SecurityUse::Modifies) return true;
  if (lower == "npm") return !args.empty() && args[0] == "cache" && any_arg(args, {"rm", "clean", "clear"});
  if (lower == "dscl") return any_arg(args, {"-merge", "-create", "-delete", "-change", "-append"});
  if (lower == "spctl") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.starts_with("--master") || a.starts_with("--global");
    });
  }
  if (lower == "nvram") {
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.find('=') != std::string::npos || a == "-d" || a == "-c";
    });
  }
  if (lower == "bless" || lower == "softwareupdate") return true;
  if (lower == "pmset") return !args.empty() && args[0] != "-g";
  if (lower == "csrutil") return any_arg(args, {"clear", "enable", "disable"});
  if (lower == "fdesetup") return any_arg(args, {"add", "enable", "remove", "disable", "changerecovery"});
  if (lower == "defaults") return any_arg(args, {"delete", "import", "write"});
  if (lower == "diskutil") return !any_arg(args, {"list", "info", "infodisk"});
  if (lower == "launchctl") {
    return any_arg(args, {"load", "stop", "kill", "unload", "enable", "remove", "bootout", "disable", "kickstart"});
  }
  if (lower == "systemsetup" || lower == "networksetup") {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a.size() > 3 && a.starts_with("-set"); });
  }
  // A find that deletes what it matches is a change like rm; its -exec commands are
  // judged as commands of their own.
  if (lower == "find") return any_arg(args, {"-delete"});
  return false;
}

bool redirects_into_a_file(std::string_view simple_command) {
  for (const std::string& target : output_redirect_targets(simple_command)) {
    if (target.starts_with("&") || target == "/dev/null") continue;
    return true;
  }
  return false;
}

bool changes_at(std::string_view text, int depth) {
  for (const std::string& c : split_pipeline_commands(text)) {
    if (any_reached(read_simple_command(c), depth, leader_changes, changes_at)) return true;
    if (here_string_runs(c, depth, changes_at)) return true;
    if (redirects_into_a_file(c)) return true;
  }
  return false;
}

}  // namespace

bool is_kill_word(std::string_view word) {
  std::string w = tolk::to_lower(word);
  const std::size_t sep = w.find_last_of("/\\");
  if (sep != std::string::npos) w.erase(0, sep + 1);
  if (w.ends_with(".exe")) w.resize(w.size() - 4);
  return one_of(w, {"kill", "spps", "pkill", "killall", "taskkill", "stop-process"});
}

bool kills_a_process(std::string_view command) { return kills_at(command, 0); }

bool is_state_changing(std::string_view command) {
  return kills_a_process(command) || changes_at(command, 0);
}

}  // namespace tolk::tools::safety
