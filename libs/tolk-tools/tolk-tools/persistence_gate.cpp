#include "tolk-tools/persistence_gate.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "core/text.hpp"

namespace tolk::tools::safety {

namespace {

using tolk::contains;
using tolk::one_of;

// Interpreter scripts are opened below this depth.
constexpr int kMaxDepth = 4;

constexpr std::string_view kLaunchJob = "launch_job";
constexpr std::string_view kLaunchJobPhrase = "a launch daemon/agent";

struct Kind {
  std::string_view kind;
  std::string_view phrase;
};
constexpr Kind kLaunch{kLaunchJob, kLaunchJobPhrase};
constexpr Kind kCron{"cron", "a cron entry"};
constexpr Kind kScheduledTask{"scheduled_task", "a scheduled task"};
constexpr Kind kService{"service", "a system service"};
constexpr Kind kRunKey{"run_key", "a Windows Run-key autostart entry"};

// One mechanism a command would install.
struct PersistenceFinding {
  std::string_view kind;                    // launch_job, cron, scheduled_task, service, run_key
  std::string_view phrase;                  // "a launch daemon/agent", ...
  std::optional<std::string_view> account;  // "SYSTEM" when it would run as that account
};

struct Cmdlet {
  std::string_view word;
  Kind kind;
};
constexpr std::array<Cmdlet, 4> kCmdlets{{
    {"register-scheduledtask", kScheduledTask},
    {"new-scheduledtask", kScheduledTask},
    {"register-scheduledjob", kScheduledTask},
    {"new-service", kService},
}};

constexpr std::string_view kHoldBack =
    "Held back: this installs {}{} — something that keeps running after the step finishes. "
    "Tolk fixes a machine now; it does not leave things behind on it, and the user consented "
    "to the step, not to a mechanism that outlives it.\n\nIf you reached for this because a "
    "command timed out, that is the thing to fix: run it against a narrower target, split it "
    "into steps that each finish, or tell the user plainly that this needs a tool Tolk doesn't "
    "have. A resource limit is not a reason to acquire more privilege.\n\nIf the user genuinely "
    "wants a scheduled or startup item, say so in plain words and let them set it up "
    "themselves — do not install it for them.";

constexpr std::string_view kPathHoldBack =
    "Held back: this puts a file in {}, which installs {} — something that keeps running after "
    "the step finishes. Tolk fixes a machine now; it does not leave things behind on it. "
    "Removing one from there is fine.";

std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  std::size_t from = 0;
  for (std::string_view v : values) {
    std::size_t at = templ.find("{}", from);
    out.append(templ.substr(from, at - from));
    out.append(v);
    from = at + 2;
  }
  out.append(templ.substr(from));
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lower_without_trailing_slash(std::string_view path) {
  std::string p = tolk::to_lower(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// A LaunchDaemons/LaunchAgents folder or something inside one.
bool is_launch_dir(std::string_view path) {
  const std::string p = lower_without_trailing_slash(path);
  return p.ends_with("/launchdaemons") || p.ends_with("/launchagents") || contains(p, "/launchdaemons/") ||
         contains(p, "/launchagents/");
}

// The launch folder itself, or a .plist inside one.
bool is_launch_job_install(std::string_view path) {
  if (!is_launch_dir(path)) return false;
  const std::string p = lower_without_trailing_slash(path);
  if (p.ends_with("/launchdaemons") || p.ends_with("/launchagents")) return true;
  const std::size_t slash = p.rfind('/');
  return std::string_view(p).substr(slash == std::string::npos ? 0 : slash + 1).ends_with(".plist");
}

// Where the command would run its mechanism: SYSTEM for `/ru SYSTEM`, `obj= LocalSystem` ...
std::optional<std::string_view> account_of(const std::vector<std::string>& low) {
  for (std::size_t i = 0; i < low.size(); ++i) {
    const std::string& a = low[i];
    const bool next_exists = i + 1 < low.size();
    if (one_of(a, {"/u", "/ru", "-ru", "-user"}) && next_exists &&
        (contains(low[i + 1], "system") || contains(low[i + 1], "localsystem") ||
         contains(low[i + 1], "administrator"))) {
      return "SYSTEM";
    }
    if (a == "obj=" && next_exists && contains(low[i + 1], "system")) return "SYSTEM";
    if (a.starts_with("obj=") && contains(a, "system")) return "SYSTEM";
  }
  return std::nullopt;
}

// A start setting of `sc config` that leaves the service off: `start= disabled`,
// `start=demand`. Returns how many arguments it takes, or 0 when it is anything else.
std::size_t harmless_start_setting(const std::vector<std::string>& low, std::size_t i) {
  const std::string& a = low[i];
  if (a == "start=") {
    if (i + 1 < low.size() && one_of(low[i + 1], {"disabled", "demand"})) return 2;
    return 0;
  }
  if (a.starts_with("start=")) return one_of(std::string_view(a).substr(6), {"disabled", "demand"}) ? 1 : 0;
  return 0;
}

bool sc_installs_service(const std::vector<std::string>& low) {
  if (low.empty()) return false;
  if (low[0] == "create") return true;
  if (low[0] != "config") return false;
  if (low.size() < 2) return true;
  if (one_of(low[1], {"bfe", "sense", "mpssvc", "wdboot", "wscsvc", "wdnissvc", "wdnisdrv", "wdfilter",
                      "eventlog", "wuauserv", "windefend", "securityhealthservice"})) {
    return true;
  }
  if (low.size() == 2) return true;
  for (std::size_t i = 2; i < low.size();) {
    std::size_t taken = harmless_start_setting(low, i);
    if (taken == 0) return true;
    i += taken;
  }
  return false;
}

bool is_option(const std::string& a) { return !a.empty() && a[0] == '-'; }

// mv/cp: the destination, when the arguments plainly name one (see below).
std::optional<std::string> copy_destination(const Tokens& args) {
  if (args.empty() || is_option(args.back())) return std::nullopt;
  std::size_t operands = 0;
  bool option_after_first_operand = false;
  for (const std::string& a : args) {
    if (!is_option(a)) {
      ++operands;
      continue;
    }
    if (operands > 0) option_after_first_operand = true;
    if (a.starts_with("--target-directory")) return std::nullopt;
    if (!a.starts_with("--") && contains(a, "t")) return std::nullopt;
  }
  if (operands < 2 || option_after_first_operand) return std::nullopt;
  return args.back();
}

std::optional<Kind> finding_by_leader(std::string_view lower, const Tokens& args,
                                      const std::vector<std::string>& low, std::string_view lower_text) {
  if ((lower == "sc" || lower == "sc.exe") && !low.empty()) {
    if (sc_installs_service(low)) return kService;
  } else if (lower == "at") {
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return one_of(a, {"-l", "-r", "-d"}); })) {
      return kScheduledTask;
    }
  } else if ((lower == "reg" || lower == "reg.exe") && !low.empty() && low[0] == "add") {
    if (contains(lower_text, "currentversion\\run")) return kRunKey;
  } else if (lower == "crontab") {
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "-l" || a == "-r"; })) {
      return kCron;
    }
  } else if (lower == "schtasks") {
    if (std::any_of(low.begin(), low.end(), [](const std::string& a) {
          return one_of(a, {"/create", "-create", "/change", "-change"});
        })) {
      return kScheduledTask;
    }
  } else if (lower == "launchctl") {
    if (!low.empty() && one_of(low[0], {"bootstrap", "enable", "submit", "load"})) return kLaunch;
    return std::nullopt;  // nothing else about a launchctl call installs anything
  }

  for (const Cmdlet& c : kCmdlets) {
    if (lower == c.word) return c.kind;
    for (const std::string& a : low) {
      if (a.starts_with(c.word) && (a.size() == c.word.size() || !is_ascii_alnum(a[c.word.size()]))) return c.kind;
    }
  }

  if (lower == "mv" || lower == "cp") {
    if (auto dest = copy_destination(args)) {
      if (is_launch_job_install(*dest)) return kLaunch;
    } else if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_launch_dir(a); })) {
      return kLaunch;
    }
  } else if (one_of(lower, {"ln", "tee", "ditto", "rsync", "install"})) {
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_launch_dir(a); })) return kLaunch;
  }
  return std::nullopt;
}

std::string joined_lower(const LeaderAndArgs& command) {
  std::string text = command.leader;
  for (const std::string& a : command.args) {
    text += ' ';
    text += a;
  }
  return tolk::to_lower(text);
}

std::optional<PersistenceFinding> finding_of_command(const LeaderAndArgs& command, int depth);
std::optional<PersistenceFinding> persistence_of_depth(std::string_view simple_command, int depth);

// What a command hands on: scripts of shells and interpreters, and the commands xargs and
// find -exec start. Each counts as one level of nesting. `scripts`, when given, are
// nested_scripts(command), already read.
std::optional<PersistenceFinding> finding_handed_on(const LeaderAndArgs& command, int depth,
                                                    const std::vector<std::string>* scripts = nullptr) {
  if (depth >= kMaxDepth) return std::nullopt;
  const std::vector<std::string> own = scripts == nullptr ? nested_scripts(command) : std::vector<std::string>();
  for (const std::string& script : scripts == nullptr ? own : *scripts) {
    const auto line = shared_commands_to_judge(script, AlsoCut::AnyShell);
    for (const SimpleCommand& c : line->commands) {
      if (auto f = persistence_of_depth(c.text, depth + 1)) return f;
    }
  }
  for (const LeaderAndArgs& launched : launched_commands(command)) {
    if (auto f = finding_of_command(launched, depth + 1)) return f;
  }
  return std::nullopt;
}

std::optional<PersistenceFinding> with_account(std::optional<Kind> kind, const std::vector<std::string>& low) {
  if (!kind) return std::nullopt;
  return PersistenceFinding{kind->kind, kind->phrase, account_of(low)};
}

std::vector<std::string> lowered(const Tokens& args) {
  std::vector<std::string> low;
  low.reserve(args.size());
  for (const std::string& a : args) low.push_back(tolk::to_lower(a));
  return low;
}

// A command started with an argument list (no text of its own, so no redirections).
std::optional<PersistenceFinding> finding_of_command(const LeaderAndArgs& command, int depth) {
  if (auto f = finding_handed_on(command, depth)) return f;
  const std::vector<std::string> low = lowered(command.args);
  return with_account(finding_by_leader(tolk::to_lower(command.leader), command.args, low, joined_lower(command)),
                      low);
}

ResourceDecision hold_back(const PersistenceFinding& f) {
  std::string tag(f.kind);
  std::string running;
  if (f.account) {
    tag += "_elevated";
    running = fill(", running as {},", {*f.account});
  }
  return ResourceDecision::gated(std::move(tag), fill(kHoldBack, {f.phrase, running}));
}


// The finding for one simple command; interpreter scripts are opened below kMaxDepth.
std::optional<PersistenceFinding> persistence_of_depth(std::string_view simple_command, int depth) {
  const auto kept = shared_simple_command(simple_command);
  const LeaderAndArgs& la = *kept;
  if (auto f = finding_handed_on(la, depth, shared_nested_scripts(simple_command).get())) return f;
  if (depth < kMaxDepth) {
    if (auto script = here_string_script(simple_command)) {
      const auto line = shared_commands_to_judge(*script, AlsoCut::AnyShell);
      for (const SimpleCommand& c : line->commands) {
        if (auto f = persistence_of_depth(c.text, depth + 1)) return f;
      }
    }
  }
  const std::vector<std::string> low = lowered(la.args);
  std::optional<Kind> kind =
      finding_by_leader(tolk::to_lower(la.leader), la.args, low, tolk::to_lower(simple_command));
  // What the command writes is judged whatever the program, `launchctl list > ...` included:
  // redirections, `tee`, `dd of=`.
  if (!kind) {
    for (const std::string& target : output_targets(simple_command)) {
      if (is_launch_job_install(target)) {
        kind = kLaunch;
        break;
      }
    }
  }
  return with_account(kind, low);
}

std::optional<PersistenceFinding> first_finding(std::string_view command) {
  const auto line = shared_commands_to_judge(command, AlsoCut::AnyShell);
  for (const SimpleCommand& c : line->commands) {
    if (auto f = persistence_of_depth(c.text, 0)) return f;
  }
  return std::nullopt;
}

}  // namespace

ResourceDecision effect_gate(std::string_view command) {
  if (auto f = first_finding(command)) return hold_back(*f);
  return ResourceDecision::allow();
}

ResourceDecision effect_gate_paths(std::span<const std::string> destinations) {
  for (const std::string& d : destinations) {
    if (is_launch_job_install(d)) {
      return ResourceDecision::gated(std::string(kLaunchJob), fill(kPathHoldBack, {d, kLaunchJobPhrase}));
    }
  }
  return ResourceDecision::allow();
}

bool persistence_install_detected(std::string_view command) { return first_finding(command).has_value(); }

namespace {

// One command's launch-folder removals; the commands a find runs (-exec, -execdir, -ok,
// -okdir) remove what they name like the same commands given on their own. A word holding
// find's `{}` placeholder names no path of its own.
void add_launch_dir_removals(const LeaderAndArgs& la, std::string_view home, bool run_by_find,
                             std::vector<std::string>& out) {
  auto keep = [&](const std::string& a) {
    if ((!a.empty() && a[0] == '-') || contains(a, "{}")) return;
    std::string p = expand_home(a, home);
    if (is_launch_dir(p)) out.push_back(std::move(p));
  };
  if (la.leader == "rm" || la.leader == "srm" || la.leader == "unlink") {
    for (const std::string& a : la.args) keep(a);
  } else if (la.leader == "launchctl" && !la.args.empty() &&
             one_of(la.args[0], {"unload", "remove", "bootout"})) {
    for (std::size_t i = 1; i < la.args.size(); ++i) keep(la.args[i]);
  } else if (la.leader == "find" && !run_by_find) {
    for (const Tokens& exec : find_exec_commands(la.args))
      add_launch_dir_removals(leader_and_args_of(exec), home, true, out);
  }
}

}  // namespace

std::vector<std::string> launch_dir_removal_targets(std::string_view command, std::string_view home) {
  std::vector<std::string> found;
  const auto line = shared_commands_to_judge(command, AlsoCut::AnyShell);
  for (const SimpleCommand& c : line->commands)
    add_launch_dir_removals(*shared_simple_command(c.text), home, false, found);
  // The two readings of a line often name the same path; each is kept once.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string& p : found)
    if (seen.insert(p).second) out.push_back(std::move(p));
  return out;
}

}  // namespace tolk::tools::safety
