#include "tolk-tools/command_effects.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "tolk-tools/protected_gate.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

namespace {

using tolk::one_of;

// Scripts, xargs and find -exec each add one level; deeper nesting is not opened.
constexpr int kMaxDepth = kMaxNesting;

// --- reading arguments ---------------------------------------------------------------

bool any_arg(Args args, std::initializer_list<std::string_view> set) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return one_of(a, set); });
}

bool any_arg_starts(Args args, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return a.starts_with(p); });
  });
}

// The first argument, or "" when there is none: the verb of `tmutil status`, `hdiutil info`.
std::string_view verb(Args args) { return args.empty() ? std::string_view() : std::string_view(args[0]); }

// The first argument that is an option (`networksetup -getinfo`), lower-cased; "" when none.
std::string first_option(Args args) {
  for (const std::string& a : args)
    if (a.size() > 1 && a[0] == '-') return tolk::ascii_lower(a);
  return {};
}

// Some cluster of short options (`-sSLo`) sets one of `letters`, read the way getopt reads
// it: a letter of `value_letters` takes the rest of its cluster, or else the next argument,
// as its value. `--` ends the options; options after operands still count.
bool sets_short_option(Args args, std::string_view letters, std::string_view value_letters) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return false;
    if (a.size() < 2 || a[0] != '-' || a[1] == '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (letters.find(a[k]) != std::string_view::npos) return true;
      if (value_letters.find(a[k]) != std::string_view::npos) {
        if (k + 1 == a.size()) ++i;
        break;
      }
    }
  }
  return false;
}

// --- programs whose rule needs more than a line --------------------------------------

bool curl_writes(Args a) {
  return sets_short_option(a, "oO", "AbcCdDeEFhHKmoPQrtTuUwxXyYz") ||
         any_arg_starts(a, {"--output", "--remote-name"});
}

// wget saves what it fetches unless it only checks (`--spider`) or writes to standard output.
bool wget_writes(Args a) {
  if (any_arg(a, {"--spider", "-O-", "--output-document=-"})) return false;
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if ((a[i] == "-O" || a[i] == "--output-document") && a[i + 1] == "-") return false;
  return true;
}

// Perl edits in place (`-i`, `-pi.bak`) or runs inline code (`-e`, `-lne`); `-l` and `-0`
// take only digits, `-M`, `-I` and the like the rest of their cluster.
bool perl_changes(Args a) {
  for (const std::string& arg : a) {
    if (arg == "--") return false;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') continue;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'i' || c == 'e' || c == 'E') return true;
      if (std::string_view("IMmxdDCF").find(c) != std::string_view::npos) break;
      if (c == 'l' || c == '0')
        while (k + 1 < arg.size() && std::string_view("0123456789xX").find(arg[k + 1]) != std::string_view::npos) ++k;
    }
  }
  return false;
}

// tar changes files unless it only lists: `t` in the bundled first argument or a cluster.
bool tar_writes(Args a) {
  if (a.empty() || any_arg(a, {"--list"})) return false;
  if (!a[0].empty() && a[0][0] != '-') return a[0].find('t') == std::string::npos;
  return !sets_short_option(a, "t", "bCfsTX");
}

// git: the subcommands that only read, and the listing forms of those that also write.
bool git_writes(Args a) {
  std::size_t i = 0;
  while (i < a.size() && a[i].starts_with("-")) i += one_of(a[i], {"-C", "-c"}) ? 2 : 1;
  if (i >= a.size()) return false;  // `git --version`, `git -C x`
  const std::string_view sub = a[i];
  const Args rest = a.subspan(i + 1);
  if (one_of(sub, {"status", "log", "diff", "show", "blame", "annotate", "ls-files", "ls-tree", "ls-remote",
                   "rev-parse", "rev-list", "describe", "grep", "shortlog", "cat-file", "show-ref", "for-each-ref",
                   "name-rev", "count-objects", "version", "help", "whatchanged", "show-branch", "cherry",
                   "diff-tree", "diff-files", "diff-index", "var", "check-ignore", "check-attr", "check-mailmap",
                   "fsck", "verify-commit", "verify-tag", "verify-pack", "merge-base", "range-diff"}))
    return false;
  const auto only_options_except = [&](std::initializer_list<std::string_view> writes) {
    return std::all_of(rest.begin(), rest.end(), [&](const std::string& r) {
      return r.starts_with("-") && !one_of(r, writes) && !r.starts_with("--set-upstream-to");
    });
  };
  if (sub == "branch") {
    return !any_arg(rest, {"-l", "--list"}) &&
           !only_options_except({"-d", "-D", "-m", "-M", "-c", "-C", "-f", "-u", "--delete", "--move", "--copy",
                                 "--force", "--unset-upstream", "--edit-description"});
  }
  if (sub == "tag") {
    return !any_arg(rest, {"-l", "--list"}) &&
           !only_options_except({"-a", "-s", "-d", "-f", "-m", "-F", "-u", "--delete", "--force", "--annotate",
                                 "--sign"});
  }
  if (sub == "remote") return !(rest.empty() || one_of(verb(rest), {"-v", "--verbose", "show", "get-url"}));
  if (sub == "stash") return !one_of(verb(rest), {"list", "show"});
  if (sub == "config") {
    const auto values = std::count_if(rest.begin(), rest.end(), [](const std::string& r) { return !r.starts_with("-"); });
    return !(any_arg(rest, {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "--list", "-l"}) || values == 1);
  }
  if (sub == "worktree") return verb(rest) != "list";
  if (sub == "reflog" || sub == "notes") return !(rest.empty() || one_of(verb(rest), {"show", "list", "exists"}));
  if (sub == "submodule") return !(rest.empty() || one_of(verb(rest), {"status", "summary"}));
  return true;
}

// sqlite3 writes when its SQL does, and may do anything with SQL read from standard input
// (fewer than two operands: no SQL on the command line).
bool sqlite_writes(Args a) {
  std::vector<std::string_view> sql;
  std::size_t operands = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& arg = a[i];
    if (arg.starts_with("-")) {
      if (arg == "-init") return true;  // a script from a file
      const bool takes = one_of(arg, {"-cmd", "-separator", "-nullvalue", "-newline", "-vfs", "-maxsize",
                                      "-mmap", "-pagecache", "-lookaside", "-heap"});
      if (arg == "-cmd" && i + 1 < a.size()) sql.push_back(a[i + 1]);
      if (takes) ++i;
      continue;
    }
    if (++operands > 1) sql.push_back(arg);
  }
  if (operands < 2) return true;
  for (std::string_view statement : sql) {
    const std::string text = tolk::to_lower(statement);
    std::string word;
    const auto writes = [&word, &text] {
      return one_of(word, {"insert", "update", "delete", "drop", "replace", "alter", "create", "attach",
                           "detach", "vacuum", "reindex", ".import", ".restore", ".save", ".backup", ".clone",
                           ".output", ".once", ".shell", ".system", ".load", ".read", ".excel", ".recover"}) ||
             (word == "pragma" && text.find('=') != std::string::npos);
    };
    for (char c : text + " ") {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c == '.' && word.empty())) {
        word += c;
        continue;
      }
      if (writes()) return true;
      word.clear();
    }
  }
  return false;
}

bool launchctl_changes(Args a) {
  if (a.empty()) return false;
  if (verb(a) == "limit") return a.size() > 2;  // with values it sets the limit
  return !one_of(verb(a), {"list", "print", "print-cache", "print-disabled", "blame", "dumpstate",
                           "dumpjpcategory", "help", "version", "error", "getenv", "managerpid", "manageruid",
                           "managername", "hostinfo", "procinfo", "resolveport"});
}

bool dseditgroup_changes(Args a) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "-o") return !one_of(a[i + 1], {"read", "checkmember"});
  return false;  // the default operation reads
}

bool find_changes(Args a) {
  return find_args_destructive(a) || any_arg(a, {"-delete", "-fprint", "-fprint0", "-fprintf", "-fls"});
}

// `open` with a named application (`-a`, `-b`) or on a file that runs when opened (a script,
// an application, an installer, a workflow) hands it to another reader; a folder, a document
// or an address only shows.
bool open_hands_off(Args args) {
  if (any_arg(args, {"-a", "-b"}) || any_arg_starts(args, {"-a", "-b", "--args"})) return true;
  static constexpr std::string_view kRunnable[] = {".command", ".sh", ".tool", ".app", ".app/", ".pkg", ".mpkg",
                                                   ".terminal", ".workflow", ".scpt", ".applescript", ".dmg",
                                                   ".prefpane", ".mobileconfig", ".py", ".rb", ".pl"};
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    const std::string lower = tolk::ascii_lower(a);
    return std::any_of(std::begin(kRunnable), std::end(kRunnable),
                       [&](std::string_view e) { return std::string_view(lower).ends_with(e); });
  });
}

// --- the rule: what changes the machine ------------------------------------------------

// Whether a program, given these arguments, changes the machine.
using ChangeTest = bool (*)(Args args);

bool always(Args) { return true; }

struct ChangeRule {
  std::string_view programs;  // space-separated, lower-case; a trailing `*` matches any ending
  ChangeTest changes;
};

// Every program that changes the machine, and when. Any other program only reads (`ls`,
// `cat`, `grep`, `ps`, `log show`, `defaults read`, `system_profiler`, ...). Beside this table
// a command also changes the machine when it kills a process, writes a file through a
// redirection (to anything but /dev/null and the standard streams), hands code to a shell or
// interpreter on its standard input (`curl ... | sh`, `python3 <<EOF`), or when its command
// word is built from an expansion, so that what it runs cannot be read; and xargs and
// find -exec change the machine when what they run does, or when they run a shell or
// interpreter on code that comes from their input.
const ChangeRule kChangeRules[] = {
    // Writing, moving, linking and deleting files.
    {"mv cp rm ln dd rmdir install truncate tee ditto mkdir touch rsync scp srm shred unlink", always},
    {"curl", curl_writes},
    {"wget", wget_writes},
    {"sed", [](Args a) { return sets_short_option(a, "i", "efl") || any_arg_starts(a, {"--in-place"}); }},
    {"perl", perl_changes},
    {"tar", tar_writes},
    {"unzip", [](Args a) { return !sets_short_option(a, "lptvZcz", "dx"); }},
    {"patch", [](Args a) { return !any_arg(a, {"--dry-run", "-C", "--check"}); }},
    {"git", git_writes},
    {"sqlite3", sqlite_writes},
    {"find", find_changes},
    {"npm", [](Args a) {
       return (verb(a) == "cache" && any_arg(a, {"rm", "clean", "clear"})) ||
              one_of(verb(a), {"install", "i", "add", "uninstall", "un", "remove", "rm", "r", "update", "up",
                               "upgrade", "link", "ln", "unlink", "prune", "dedupe", "ci", "exec", "x"});
     }},
    // Installed software: a package manager changes the machine unless it only looks.
    {"brew", [](Args a) {
       return !a.empty() && !one_of(verb(a), {"list", "ls", "info", "search", "outdated", "deps", "uses", "leaves",
                                              "desc", "config", "doctor", "--version", "-v", "help", "--help",
                                              "--prefix", "--cellar", "--cache", "--repository", "commands"});
     }},
    {"pip pip3 pip3.* gem port mas", [](Args a) {
       return !a.empty() && !one_of(verb(a), {"list", "show", "search", "info", "outdated", "freeze", "check",
                                              "contents", "installed", "--version", "-v", "help", "--help"});
     }},
    // Handing a file or an application to another program: `open -a Terminal x.command`
    // runs whatever the file holds.
    {"open", open_hands_off},
    // Owners, modes, flags and attributes.
    {"chmod chown chgrp chflags", always},
    {"xattr", [](Args a) { return sets_short_option(a, "dwc", ""); }},
    // Services, accounts and power.
    {"launchctl", launchctl_changes},
    {"crontab", [](Args a) { return !any_arg(a, {"-l"}); }},
    {"shutdown reboot halt", always},
    {"pmset", [](Args a) { return !a.empty() && a[0] != "-g"; }},
    {"tmutil", [](Args a) {
       return !a.empty() && !one_of(verb(a), {"status", "listbackups", "latestbackup", "destinationinfo",
                                              "machinedirectory", "isexcluded", "compare", "calculatedrift",
                                              "uniquesize", "listlocalsnapshots", "listlocalsnapshotdates",
                                              "verifychecksums", "version", "help"});
     }},
    {"dscl", [](Args a) {
       return any_arg(a, {"-passwd"}) || any_arg_starts(a, {"-create", "-append", "-merge", "-delete", "-change"});
     }},
    {"sysadminctl", [](Args a) {
       return !a.empty() && !any_arg(a, {"status"}) && !any_arg_starts(a, {"-secureTokenStatus"});
     }},
    {"dseditgroup", dseditgroup_changes},
    // Disks and volumes.
    {"diskutil", [](Args a) { return !any_arg(a, {"list", "info", "infodisk"}); }},
    {"newfs* mkfs* mke2fs", always},
    {"hdiutil", [](Args a) {
       return !a.empty() && !one_of(verb(a), {"info", "imageinfo", "verify", "pmap", "help", "plugins",
                                              "isencrypted", "checksum"});
     }},
    // System settings and security.
    {"defaults", [](Args a) { return any_arg(a, {"delete", "import", "write", "rename"}); }},
    {"networksetup", [](Args a) {
       const std::string o = first_option(a);
       return !o.empty() && !std::string_view(o).starts_with("-list") && !std::string_view(o).starts_with("-get") &&
              !std::string_view(o).starts_with("-show") && !std::string_view(o).starts_with("-print") &&
              !std::string_view(o).starts_with("-is") && !one_of(o, {"-help", "-version"});
     }},
    {"systemsetup", [](Args a) {
       const std::string o = first_option(a);
       return !o.empty() && !std::string_view(o).starts_with("-get") && !std::string_view(o).starts_with("-list") &&
              !std::string_view(o).starts_with("-print") && !one_of(o, {"-help", "-version"});
     }},
    {"scutil", [](Args a) { return any_arg(a, {"--set"}); }},
    {"mdutil", [](Args a) { return any_arg(a, {"-i", "-E", "-X", "-d", "-a"}); }},
    {"nvram", [](Args a) {
       return any_arg(a, {"-d", "-c", "-f"}) ||
              std::any_of(a.begin(), a.end(), [](const std::string& x) { return x.find('=') != std::string::npos; });
     }},
    {"spctl", [](Args a) {
       return any_arg_starts(a, {"--master", "--global"}) ||
              any_arg(a, {"--add", "--remove", "--enable", "--disable", "--reset-default"});
     }},
    {"csrutil", [](Args a) { return any_arg(a, {"clear", "enable", "disable", "add", "remove"}); }},
    {"fdesetup", [](Args a) {
       return !a.empty() && !one_of(verb(a), {"status", "list", "isactive", "haspersonalrecoverykey",
                                              "hasinstitutionalrecoverykey", "validaterecovery", "showdeferralinfo",
                                              "supportsauthrestart", "usingrecoverykey", "version", "help", "-help"});
     }},
    {"security", [](Args a) { return security_use("security", a) == SecurityUse::Modifies; }},
    {"kextunload kextload bless softwareupdate tccutil", always},
    // Code handed to another reader: inline code, scripts Tolk cannot check.
    {"eval source . osascript swift", always},
    {"python*", [](Args a) { return sets_short_option(a, "c", "WXmQ"); }},
    {"ruby", [](Args a) { return sets_short_option(a, "ei", "IrCEKTWxF"); }},
    {"node nodejs", [](Args a) {
       return sets_short_option(a, "ep", "r") || any_arg_starts(a, {"--eval", "--print"});
     }},
    {"php", [](Args a) { return sets_short_option(a, "rR", "cdfz"); }},
    {"lua", [](Args a) { return sets_short_option(a, "e", "l"); }},
};

// Programs that run code handed to them: from an inline option, a script file, or their
// standard input when they are given neither.
bool is_code_reader(std::string_view program) {
  return is_posix_shell(program) || program.starts_with("python") ||
         one_of(program, {"dash", "ksh", "csh", "tcsh", "fish", "perl", "ruby", "node", "nodejs", "osascript",
                          "swift", "php", "lua", "tclsh"});
}

ChangeTest change_test(std::string_view program) {
  struct Index {
    std::unordered_map<std::string_view, ChangeTest> exact;
    std::vector<std::pair<std::string_view, ChangeTest>> prefixes;  // names ending in `*`
  };
  static const Index index = [] {
    Index out;
    for (const ChangeRule& rule : kChangeRules) {
      for (std::string_view name : tolk::split(rule.programs, ' ')) {
        if (name.ends_with('*')) {
          out.prefixes.emplace_back(name.substr(0, name.size() - 1), rule.changes);
        } else {
          out.exact.emplace(name, rule.changes);
        }
      }
    }
    return out;
  }();
  if (auto it = index.exact.find(program); it != index.exact.end()) return it->second;
  for (const auto& [prefix, test] : index.prefixes)
    if (program.starts_with(prefix)) return test;
  return nullptr;
}

// Where a command's standard input comes from.
struct Input {
  bool piped = false;
  InputRedirect redirect = InputRedirect::None;
};

// The program runs code from its standard input that no one has read: it has no inline
// script and no operand but `-` (`curl -fsSL u | bash`, `python3 - < s.py`, `bash -s -- x`),
// and that input is a pipe or a file, or, for a program that is not a shell, any text
// handed to it (`python3 <<EOF`). A shell's here-document and here-string are read as its
// script already.
bool runs_unread_input(std::string_view program, const LeaderAndArgs& c, Input in) {
  if (!is_code_reader(program)) return false;
  const bool shell = is_posix_shell(program);
  if (shell && shell_inline_script(c.args)) return false;
  const bool fed = in.piped || in.redirect == InputRedirect::File || (!shell && in.redirect != InputRedirect::None);
  if (!fed) return false;
  return std::all_of(c.args.begin(), c.args.end(), [](const std::string& a) { return a.starts_with("-"); }) ||
         any_arg(c.args, {"-", "-s"});
}

// The program runs a script file no one has read: a shell or interpreter with an operand and
// no inline script (`sh ~/a.sh`, `python3 fix.py`). Inline code is judged where it stands.
// A module run (`python3 -m json.tool`) names no file; of the modules, those that install
// software change the machine.
bool runs_script_file(std::string_view program, const LeaderAndArgs& c) {
  if (!is_code_reader(program)) return false;
  const bool shell = is_posix_shell(program);
  if (shell && shell_inline_script(c.args)) return false;
  const bool python = program.starts_with("python");
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (python && a == "-m") return i + 1 < c.args.size() && one_of(c.args[i + 1], {"pip", "pip3", "ensurepip", "venv"});
    const bool takes_value = python ? one_of(a, {"-W", "-X", "-Q"}) : shell && one_of(a, {"-o", "+o", "-O", "+O"});
    if (takes_value) {
      ++i;
      continue;
    }
    if (!a.starts_with("-") && !a.starts_with("+")) return true;
  }
  return false;
}

// A command word with a pattern in it (`/bin/r?m`) names whatever the pattern matches.
bool leader_is_pattern(std::string_view leader) { return leader.find_first_of("*?[") != std::string_view::npos; }

// A command xargs or find -exec runs gets its arguments from their input: a shell or
// interpreter among them runs code named by that input, unless it is a shell handed an
// inline script that does not itself come from the input (find's `{}`).
bool runs_code_from_input(const LeaderAndArgs& launched) {
  const std::string program = tolk::to_lower(launched.leader);
  if (!is_code_reader(program)) return false;
  if (!is_posix_shell(program)) return true;
  const std::optional<std::string> script = shell_inline_script(launched.args);
  return !script || tolk::contains(*script, "{}");
}

bool changes_at(std::string_view text, int depth);

// The command itself, then what it hands on.
bool command_changes(const LeaderAndArgs& c, Input in, int depth) {
  if (c.from_expansion || leader_is_pattern(c.leader)) return true;
  const std::string program = tolk::to_lower(c.leader);
  if (const ChangeTest test = change_test(program); test != nullptr && test(c.args)) return true;
  if (runs_unread_input(program, c, in) || runs_script_file(program, c)) return true;
  if (program == "xargs") {
    const auto run = xargs_command(c.args);
    if (run && run->only_prefixes) return true;  // `xargs sudo`: the program comes from the input
  }
  if (depth >= kMaxDepth) return false;
  for (const std::string& script : nested_scripts(c)) {
    if (changes_at(script, depth + 1)) return true;
  }
  for (const LeaderAndArgs& launched : launched_commands(c)) {
    if (runs_code_from_input(launched) || command_changes(launched, Input{}, depth + 1)) return true;
  }
  return false;
}

// A redirection into a file: anything but /dev/null, the standard streams and a descriptor
// duplication (`2>&1`). A redirection that is the last word has no target and does not count.
bool redirects_into_a_file(std::string_view simple_command) {
  for (const std::string& target : output_redirect_targets(simple_command)) {
    if (target.starts_with("&") ||
        one_of(target, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/fd/1", "/dev/fd/2"}))
      continue;
    return true;
  }
  return false;
}

bool changes_at(std::string_view text, int depth) {
  const CommandLine line = commands_to_judge(text, AlsoCut::AnyShell);
  if (line.too_deep) return true;  // substitutions nested too deep to be read
  for (const SimpleCommand& c : line.commands) {
    const Input in{c.piped, input_redirect(c.text)};
    if (command_changes(read_simple_command(c.text), in, depth)) return true;
    if (depth < kMaxDepth) {
      if (auto script = here_string_script(c.text); script && changes_at(*script, depth + 1)) return true;
    }
    if (redirects_into_a_file(c.text)) return true;
  }
  return false;
}

// --- killing processes -----------------------------------------------------------------

// A word naming a process killer (kill, pkill, killall, taskkill, Stop-Process, spps),
// path-qualified or with `.exe`.
bool is_kill_word(std::string_view word) {
  std::string w = tolk::to_lower(word);
  const std::size_t sep = w.find_last_of("/\\");
  if (sep != std::string::npos) w.erase(0, sep + 1);
  if (w.ends_with(".exe")) w.resize(w.size() - 4);
  return one_of(w, {"kill", "spps", "pkill", "killall", "taskkill", "stop-process"});
}

// The first white-space-separated word of the raw text, quotes and all.
std::string first_word(std::string_view raw) {
  const std::u32string cps = tolk::to_code_points(tolk::trim(raw));
  const auto end = std::find_if(cps.begin(), cps.end(), [](char32_t cp) { return tolk::is_whitespace(cp); });
  return tolk::from_code_points(std::u32string_view(cps.data(), static_cast<std::size_t>(end - cps.begin())));
}

bool kills_at(std::string_view text, int depth);

bool command_kills(const LeaderAndArgs& c, int depth) {
  if (is_kill_word(c.leader)) return true;
  if (depth >= kMaxDepth) return false;
  for (const std::string& script : nested_scripts(c)) {
    if (kills_at(script, depth + 1)) return true;
  }
  for (const LeaderAndArgs& launched : launched_commands(c)) {
    if (command_kills(launched, depth + 1)) return true;
  }
  return false;
}

bool kills_at(std::string_view text, int depth) {
  for (const SimpleCommand& c : commands_to_judge(text, AlsoCut::AnyShell).commands) {
    if (is_kill_word(first_word(c.text))) return true;
    if (command_kills(read_simple_command(c.text), depth)) return true;
    if (depth < kMaxDepth) {
      if (auto script = here_string_script(c.text); script && kills_at(*script, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool kills_a_process(std::string_view command) { return kills_at(command, 0); }

bool is_state_changing(std::string_view command) { return kills_a_process(command) || changes_at(command, 0); }

}  // namespace tolk::tools::safety
