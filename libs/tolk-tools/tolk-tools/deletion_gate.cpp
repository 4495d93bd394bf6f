#include "tolk-tools/deletion_gate.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "core/text.hpp"
#include "tolk-tools/hard_limits.hpp"

namespace tolk::tools::safety {

namespace {

using tolk::contains;

// A protected folder, in `~` form; `user_content` marks folders holding the user's own
// documents, where even a glob inside is refused.
struct SweepRoot {
  std::string_view path;
  bool user_content;
};

constexpr std::array<SweepRoot, 22> kSweepRoots{{
    {"~/Library/Application Support", false},
    {"~/Library/Containers", false},
    {"~/Library/Group Containers", false},
    {"~/Library/Messages", false},
    {"~/Library/Mail", false},
    {"~/Library/Safari", false},
    {"~/Library/Calendars", false},
    {"~/Library/Photos", false},
    {"~/Library/Mobile Documents", true},
    {"~/Library/CloudStorage", true},
    {"~/.ssh", false},
    {"~/.gnupg", false},
    {"~/.aws", false},
    {"~/.kube", false},
    {"~/.docker", false},
    {"~/.config", false},
    {"~/Documents", true},
    {"~/Desktop", true},
    {"~/Pictures", true},
    {"~/Movies", true},
    {"~/Music", true},
    {"~/Downloads", true},
}};

constexpr std::array<RecoveryTree, 1> kRecoveryTrees{{
    {"~/Library/Caches/Adobe InDesign", "InDesign Recovery", "Adobe InDesign",
     "open InDesign, which offers the recovered documents on launch, and save them somewhere "
     "real"},
}};

constexpr std::string_view kNonCanonicalTemplate =
    "Held back: this delete uses {} \u2014 a form Tolk can't fully read before running, so it "
    "won't run it. Re-express it so the target is statically visible: a plain `rm -rf <path>` "
    "/ `unlink <path>`, or a `find <path> \u2026 -delete` / `-exec rm` whose root is an "
    "absolute or `~`-rooted path \u2014 no pipes, no `xargs`, no `$(...)`, no variables, no "
    "relative paths. Inspect first if it's inside a protected folder.";

constexpr std::string_view kRejectSweepTemplate =
    "Held back: `{}` would remove a protected folder's entire contents (or the folder itself) "
    "\u2014 an unbounded delete that includes data you may not be able to get back. Instead: "
    "inspect it (e.g. `du -sh '{}'/*`), then delete the specific subdirectories you've "
    "confirmed are safe, one explicit path at a time.";

constexpr std::string_view kInspectTemplate =
    "Held back: `{}` is inside a protected folder and Tolk hasn't looked at it yet. Inspect it "
    "first (e.g. `ls -la '{}'` or `du -sh '{}'`), confirm what it is and that it's safe to "
    "remove, then retry this exact delete.";

constexpr std::string_view kRecoveryTemplate =
    "Held back: `{0}` would delete {1}'s recovery data. {1} keeps auto-recovery data for "
    "UNSAVED documents in `{2}/\u2026/{3}` \u2014 it is inside Caches and it is NOT a cache, so "
    "deleting it destroys work that exists nowhere else, and a force-quit is exactly when it "
    "holds something. No shell delete anywhere under `{2}` will run, including a subfolder: "
    "`{3}`'s depth moves with the app version and the locale, so from out here Tolk cannot "
    "tell one of its ancestors from a sibling. Use `mac_clear_app_cache` (`app_name: \"{1}\"`) "
    "instead \u2014 it clears the whole folder by renaming it to a `.tolk_backup_\u2026` "
    "sibling you can put back, and it refuses on its own if there is unrecovered work sitting "
    "in there. If it does refuse, that means the user has unsaved documents: have them {4}, "
    "then run it again. Do not retry this command with `sudo` \u2014 privilege is not what is "
    "stopping it.";

// Phrases for the NonCanonical template.
constexpr std::string_view kAnsiCPhrase =
    "an ANSI-C quoted escape `$'\u2026'` (write the path out plainly)";
constexpr std::string_view kPipePhrase = "a pipe";
constexpr std::string_view kSubstitutionPhrase = "command substitution `$(...)`";
constexpr std::string_view kNoFindRootPhrase =
    "a `find` with no explicit path (it would default to the current directory)";
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto it = values.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != values.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// `{0}`..`{9}` placeholders.
std::string fill_indexed(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
        tmpl[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(tmpl[i + 1] - '0');
      if (n < values.size()) {
        out += *(values.begin() + n);
        i += 2;
        continue;
      }
    }
    out += tmpl[i];
  }
  return out;
}

GateDecision non_canonical(std::string_view phrase) {
  return GateDecision::refuse(GateKind::NonCanonical, fill(kNonCanonicalTemplate, {phrase}));
}

bool canonical_operand(std::string_view op);
std::string operand_why(std::string_view op);
bool mentions_deletion(std::string_view text);

// The simple commands of a line as the deletion rules read them: where a shell cuts, and
// where the quote-ignoring cut does (`&` separates commands as much as `;` does).
std::shared_ptr<const CommandLine> pieces_of(std::string_view text) {
  return shared_commands_to_judge(text, AlsoCut::AnyShell);
}

std::shared_ptr<const LeaderAndArgs> read_piece(std::string_view piece) { return shared_simple_command(piece); }

// The scripts a shell command hands to the shell itself: its inline script, whatever option
// cluster carries the `c`, and a here-string.
std::vector<std::string> shell_scripts(std::string_view piece, const LeaderAndArgs& la) {
  std::vector<std::string> out;
  if (!is_posix_shell(tolk::to_lower(la.leader))) return out;
  if (auto script = shell_inline_script(la.args)) out.push_back(std::move(*script));
  if (auto script = here_string_script(piece)) out.push_back(std::move(*script));
  return out;
}

bool any_xargs_rm(const CommandLine& line) {
  for (const SimpleCommand& c : line.commands) {
    const auto la = read_piece(c.text);
    if (tolk::to_lower(la->leader) == "xargs" && xargs_runs_rm(la->args)) return true;
  }
  return false;
}

// Deeper than this, a nested script is taken to delete: it cannot be read with confidence.
constexpr int kMaxDeletionDepth = kMaxNesting;

bool mentions_deletion_at(std::string_view text, int depth) {
  if (depth > kMaxDeletionDepth) return true;
  const auto kept = pieces_of(text);
  const CommandLine& line = *kept;
  // Substitutions nested past the reader's depth run commands no one has read.
  if (line.too_deep) return true;
  const bool xargs_rm = any_xargs_rm(line);
  const bool pipe = has_pipe(text);
  // Each distinct script a shell is handed is read once.
  std::unordered_set<std::string> nested;
  for (const SimpleCommand& c : line.commands) {
    const auto kept_la = read_piece(c.text);
    const LeaderAndArgs& la = *kept_la;
    // A case-insensitive file system runs `RM` as `rm`.
    const std::string l = tolk::to_lower(la.leader);
    if (is_delete_leader(l)) return true;
    if (is_posix_shell(l) && (pipe || c.piped)) return true;
    if (l == "find" && (find_args_destructive(la.args) || xargs_rm)) return true;
    if (l == "eval") return true;
    if (l == "xargs" && (xargs_rm || !xargs_is_harmless(la.args))) return true;
    for (auto& script : shell_scripts(c.text, la)) nested.insert(std::move(script));
  }
  for (const auto& script : nested)
    if (mentions_deletion_at(script, depth + 1)) return true;
  return false;
}

bool mentions_deletion(std::string_view text) { return mentions_deletion_at(text, 0); }

// A word holding find's `{}` placeholder stands for the files find hands over, which the
// find's own roots answer for.
bool holds_placeholder(std::string_view word) { return contains(word, "{}"); }

Tokens targets_at(std::string_view text, int depth);

// What a command run by find's -exec, -execdir, -ok or -okdir deletes, read like the same
// command given on its own: the operands of a delete word, the roots of a destructive find
// and what its own commands delete, the command of an xargs, the targets of a shell's inline
// script. Words holding the placeholder are left out.
void add_exec_targets(Args words, int depth, Tokens& out) {
  if (depth > kMaxDeletionDepth) return;
  const LeaderAndArgs la = leader_and_args_of(words);
  const std::string l = tolk::to_lower(la.leader);
  const auto keep = [&out](const std::string& t) {
    if (!holds_placeholder(t)) out.push_back(t);
  };
  if (is_delete_leader(l)) {
    for (const auto& a : la.args)
      if (a.empty() || a[0] != '-') keep(a);
  } else if (l == "find" && find_args_destructive(la.args)) {
    for (const auto& r : find_roots(la.args)) keep(r);
    for (const auto& cmd : find_exec_commands(la.args)) add_exec_targets(cmd, depth + 1, out);
  } else if (l == "xargs") {
    if (auto idx = xargs_command_index(la.args))
      add_exec_targets(Args(la.args).subspan(*idx), depth + 1, out);
  } else if (is_posix_shell(l)) {
    if (auto script = shell_inline_script(la.args))
      for (const auto& t : targets_at(*script, depth + 1)) keep(t);
  }
}

// Targets in the order the commands stand in the line, each once.
Tokens targets_at(std::string_view text, int depth) {
  Tokens out;
  std::unordered_set<std::string> seen;
  const auto add = [&](std::string t) {
    if (seen.insert(t).second) out.push_back(std::move(t));
  };
  const auto kept = pieces_of(text);
  const CommandLine& line = *kept;
  const bool xargs_rm = any_xargs_rm(line);
  for (const SimpleCommand& c : line.commands) {
    const auto kept_la = read_piece(c.text);
    const LeaderAndArgs& la = *kept_la;
    const std::string l = tolk::to_lower(la.leader);
    if (is_delete_leader(l)) {
      for (const auto& a : la.args)
        if (a.empty() || a[0] != '-') add(a);
    } else if (l == "find" && (find_args_destructive(la.args) || xargs_rm)) {
      for (auto& r : find_roots(la.args)) add(std::move(r));
      // The commands find runs name paths of their own: `-exec rm -rf ~/x \;` deletes ~/x
      // whatever the roots are.
      Tokens exec_targets;
      for (const auto& cmd : find_exec_commands(la.args)) add_exec_targets(cmd, depth + 1, exec_targets);
      for (auto& t : exec_targets) add(std::move(t));
    }
  }
  return out;
}

// Step 2 of the gate: a PowerShell line that names no POSIX shell cannot hold a `$'…'`
// escape, so the ANSI-C test is skipped for it.
bool names_shell_word(std::string_view lower_text, std::string_view word) {
  const auto is_word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  };
  for (std::size_t at = lower_text.find(word); at != std::string_view::npos;
       at = lower_text.find(word, at + 1)) {
    if (at > 0 && is_word_char(lower_text[at - 1])) continue;
    std::size_t end = at + word.size();
    if (lower_text.substr(end, 4) == ".exe") end += 4;
    if (end < lower_text.size() && is_word_char(lower_text[end])) continue;
    return true;
  }
  return false;
}

bool runs_ansi_c_test(std::string_view text) {
  std::u32string first_cps;
  for (char32_t c : tolk::to_code_points(tolk::trim_start(text))) {
    if (tolk::is_whitespace(c) || c == ';') break;
    first_cps += c;
  }
  const std::string first_word = tolk::from_code_points(first_cps);
  std::string_view word = first_word;
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  const std::size_t sep = word.find_last_of("/\\");
  if (sep != std::string_view::npos) word.remove_prefix(sep + 1);
  const std::string first = tolk::ascii_lower(word);
  if (first != "pwsh" && first != "pwsh.exe" && first != "powershell" &&
      first != "powershell.exe")
    return true;
  const std::string lt = tolk::ascii_lower(text);
  for (std::string_view shell : {"bash", "zsh", "dash", "ksh", "wsl", "sh"})
    if (names_shell_word(lt, shell)) return true;
  return false;
}

bool has_ansi_c_escape(std::string_view text) {
  const std::size_t at = text.find("$'");
  return at != std::string_view::npos && text.find('\\', at + 2) != std::string_view::npos;
}

bool rm_flag_ok(std::string_view flag) {
  if (flag == "-" || flag.starts_with("--")) return false;
  return flag.find_first_not_of("PRWdfirv", 1) == std::string_view::npos;
}

constexpr std::string_view kRelativeReason = "a relative path";

// Why an operand is not readable; the last reason is the one left when nothing else is wrong.
std::string_view operand_reason(std::string_view op) {
  if (contains(op, "$(") || contains(op, "`")) return "command substitution";
  if (contains(op, "{") || contains(op, "}"))
    return "a brace expansion `{\u2026}` (enumerate each target explicitly)";
  if (contains(op, "$")) return "a shell variable";
  if (has_dot_segment(op)) return "a `.` or `..` path segment";
  return kRelativeReason;
}

// Operands a rule lets pass unread. A command that find runs may name find's files with the
// `{}` placeholder; a shell script that find runs may name them as its positional parameters.
struct Allowances {
  bool placeholders = false;
  bool positionals = false;
};

// `$1`..`$9`, `${N}`, `$@`, `$*` (also braced): the arguments a shell script was handed.
bool is_positional(std::string_view w) {
  if (w == "$@" || w == "$*" || w == "${@}" || w == "${*}") return true;
  if (w.size() == 2 && w[0] == '$') return w[1] >= '1' && w[1] <= '9';
  if (w.size() < 4 || !w.starts_with("${") || w.back() != '}') return false;
  const std::string_view n = w.substr(2, w.size() - 3);
  return n.find_first_not_of("0123456789") == std::string_view::npos &&
         n.find_first_not_of('0') != std::string_view::npos;
}

// The reason phrase for an operand that is not readable, or none. `{}` and `{}/...` name one
// of find's files or something below it, which its roots answer for and which needs no
// anchor; the rest of the word is read as usual, so `{}/..` climbs out and is refused. Text
// glued to the placeholder (`{}uments`, `~/Documents/{}`) names a place of its own and is
// read as the brace it is.
std::optional<std::string> unreadable(std::string_view op, Allowances allow) {
  if (allow.positionals && is_positional(op)) return std::nullopt;
  if (allow.placeholders && (op == "{}" || op.starts_with("{}/"))) {
    std::string rest(op);
    for (std::size_t at = rest.find("{}"); at != std::string::npos; at = rest.find("{}", at))
      rest.replace(at, 2, "f");
    if (canonical_operand(rest)) return std::nullopt;
    const std::string_view reason = operand_reason(rest);
    if (reason == kRelativeReason) return std::nullopt;
    return std::string(reason) + " (`" + std::string(op) + "`)";
  }
  if (canonical_operand(op)) return std::nullopt;
  return operand_why(op);
}

std::optional<GateDecision> judge_line(std::string_view text, Allowances allow, int depth);
std::optional<GateDecision> judge_exec(Args words, int depth);

// The rule for a destructive find: it needs start paths, each readable, and each command it
// runs is held to the rules of that command given on its own.
std::optional<GateDecision> judge_find(const Tokens& args, Allowances allow, int depth) {
  const Tokens roots = find_roots(args);
  if (roots.empty()) return non_canonical(kNoFindRootPhrase);
  for (const auto& r : roots) {
    if (auto why = unreadable(r, allow))
      return non_canonical("a `find` root that isn't an absolute/`~`-rooted path (" + *why +
                           ")");
  }
  for (const auto& cmd : find_exec_commands(args))
    if (auto refusal = judge_exec(cmd, depth + 1)) return refusal;
  return std::nullopt;
}

// A shell script that find runs, with the arguments after it. Its positional parameters are
// find's files only when every argument after `$0` is a placeholder. (A script that rebinds
// them with `set` is cut apart by the shared reading, which judges its pieces bare.)
std::optional<GateDecision> judge_exec_script(const LeaderAndArgs& la, int depth) {
  const auto at = shell_inline_script_index(la.args);
  if (!at || !mentions_deletion(la.args[*at])) return std::nullopt;
  const std::string& script = la.args[*at];
  Allowances allow;
  allow.positionals = true;
  for (std::size_t i = *at + 2; i < la.args.size(); ++i)
    if (!holds_placeholder(la.args[i])) allow.positionals = false;
  if (judge_line(script, allow, depth + 1))
    return non_canonical("a nested `" + la.leader + "` shell script");
  return std::nullopt;
}

// A command that find runs: the operands it names besides find's files must be readable like
// those of the same command given on its own. Wrappers and the delete word itself are the
// find's business (its roots answer for what it hands over).
std::optional<GateDecision> judge_exec(Args words, int depth) {
  const LeaderAndArgs la = leader_and_args_of(words);
  const std::string l = tolk::to_lower(la.leader);
  if (depth > kMaxDeletionDepth) {
    if (runs_delete(words)) return non_canonical("`" + la.leader + "`");
    return std::nullopt;
  }
  Allowances allow;
  allow.placeholders = true;
  if (is_delete_leader(l)) {
    for (const auto& a : la.args) {
      if (!a.empty() && a[0] == '-') continue;
      if (auto why = unreadable(a, allow)) return non_canonical(*why);
    }
  } else if (l == "find") {
    if (find_args_destructive(la.args)) return judge_find(la.args, allow, depth);
  } else if (l == "xargs") {
    if (auto idx = xargs_command_index(la.args))
      return judge_exec(Args(la.args).subspan(*idx), depth + 1);
  } else if (is_posix_shell(l)) {
    return judge_exec_script(la, depth);
  }
  return std::nullopt;
}

// Why a command word built from an expansion is not a plain delete.
std::string expanded_word_why(std::string_view word) {
  std::string_view reason = "a brace expansion `{\u2026}` (enumerate each target explicitly)";
  if (contains(word, "$(") || contains(word, "`")) {
    reason = "command substitution";
  } else if (contains(word, "$")) {
    reason = "a shell variable";
  }
  return std::string(reason) + " (`" + std::string(word) + "`)";
}

// Step 5.3 for one simple command: the wrapper rule, then the rule for its leader.
std::optional<GateDecision> judge_simple_command(std::string_view piece, Allowances allow,
                                                 int depth) {
  const Tokens tokens = command_words(piece);
  const std::size_t after_sudo = skip_sudo(tokens, 0);
  const std::string direct = after_sudo < tokens.size() ? normalize_leader(tokens[after_sudo]) : "";
  const auto kept_la = read_piece(piece);
  const LeaderAndArgs& la = *kept_la;
  const std::string l = tolk::to_lower(la.leader);
  const bool is_shell = is_posix_shell(l);
  const auto nested_deletes = [&] {
    const auto scripts = shell_scripts(piece, la);
    return std::any_of(scripts.begin(), scripts.end(),
                       [](const std::string& s) { return mentions_deletion(s); });
  };

  if (direct != la.leader) {
    if (is_delete_leader(l) || (l == "find" && find_args_destructive(la.args)) ||
        (is_shell && nested_deletes()))
      return non_canonical("the wrapper `" + direct + "`");
  }


  if (l == "rm" || l == "unlink") {
    for (const auto& a : la.args) {
      if (a.empty() || a[0] != '-') continue;
      if (l == "unlink" || !rm_flag_ok(a)) return non_canonical("the flag `" + a + "`");
    }
    for (const auto& a : la.args) {
      if (!a.empty() && a[0] == '-') continue;
      if (auto why = unreadable(a, allow)) return non_canonical(*why);
    }
  } else if (l == "srm" || l == "shred" || l == "rmdir" || l == "eval") {
    return non_canonical("`" + la.leader + "`");
  } else if (l == "xargs") {
    if (!xargs_is_harmless(la.args)) return non_canonical("`xargs`");
  } else if (l == "find") {
    if (find_args_destructive(la.args)) return judge_find(la.args, allow, depth);
  } else if (is_shell) {
    if (nested_deletes()) return non_canonical("a nested `" + la.leader + "` shell script");
  }
  return std::nullopt;
}

// Step 5, the readability rules, for a line that deletes.
std::optional<GateDecision> judge_line(std::string_view text, Allowances allow, int depth) {
  if (!mentions_deletion(text)) return std::nullopt;
  for (const auto& piece : split_lists(text))
    if (has_pipe(piece) && mentions_deletion(piece)) return non_canonical(kPipePhrase);

  // Process substitution runs commands just like `$(...)`.
  if (contains(text, "$(") || contains(text, "`") || contains(text, "<(") ||
      contains(text, ">("))
    return non_canonical(kSubstitutionPhrase);

  // Each simple command as a shell cuts it, then the pieces only the quote-ignoring cut
  // gives (a `;`, `&` or `|` inside quotes must not hide the words after it either way).
  const auto line = pieces_of(text);
  for (const SimpleCommand& c : line->commands) {
    // A command word built from an expansion (`${IFS}rm`, `$x` after `x=rm`, `{rm,-rf,x}`)
    // runs whatever the shell makes of it: when that reading deletes, the delete is not
    // written out plainly.
    if (!c.expanded_word.empty() && mentions_deletion(c.text))
      return non_canonical(expanded_word_why(c.expanded_word));
    if (auto refusal = judge_simple_command(c.text, allow, depth)) return refusal;
  }
  return std::nullopt;
}

// The words after the protected folder's key: a log or cache folder inside an application
// folder may go without inspection.
bool under_log_or_cache(std::string_view kt, std::string_view kr) {
  std::string_view rest = kt.starts_with(kr) ? kt.substr(kr.size()) : kt;
  for (std::string_view seg : tolk::split(rest, '/'))
    if (seg == "log" || seg == "logs" || contains(seg, "cache")) return true;
  return false;
}

std::optional<GateDecision> judge_target(const std::string& target, std::string_view home,
                                         const InspectedSet& inspected) {
  const BaseAndGlob bg = base_and_glob(target);
  const std::string kb = norm(bg.base, home);
  const std::string kt = norm(target, home);
  for (const auto& row : kSweepRoots) {
    const std::string kr = norm(row.path, home);
    if (is_within(kr, kb))
      return GateDecision::refuse(GateKind::RejectSweep,
                                  fill(kRejectSweepTemplate, {target, kr}));
    if (!is_within(kb, kr) || kb == kr) continue;
    if (!row.user_content && under_log_or_cache(kt, kr)) break;
    if (bg.glob)
      return GateDecision::refuse(GateKind::RejectSweep,
                                  fill(kRejectSweepTemplate, {target, kr}));
    const bool looked = std::any_of(inspected.begin(), inspected.end(), [&](const std::string& p) {
      return is_within(p, kr) && is_within(kb, p);
    });
    if (looked) break;
    return GateDecision::refuse(GateKind::InspectThenDelete,
                                fill(kInspectTemplate, {target, target, target}));
  }
  if (const RecoveryTree* tree = recovery_tree_hit(bg.base, home)) {
    return GateDecision::refuse(
        GateKind::RecoveryData,
        fill_indexed(kRecoveryTemplate, {target, tree->app, tree->root, tree->folder, tree->action}));
  }
  return std::nullopt;
}

bool canonical_operand(std::string_view op) {
  if (contains(op, "$(") || contains(op, "`") || contains(op, "{") || contains(op, "}"))
    return false;
  if (op.empty() || has_dot_segment(op)) return false;
  const bool anchored = op.starts_with("/") || op == "~" || op.starts_with("~/") ||
                        op == "$HOME" || op.starts_with("$HOME/");
  if (!anchored) return false;
  std::string_view rest = op;
  if (rest.starts_with("$HOME")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("~")) {
    rest.remove_prefix(1);
  }
  return !contains(rest, "$");
}

std::string operand_why(std::string_view op) {
  return std::string(operand_reason(op)) + " (`" + std::string(op) + "`)";
}

}  // namespace

std::string_view gate_tag(GateKind kind) {
  switch (kind) {
    case GateKind::Allow: return "";
    case GateKind::NonCanonical: return "non_canonical";
    case GateKind::InspectThenDelete: return "inspect_then_delete";
    case GateKind::RejectSweep: return "reject_sweep";
    case GateKind::RecoveryData: return "recovery_data";
    case GateKind::HardDeny: return "hard_deny";
  }
  return "";
}

bool is_deletion(std::string_view command) { return mentions_deletion(command); }

Tokens delete_targets_raw(std::string_view text) { return targets_at(text, 0); }

GateDecision gate_decision(std::string_view command, std::string_view home,
                           const InspectedSet& inspected) {
  const std::string text = unfold_continuations(command);

  if (runs_ansi_c_test(text) && has_ansi_c_escape(text)) return non_canonical(kAnsiCPhrase);

  if (auto refusal = hard_denied(text, home))
    return GateDecision::refuse(GateKind::HardDeny, std::move(*refusal));

  if (auto refusal = judge_line(text, {}, 0)) return *refusal;

  for (const auto& target : delete_targets_raw(text))
    if (auto refusal = judge_target(target, home, inspected)) return *refusal;

  return GateDecision::allow();
}

std::vector<std::string> canonical_delete_targets(std::string_view command,
                                                  std::string_view home) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& target : delete_targets_raw(command)) {
    if (!canonical_operand(target)) continue;
    std::string path = expand_home(base_and_glob(target).base, home);
    if (path.empty() || path == "/") continue;
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

std::vector<std::string> inspected_paths(std::string_view command, std::string_view home) {
  static constexpr std::array<std::string_view, 7> control{"if",    "do",    "then", "elif",
                                                           "else",  "while", "until"};
  static constexpr std::array<std::string_view, 10> readers{
      "ls", "du", "wc", "cat", "stat", "file", "tree", "head", "tail", "grep"};
  std::vector<std::string> out;
  const bool xargs_rm = has_xargs_rm(command);
  // Only the shell's reading, and only commands whose output is not consumed by another:
  // a place counts as looked at when a reader really listed it. (The quote-ignoring cut
  // would make `echo 'x; ls ~/Documents'` look at ~/Documents.)
  for (const SimpleCommand& c : shell_commands(unfold_continuations(command)).commands) {
    if (c.in_substitution) continue;
    const std::string_view piece = c.text;
    const Tokens tokens = strip_redirects(tokenize(piece));
    std::size_t i = 0;
    while (i < tokens.size() &&
           (is_assignment(tokens[i]) || tokens[i] == "{" || tokens[i] == "("))
      ++i;
    if (i < tokens.size()) {
      const std::string w = tolk::to_lower(normalize_leader(tokens[i]));
      if (std::find(control.begin(), control.end(), w) != control.end()) continue;
    }
    const LeaderAndArgs la = leader_and_args(piece);
    Tokens candidates;
    if (std::find(readers.begin(), readers.end(), la.leader) != readers.end()) {
      for (const auto& a : la.args)
        if (a.empty() || a[0] != '-') candidates.push_back(a);
    } else if (la.leader == "find") {
      if (!find_args_destructive(la.args) && !xargs_rm) candidates = find_roots(la.args);
    }
    for (const auto& c : candidates) {
      std::string key = norm(base_and_glob(c).base, home);
      if (!key.empty() && key != "/") out.push_back(std::move(key));
    }
  }
  return out;
}

const RecoveryTree* recovery_tree_hit(std::string_view path, std::string_view home) {
  const std::string kp = norm(path, home);
  for (const auto& row : kRecoveryTrees) {
    const std::string kr = norm(row.root, home);
    if (is_within(kp, kr) || is_within(kr, kp)) return &row;
  }
  return nullptr;
}

}  // namespace tolk::tools::safety
