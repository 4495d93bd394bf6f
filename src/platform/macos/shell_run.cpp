#include "platform/macos/shell_run.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/env.hpp"
#include "core/host_facts.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/net_address.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/bounded_output.hpp"
#include "platform/macos/authorization.hpp"
#include "platform/macos/shell_box.hpp"
#include "tolk-tools/privilege_denial.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/shell_scanner.hpp"
#include "tolk-tools/privacy_locations.hpp"

namespace tolk::platform::macos {

namespace {

using tools::SafetyTier;
using tools::safety::invokes_sudo;
using tools::safety::is_sudo_command;
using tools::safety::strip_leading_sudo;
using tools::detect_privilege_denial;
using tools::PrivilegeDenial;

constexpr std::string_view kDescription =
    "Run a shell command. Plain commands run under **/bin/zsh** (macOS default), not bash; `unsetopt nomatch` is applied, so an unmatched glob passes through as a literal instead of aborting the whole command. A `sudo` command is instead run via AppleScript, whose shell is **/bin/sh** — so keep sudo commands POSIX, with no zsh-only syntax. Quote paths with spaces. Reading the unified log: use `log show --last 24h` (or an absolute `--start 2026-09-01`). `--start '24h ago'` is NOT valid and fails with a date-conversion error; `mac_read_log` does this for you and is preferred. Auto-approved for safe commands; dangerous commands (rm, sudo, dd, etc.) require user approval. Declare the effect with `changes_system` and `needs_admin` so the app can gate it correctly. Your stderr is captured separately and returned as a short tail on success (in full on error) — it can't affect your stdout, your pipe, or your exit code, so you don't need to redirect it (`2>/dev/null`).";

constexpr std::string_view kSfltoolRefusal =
    "[Blocked: `sfltool` is not available. It requires root and would trigger an admin password prompt for what should be a read-only check. Do NOT retry with sudo. To inspect login/startup items without elevated privileges, use one of: `osascript -e 'tell application \"System Events\" to get the name of every login item'` (user login items), `launchctl list` (loaded launch agents), or `ls -la ~/Library/LaunchAgents /Library/LaunchAgents /Library/LaunchDaemons` (launch agent/daemon plists). Otherwise, point the user to System Settings → General → Login Items.]";

constexpr std::string_view kPartWayRefusal =
    "[Blocked: this command runs `sudo` part-way through, and only a command that STARTS with `sudo` can be elevated. Run as written it would execute unprivileged and fail with `sudo: a password is required`. Nothing was run. Do NOT retry this command as-is, and do not tell the user the admin prompt is unavailable — it works, this call is just shaped wrong. Fix it one of two ways: (1) SPLIT it — do the unprivileged setup in its own shell_run call, have that call print any path you need, then issue a second shell_run that begins with `sudo` and uses the literal absolute path; or (2) if several privileged steps genuinely must share one shell and one password prompt, wrap just those in `sudo sh -c '…'`. Prefer (1): setup that writes into the user's home must NOT run as root, or it leaves root-owned files behind. If this command does not actually RUN sudo — the word only appears inside quoted text, a heredoc, or a search pattern — then rephrase to avoid the literal token (e.g. grep for \"su\"\"do\") and re-run.]";

constexpr std::string_view kSecondSudoRefusal =
    "[Blocked: this command starts with `sudo` and then runs `sudo` AGAIN later in the chain. Only the FIRST `sudo` can authenticate; the later one fails with `sudo: a password is required` — but by then the earlier commands have already run as root, so the chain reports failure with its work half done. Nothing was run this time. Do NOT retry this command as-is. Split it: one shell_run per privileged step, each STARTING with `sudo` and using literal absolute paths, and read the result of each before issuing the next. If the steps genuinely must share one password prompt, put them inside a single `sudo sh -c '…'` instead, where only the outer `sudo` is an invocation.]";

constexpr std::string_view kTrashLine = "TRASH: not measurable (no Full Disk Access) — size it from what you MOVED, never from a read";

constexpr std::string_view kPrivacyHead =
    "[macOS privacy (TCC) denial — not a filesystem permission. The user's files are fine; Tolk isn't allowed to look. Tell them that plainly: do NOT report the location as empty, and do not guess at its contents or size.\n";
constexpr std::string_view kPrivacyTail =
    "\nThe user's earlier choice is remembered: macOS will not ask again just because Tolk restarts. It stays as-is until they change it in System Settings.]";

// Recovery steps by the kind of grant the protected location needs, in grant order.
constexpr std::array<std::string_view, 4> kRecoverySteps = {
    "1. System Settings → Privacy & Security → Files and Folders → find Tolk → enable the relevant entry (Desktop, Documents, Downloads, or a cloud provider like Google Drive).\n"
    "2. Ask them to come back and tell you to retry. A Files and Folders grant applies to the already-running app, so a restart is normally NOT needed — don't send them on one by default.\n"
    "3. Only if the retry still fails, have them fully quit Tolk (Cmd+Q, not just close the window) and reopen.",
    "This location is not offered as a Files and Folders toggle — Full Disk Access is the realistic route.\n"
    "1. System Settings → Privacy & Security → Full Disk Access → enable Tolk.\n"
    "2. Tolk MUST be fully quit (Cmd+Q, not just close the window) and reopened — Full Disk Access does not apply to an already-running app. macOS says so itself with a 'Quit & Reopen' button. This is the step users skip.\n"
    "3. Then ask them to come back and tell you to retry.\n"
    "Full Disk Access is a large ask. Only walk them through it if this location is genuinely needed to answer what they asked; otherwise say what you can't see and move on.",
    "The Photos library has its own control.\n"
    "1. System Settings → Privacy & Security → Photos → enable Tolk.\n"
    "2. Ask them to come back and tell you to retry.\n"
    "Prefer Photos' own storage tools over reaching into the library bundle directly.",
    "This is the system Music/TV media library, gated by its own control.\n"
    "1. System Settings → Privacy & Security → Media & Apple Music → enable Tolk.\n"
    "2. Ask them to come back and tell you to retry.\n"
    "A disk cleanup rarely needs the media library — prefer naming what you can't see and moving on over walking them through this.",
};

// The location's label goes between the two.
constexpr std::string_view kDefaultsHintHead = "[Possible macOS privacy (TCC) denial. `defaults` prints \"does not exist\" both for a domain that is missing AND for one it is not allowed to read, and this path is inside ";
constexpr std::string_view kDefaultsHintTail = " — which is TCC-protected. Do NOT conclude the setting is absent or report it as unconfigured. Settle it with a direct read of the same path (`ls`): \"Operation not permitted\" there means privacy, and that result carries the recovery steps.]";

constexpr std::string_view kInnerSudoHint =
    "\n\n[tolk] This call RAN WITH ADMINISTRATOR RIGHTS — elevation worked, so do NOT reshape and re-run the whole thing on the theory that it never elevated. What failed is a `sudo` INSIDE an already-root command, which has no way to ask for a password. What Tolk cannot tell you is how far the command got: anything that ran before that point ran AS ROOT and may have completed. Do not assume nothing happened, and do not clean up, delete, or re-run from the start on that assumption. READ the state it would have changed first — size the destination, list the source — then issue only the part that has not run, as its own shell_run beginning with `sudo`.";
constexpr std::string_view kNoPromptHint =
    "\n\n[tolk] `sudo` could not ask for a password here. This is NOT a broken machine, NOT a missing admin prompt, and NOT something the user must do in Terminal — do not tell them any of those. Only a command that STARTS with `sudo` gets elevated. Re-issue the privileged part as its own shell_run beginning with `sudo`, using literal absolute paths, and keep any unprivileged setup in a separate earlier call so it does not run as root.";
constexpr std::string_view kNoRightsHint =
    "\n\n[tolk] This failed for lack of ADMINISTRATOR rights, not because the machine is broken and not because the thing you looked for is absent. Re-running the same command will fail the same way. Say plainly that this step needs administrator access, and continue with what you CAN establish without it — do not infer anything about the underlying problem from this failure.";
constexpr std::string_view kChainHint =
    "\n\n[tolk] This ran with administrator rights and contained more than one command, so the exit code belongs to the whole thing and not to any single command in it. Tolk cannot tell from this result how far it got — anything that ran before the failure ran AS ROOT and may have completed. Do not assume nothing happened, and do not clean up, delete, or re-run from the start on that assumption. Read the state these commands would have changed and establish what is actually on disk first.";

constexpr std::string_view kTruncationMark = "...\n\n(output truncated at 10000 chars)";

// Programs the approval test holds whatever their arguments, and those it holds for the
// verbs or options below. The words are the parsed command words of each command the line
// runs (wrappers, scripts, xargs and find -exec looked through), never a piece of its text:
// `grep -rn "rm -rf" ~/scripts` runs grep.
bool dangerous_words(const tools::safety::LeaderAndArgs& c) {
  const std::string program = to_lower(c.leader);
  const auto has = [&](std::initializer_list<std::string_view> set) {
    return std::any_of(c.args.begin(), c.args.end(), [&](const std::string& a) { return one_of(to_lower(a), set); });
  };
  if (one_of(program, {"rm", "rmdir", "dd", "shutdown", "reboot", "halt", "poweroff", "killall", "pkill",
                       "truncate", "sudo"}) ||
      program.starts_with("mkfs") || program.starts_with("newfs"))
    return true;
  if (program == "diskutil" && !c.args.empty()) {
    const std::string verb = to_lower(c.args[0]);
    return verb.starts_with("erase") || verb == "partitiondisk" || verb == "secureerase" || verb == "zerodisk" ||
           verb == "randomdisk" || verb == "reformat";
  }
  if (program == "chmod") return has({"777"}) || std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
           return a.size() > 1 && a[0] == '-' && a.find('R') != std::string::npos;
         });
  if (program == "chown") return std::any_of(c.args.begin(), c.args.end(), [](const std::string& a) {
           return a.size() > 1 && a[0] == '-' && a.find('R') != std::string::npos;
         });
  if (program == "launchctl" && !c.args.empty())
    return one_of(to_lower(c.args[0]), {"unload", "bootout", "disable", "remove", "stop", "kickstart", "kill"});
  return false;
}

bool dangerous_at(std::string_view text, int depth);

bool command_is_dangerous(const tools::safety::LeaderAndArgs& c, int depth) {
  if (dangerous_words(c)) return true;
  if (depth >= tools::safety::kMaxNesting) return false;
  for (const std::string& script : tools::safety::nested_scripts(c))
    if (dangerous_at(script, depth + 1)) return true;
  for (const auto& launched : tools::safety::launched_commands(c))
    if (command_is_dangerous(launched, depth + 1)) return true;
  return false;
}

bool dangerous_at(std::string_view text, int depth) {
  namespace safety = tools::safety;
  for (const safety::SimpleCommand& c : safety::commands_to_judge(text, safety::AlsoCut::None).commands) {
    const safety::LeaderAndArgs words = safety::read_simple_command(c.text);
    // A script piped into a shell, and a write straight into a device.
    if (c.piped && safety::is_posix_shell(to_lower(words.leader))) return true;
    for (const std::string& target : safety::output_redirect_targets(c.text)) {
      if (target.starts_with("/dev/") &&
          !one_of(target, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty", "/dev/fd/1", "/dev/fd/2"}))
        return true;
    }
    if (command_is_dangerous(words, depth)) return true;
  }
  return false;
}

// A key counts only when it holds the JSON value true.
bool is_true(const nlohmann::json& input, std::string_view key) {
  return get_bool(input, key).value_or(false);
}

nlohmann::json exit_code_json(const std::optional<std::int32_t>& code) {
  return code ? nlohmann::json(*code) : nlohmann::json(nullptr);
}

// Programs whose listing or sizing of a Trash folder the rewrite replaces.
bool is_sizing_word(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? word : word.substr(slash + 1);
  return one_of(base, {"du", "ls", "wc", "find", "stat"});
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> words;
  std::u32string word;
  for (char32_t c : to_code_points(text)) {
    if (!is_whitespace(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(from_code_points(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(from_code_points(word));
  return words;
}

// The standard output, with the lines that name a Trash folder replaced by the Trash line,
// when the command lists or sizes a Trash folder (which the app cannot read).
std::string trash_rewrite(std::string_view out, std::string_view command) {
  const auto words = split_whitespace(command);
  const bool sizes = std::any_of(words.begin(), words.end(), is_sizing_word);
  const bool names_trash = std::any_of(words.begin(), words.end(), is_trash_path);
  if (!sizes || !names_trash) return std::string(out);
  if (std::all_of(words.begin(), words.end(), is_trash_path)) return std::string(kTrashLine);
  std::vector<std::string_view> kept;
  bool replaced = false;
  for (std::string_view line : lines(out)) {
    const auto tokens = split_whitespace(line);
    if (std::any_of(tokens.begin(), tokens.end(), is_trash_path)) {
      kept.push_back(kTrashLine);
      replaced = true;
    } else {
      kept.push_back(line);
    }
  }
  if (!replaced) kept.push_back(kTrashLine);
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined.push_back('\n');
    joined.append(kept[i]);
  }
  return joined;
}

void add_bounded_text(ShellText& text, BoundedOutput bounded, bool cut);

// A bounded stream as pieces: its output, and the spill notice (when it was cut) kept whole.
void add_bounded(ShellText& text, std::string_view stream, std::string_view label) {
  add_bounded_text(text, bound_tool_output(stream, label), stream.size() > kMaxToolOutputBytes);
}

std::string privacy_hint(std::string_view combined, std::string_view command) {
  const bool denied = contains(combined, "Operation not permitted");
  const std::string lower = to_lower(command);
  const bool defaults_read = trim_start(lower).starts_with("defaults ");
  const bool considered = defaults_read ? (denied || contains(combined, "does not exist")) : denied;
  if (!considered) return {};
  const tools::tcc::TccLocation* where = tools::tcc::denial_location(lower);
  if (!where) return {};
  if (denied) {
    return std::string(kPrivacyHead) +
           std::string(kRecoverySteps.at(static_cast<std::size_t>(where->grant))) +
           std::string(kPrivacyTail);
  }
  return std::string(kDefaultsHintHead) + std::string(where->label) + std::string(kDefaultsHintTail);
}

// `&&`, `||`, `;` or a line end outside quotes and substitutions.
bool has_several_top_level_commands(std::string_view command) {
  std::size_t level = 0;
  const std::size_t n = command.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = command[i];
    if (c == '"') {
      for (++i; i < n && command[i] != '"'; ++i) {
        if (command[i] == '\\') ++i;
      }
    } else if (c == '\'' || c == '`') {
      const std::size_t close = command.find(c, i + 1);
      i = close == std::string_view::npos ? n : close;
    } else if (c == '\\') {
      ++i;
    } else if (c == '$' && i + 1 < n && command[i + 1] == '(') {
      ++level;
      ++i;
    } else if (c == ')' && level > 0) {
      --level;
    } else if (level == 0) {
      if (c == ';' || c == '\n') return true;
      if ((c == '&' || c == '|') && i + 1 < n && command[i + 1] == c) return true;
    }
  }
  return false;
}

std::string_view admin_hint(std::string_view combined, std::string_view command, bool admin) {
  const auto denial = detect_privilege_denial(combined);
  if (denial == PrivilegeDenial::SudoPassword) return admin ? kInnerSudoHint : kNoPromptHint;
  if (denial) return kNoRightsHint;
  return admin && has_several_top_level_commands(command) ? kChainHint : std::string_view{};
}

// A bounded stream as pieces: the bound's text, and the spill notice (when it was cut) kept
// whole.
void add_bounded_text(ShellText& text, BoundedOutput bounded, bool cut) {
  const std::size_t notice = cut ? bounded.text.rfind("\n\n[PARTIAL OUTPUT. ") : std::string::npos;
  if (notice == std::string::npos) {
    text.add(std::move(bounded.text), true);
    return;
  }
  text.add(bounded.text.substr(0, notice), true);
  text.add(bounded.text.substr(notice));
}

}  // namespace

// --- texts ---------------------------------------------------------------------------------

ShellText ShellText::fixed(std::string text) {
  ShellText t;
  t.add(std::move(text));
  return t;
}

void ShellText::add(std::string text, bool output) {
  if (!text.empty()) pieces.push_back({std::move(text), output});
}

std::string ShellText::str() const {
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s;
}

// --- judging a command -----------------------------------------------------------------------

bool shell_run_declares_effect(const nlohmann::json& input) {
  return is_true(input, "changes_system") || is_true(input, "needs_admin");
}

bool is_dangerous_command(std::string_view command) {
  if (is_sudo_command(command) || tools::safety::kills_a_process(command)) return true;
  return dangerous_at(command, 0);
}

std::optional<std::string> blocked_command_hint(std::string_view command) {
  // Checked first, so that no reader spends time on a line no one would run.
  if (command.size() > tools::safety::kMaxCommandBytes) {
    return "[Blocked: this command is " + std::to_string(command.size()) + " bytes long, and shell_run takes at most " +
           std::to_string(tools::safety::kMaxCommandBytes) +
           " bytes. Nothing was run. Split the work into shorter commands.]";
  }
  if (contains(to_lower(command), "sfltool")) return std::string(kSfltoolRefusal);
  if (!is_sudo_command(command)) {
    if (invokes_sudo(command)) return std::string(kPartWayRefusal);
    return std::nullopt;
  }
  const std::string rest = strip_leading_sudo(command);
  if (is_sudo_command(rest) || invokes_sudo(rest)) return std::string(kSecondSudoRefusal);
  return std::nullopt;
}

std::string build_admin_osascript(std::string_view command) {
  std::string escaped;
  for (char c : strip_leading_sudo(command)) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped.push_back(c);
  }
  return "do shell script \"" + escaped + "\" with administrator privileges";
}

bool is_trash_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (std::string_view part : split(path, '/')) {
    if (ascii_lower(part) == ".trash" || ascii_lower(part) == ".trashes") return true;
  }
  return false;
}

// --- running ---------------------------------------------------------------------------------

RunPlan plain_run_plan(std::string_view command, const ShellRunLimits& limits) {
  std::string script = "unsetopt nomatch\ndisable log 2>/dev/null\n";
  script.append(command);
  return {sys_paths::get("zsh"), {"-c", std::move(script)}, std::string(command), limits.plain, false};
}

RunPlan admin_run_plan(std::string_view command, const ShellRunLimits& limits) {
  return {sys_paths::get("osascript"), {"-e", build_admin_osascript(command)}, std::string(command),
          limits.admin, true};
}

std::vector<std::pair<std::string, std::optional<std::string>>> shell_environment() {
#if defined(__linux__)
  // Linux runs: the stand-ins of the macOS programs are found by name, as a Mac finds the
  // programs themselves. A macOS build never lets the environment move the programs it runs.
  // The move decision judges moves into these very folders, so both read the one list.
  if (auto dir = env_get("TOLK_STANDIN_DIR"); dir && !dir->empty()) {
    std::string path;
    for (const std::string& folder : command_search_path()) path += (path.empty() ? "" : ":") + folder;
    return {{"PATH", path}};
  }
#endif
  return {};
}

namespace {

// What a program prints when the box refused it something: a write onto the read-only
// system, a file or a call it may not have. The kernel does not tell the box apart from any
// other refusal (and programs probe refused calls on their own), so a failed run that says so
// is what counts.
// A web address of this machine on a port the box keeps closed, named by a boxed line that
// failed: the failure says nothing about whether the service there is up.
std::optional<std::string> closed_port_note(const std::string& command, const std::vector<int>& open_ports) {
  std::vector<std::string> reached;
  for (const std::string& word : tools::safety::tokenize(command)) {
    const std::size_t scheme = word.find("://");
    if (scheme == std::string::npos) continue;
    std::size_t start = scheme;
    while (start > 0 && std::isalpha(static_cast<unsigned char>(word[start - 1]))) --start;
    const net::WebReach reach = net::reach_of_url(std::string_view(word).substr(start));
    if (!reach.target || reach.resolution.reach == net::Reach::Elsewhere ||
        std::find(open_ports.begin(), open_ports.end(), reach.target->port) != open_ports.end())
      continue;
    reached.push_back(net::reached_address(reach));
  }
  if (reached.empty()) return std::nullopt;
  std::string list;
  for (const std::string& r : reached) list += (list.empty() ? "" : ", ") + r;
  return "\n\n" + closed_ports_note(list) +
         " To check it, run the command again with `changes_system: true`, so the user is asked.";
}

bool box_refusal_shown(OutputSpool& err) {
  const std::string text = decode_lossy(err.ends());
  for (std::string_view mark : {"Read-only file system", "Permission denied", "Operation not permitted"})
    if (contains(text, mark)) return true;
  return false;
}

}  // namespace

RunOutcome run_as_subprocess(const RunPlan& plan) {
  // Both streams go to their spools as they arrive, so an endless output costs a file of at
  // most the cap and a few pages of memory; at the cap the command is ended.
  OutputSpool out_spool("shell_run", kShellOutputCapBytes);
  OutputSpool err_spool("shell_stderr", kShellOutputCapBytes);
  ProcessSpec spec;
  spec.program = plan.program;
  spec.args = plan.args;
  spec.timeout = plan.limit;
  spec.new_session = true;
  spec.env = shell_environment();
  spec.box = plan.box;
  spec.stdout_sink = [&out_spool](std::string_view chunk) { return out_spool.append(chunk); };
  spec.stderr_sink = [&err_spool](std::string_view chunk) { return err_spool.append(chunk); };
  const ProcessResult r = process_runner().run(spec);
  switch (r.outcome) {
    case ProcessOutcome::SpawnFailed:
    case ProcessOutcome::WaitFailed:
      out_spool.discard();
      err_spool.discard();
      return {ShellText::fixed("Failed to execute command: " + r.error), std::nullopt, false};
    case ProcessOutcome::TimedOut:
      out_spool.discard();
      err_spool.discard();
      return {ShellText::fixed("Command timed out after " + seconds_text(plan.limit) +
                               " seconds. The command was taking too long and has been stopped."),
              std::nullopt, true};
    case ProcessOutcome::Exited:
    case ProcessOutcome::Signaled:
      break;
  }
  const std::int32_t code = r.outcome == ProcessOutcome::Exited ? r.exit_code : -1;
  if (plan.admin && code != 0 && contains(decode_lossy(err_spool.ends()), "User canceled")) {
    out_spool.discard();
    err_spool.discard();
    return {ShellText::fixed(std::string(kDeclinedText)), code, false};
  }
  const bool box_stopped = plan.box && code != 0 && box_refusal_shown(err_spool);
  ShellText text = spooled_result_text(out_spool, err_spool, code, plan.command, plan.admin);
  if (box_stopped) text.add(std::string(kBoxStoppedText));
  if (out_spool.reached_cap() || err_spool.reached_cap()) {
    text.add("\n\n[Output cut: the command wrote more than " + format_size(kShellOutputCapBytes) +
             ", so it was stopped there. What it wrote up to that point is shown as above; do NOT treat it as the "
             "complete output, and narrow the command before running it again.]");
  }
  const bool only_errors = code != 0 && out_spool.size() == 0 && err_spool.size() > 0;
  return {std::move(text), code, false, box_stopped, only_errors};
}

namespace {

// The exit code line, then the privacy hint and the administrator hint, read from `combined`
// (what the command printed, as far as it is held).
void add_exit_and_hints(ShellText& text, std::string_view combined, std::int32_t exit_code, std::string_view command,
                        bool admin) {
  if (text.pieces.empty()) {
    text.add("(no output, exit code: " + std::to_string(exit_code) + ")");
  } else {
    text.add("\n\n[exit code: " + std::to_string(exit_code) + "]");
  }
  if (std::string hint = privacy_hint(combined, command); !hint.empty()) text.add("\n\n" + hint);
  if (exit_code != 0) text.add(std::string(admin_hint(combined, command, admin)));
}

}  // namespace

ShellText shell_result_text(std::string_view out, std::string_view err, std::int32_t exit_code,
                            std::string_view command, bool admin) {
  const std::string shown_out = trash_rewrite(out, command);
  ShellText text;
  if (!shown_out.empty()) add_bounded(text, shown_out, "shell_run");
  if (!err.empty()) {
    if (!text.pieces.empty()) text.add("\n--- stderr ---\n");
    if (exit_code != 0) add_bounded(text, err, "shell_stderr");
    else text.add(tail_stderr(err), true);
  }
  add_exit_and_hints(text, shown_out + "\n" + std::string(err), exit_code, command, admin);
  return text;
}

ShellText spooled_result_text(OutputSpool& out, OutputSpool& err, std::int32_t exit_code, std::string_view command,
                              bool admin) {
  // Streams short enough to be held whole read exactly as a command's output in memory.
  if (out.whole() && err.whole()) {
    return shell_result_text(decode_lossy(*out.whole()), decode_lossy(*err.whole()), exit_code, command, admin);
  }
  // A spilled stream shows its ends; a Trash listing that long is not a sizing to rewrite.
  ShellText text;
  std::string shown_out;
  if (auto whole = out.whole()) {
    shown_out = trash_rewrite(decode_lossy(*whole), command);
    if (!shown_out.empty()) add_bounded(text, shown_out, "shell_run");
  } else {
    shown_out = decode_lossy(out.ends());
    add_bounded_text(text, out.finish(), true);
  }
  if (err.size() > 0) {
    if (!text.pieces.empty()) text.add("\n--- stderr ---\n");
    if (exit_code != 0) {
      if (auto whole = err.whole()) add_bounded(text, decode_lossy(*whole), "shell_stderr");
      else add_bounded_text(text, err.finish(), true);
    } else {
      text.add(tail_stderr(decode_lossy(err.last_bytes())), true);
      err.discard();
    }
  }
  add_exit_and_hints(text, shown_out + "\n" + decode_lossy(err.ends()), exit_code, command, admin);
  return text;
}

std::string format_shell_result(std::string_view out, std::string_view err, std::int32_t exit_code,
                                std::string_view command, bool admin) {
  return shell_result_text(out, err, exit_code, command, admin).str();
}

std::string cut_result_text(const ShellText& text, std::size_t max_bytes) {
  std::string whole = text.str();
  if (whole.size() <= max_bytes) return whole;
  std::size_t kept = 0;
  std::vector<std::size_t> outputs;
  for (std::size_t i = 0; i < text.pieces.size(); ++i) {
    if (text.pieces[i].output) outputs.push_back(i);
    else kept += text.pieces[i].text.size();
  }
  // Share what the kept pieces leave among the outputs, smallest first, so a short output
  // stays whole while a long one gives way.
  std::size_t room = kept < max_bytes ? max_bytes - kept : 0;
  std::sort(outputs.begin(), outputs.end(), [&](std::size_t a, std::size_t b) {
    return text.pieces[a].text.size() < text.pieces[b].text.size();
  });
  std::vector<std::size_t> allowance(text.pieces.size(), 0);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const std::size_t share = room / (outputs.size() - k);
    allowance[outputs[k]] = std::min(share, text.pieces[outputs[k]].text.size());
    room -= allowance[outputs[k]];
  }
  std::string cut;
  for (std::size_t i = 0; i < text.pieces.size(); ++i) {
    const auto& piece = text.pieces[i];
    if (!piece.output || piece.text.size() <= allowance[i]) {
      cut += piece.text;
      continue;
    }
    cut.append(cut_bytes(piece.text, allowance[i]));
    cut.append(kTruncationMark);
  }
  return cut;
}

// --- the tool --------------------------------------------------------------------------------

ShellRun::ShellRun(std::shared_ptr<Authorizer> authorizer, ShellRunLimits limits)
    : authorizer_(authorizer ? std::move(authorizer) : default_authorizer()), limits_(limits) {}

std::string_view ShellRun::description() const { return kDescription; }

nlohmann::json ShellRun::input_schema() const {
  auto prop = [](std::string_view type, std::string_view description) {
    return nlohmann::json{{"type", type}, {"description", description}};
  };
  return {
      {"type", "object"},
      {"properties",
       {{"command", prop("string", "The shell command to execute")},
        {"reason", prop("string", "Plain-language explanation of what this command does and why, written for a non-technical user. Example: 'Delete old log files to free up disk space'")},
        {"changes_system", prop("boolean", "true if the command modifies, deletes, moves, clears, or restarts anything on the Mac (e.g. rm, mv, killall, purge, empty trash, cache clears, service restart, unmount). false for read-only checks (ls, du, ps, reading logs, showing status). Describes THIS command, not the eventual goal. Defaults to false.")},
        {"needs_admin", prop("boolean", "true if the command requires administrator/root access — touches system-level files like /Library or /System, or uses sudo. false otherwise. Defaults to false.")}}},
      {"required", {"command", "reason", "changes_system", "needs_admin"}},
  };
}

SafetyTier ShellRun::safety_tier_for_input(const nlohmann::json& input) const {
  const auto command = get_string(input, "command");
  if (!command) return SafetyTier::SafeAction;
  // A refused shape runs nothing, so there is nothing to approve.
  if (blocked_command_hint(*command)) return SafetyTier::SafeAction;
  // The model's declaration can add approval, never take it away: a command that changes
  // the machine by the safety library's reading is held whatever `changes_system` says.
  if (is_dangerous_command(*command) || shell_run_declares_effect(input) ||
      tools::safety::is_state_changing(*command)) {
    return SafetyTier::NeedsApproval;
  }
  return SafetyTier::SafeAction;
}

std::optional<std::string> ShellRun::input_error(const nlohmann::json& input) const {
  if (!get_string(input, "command")) return "Missing required parameter: command";
  return std::nullopt;
}

tools::ToolResult ShellRun::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const auto command = get_string(input, "command");
  if (auto refusal = blocked_command_hint(*command)) {
    return {*refusal, {{"blocked", true}, {"command", *command}}, {}};
  }
  RunOutcome outcome;
  if (is_sudo_command(*command) || is_true(input, kHarnessElevateKey)) {
    const RunPlan plan = admin_run_plan(*command, limits_);
    outcome = is_true(input, kHarnessAttributedKey)
                  ? run_attributed(authorizer_, *command, plan, limits_)
                  : run_as_subprocess(plan);
  } else {
    // A line nobody approved runs in the box, or not at all.
    CallBox box = call_box(input);
    if (!box.approved && !box.spec) {
      std::string text(kNoBoxText);
      text.replace(text.find("{}"), 2, box.why);
      return {std::move(text), {{"command", *command}, {"exit_code", nullptr}, {"timed_out", false}}, {}};
    }
    RunPlan plan = plain_run_plan(*command, limits_);
    const std::vector<std::string> hidden = box.spec ? box.spec->hidden : std::vector<std::string>{};
    const std::vector<int> open_ports = box.spec ? box.spec->tcp_ports : std::vector<int>{};
    plan.box = std::move(box.spec);
    outcome = run_as_subprocess(plan);
    if (plan.box && outcome.exit_code.value_or(0) != 0) {
      if (auto note = closed_port_note(*command, open_ports)) outcome.text.add(std::move(*note));
    }
    // A place the box hid reads as empty or missing: the result says it was hidden.
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (auto note = hidden_places_note(*command, hidden, home_dir(), box_known_of(input).data_dir, ec ? "" : cwd))
      outcome.text.add(std::move(*note));
  }
  tools::ToolResult result;
  result.output = cut_result_text(outcome.text);
  result.changes.push_back({"Executed shell command: " + *command, "", nullptr});
  result.data = {{"command", *command},
                 {"exit_code", exit_code_json(outcome.exit_code)},
                 {"timed_out", outcome.timed_out}};
  if (outcome.box_stopped) result.data["box_stopped"] = true;
  if (outcome.only_errors) result.data["only_errors"] = true;
  return result;
}

}  // namespace tolk::platform::macos
