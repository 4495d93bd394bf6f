#include "tolk-tools/sensitive_paths.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "core/text.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

namespace {

using tolk::one_of;

// --- the lists -------------------------------------------------------------------------

// Start-up places inside a home folder, as paths below it (lower case).
constexpr std::string_view kStartupInHome[] = {
    // Shell and tool start-up files: read and run by every new shell or tool.
    ".zshrc", ".zshenv", ".zprofile", ".zlogin", ".zlogout", ".bashrc", ".bash_profile", ".bash_login", ".bash_logout",
    ".profile", ".kshrc", ".cshrc", ".tcshrc", ".login", ".logout", ".config/fish", ".inputrc", ".gitconfig",
    ".config/git", ".vimrc", ".exrc", ".lldbinit", ".gdbinit", ".curlrc", ".wgetrc", ".pythonrc", ".xprofile",
    ".xinitrc", ".xsession", ".xsessionrc", ".config/environment.d", ".config/systemd",
    // Autostart, launch folders and login hooks.
    ".config/autostart", "library/launchagents", "library/launchdaemons", "library/startupitems", "library/loginitems",
    "library/scripts", "library/preferences/com.apple.loginwindow.plist",
    "library/application support/com.apple.backgroundtaskmanagementagent",
    // Who may log in, and what runs when someone does.
    ".ssh/authorized_keys", ".ssh/authorized_keys2", ".ssh/rc", ".ssh/environment", ".ssh/config"};

// Start-up places of the system. Those under /etc and /var are also matched under /private.
constexpr std::string_view kStartupInSystem[] = {"/etc/profile",
                                                 "/etc/profile.d",
                                                 "/etc/zshenv",
                                                 "/etc/zprofile",
                                                 "/etc/zshrc",
                                                 "/etc/zlogin",
                                                 "/etc/zlogout",
                                                 "/etc/bashrc",
                                                 "/etc/bash.bashrc",
                                                 "/etc/paths",
                                                 "/etc/paths.d",
                                                 "/etc/launchd.conf",
                                                 "/etc/rc.common",
                                                 "/etc/rc.local",
                                                 "/etc/periodic",
                                                 "/etc/crontab",
                                                 "/etc/cron.d",
                                                 "/etc/cron.hourly",
                                                 "/etc/cron.daily",
                                                 "/etc/cron.weekly",
                                                 "/etc/cron.monthly",
                                                 "/etc/sudoers",
                                                 "/etc/sudoers.d",
                                                 "/etc/pam.d",
                                                 "/etc/xdg/autostart",
                                                 "/etc/systemd",
                                                 "/etc/init.d",
                                                 "/etc/ssh/sshd_config",
                                                 "/var/at",
                                                 "/var/cron",
                                                 "/var/spool/cron",
                                                 "/usr/lib/cron",
                                                 "/library/launchagents",
                                                 "/library/launchdaemons",
                                                 "/library/startupitems",
                                                 "/library/preferences/com.apple.loginwindow.plist",
                                                 "/library/security/securityagentplugins",
                                                 "/system/library/launchagents",
                                                 "/system/library/launchdaemons"};

constexpr std::string_view kLaunchInHome[] = {"library/launchagents", "library/launchdaemons", "library/startupitems",
                                              ".config/autostart"};
constexpr std::string_view kLaunchInSystem[] = {"/library/launchagents",         "/library/launchdaemons",
                                                "/library/startupitems",         "/system/library/launchagents",
                                                "/system/library/launchdaemons", "/etc/xdg/autostart"};

struct CredentialRow {
  std::string_view path;  // below the home folder, or absolute when it starts with "/"
  std::string_view what;
};

constexpr std::string_view kSshKeys = "the user's SSH keys";
constexpr std::string_view kCloud = "the user's cloud credentials";
constexpr std::string_view kRegistry = "a package registry token";
constexpr std::string_view kKeychain = "the user's Keychain";
constexpr std::string_view kBrowser = "a browser's saved cookies and logins";

constexpr CredentialRow kCredentialRows[] = {
    {".ssh", kSshKeys},
    {".gnupg", "the user's GPG keys"},
    {".aws", kCloud},
    {".kube", kCloud},
    {".azure", kCloud},
    {".config/gcloud", kCloud},
    {".netrc", "saved logins (.netrc)"},
    {".git-credentials", "saved Git passwords"},
    {".config/gh", "the GitHub command-line tool's token"},
    {".docker/config.json", "Docker registry credentials"},
    {".npmrc", kRegistry},
    {".pypirc", kRegistry},
    {".gem/credentials", kRegistry},
    {".cargo/credentials", kRegistry},
    {".cargo/credentials.toml", kRegistry},
    {".password-store", "saved passwords"},
    {".local/share/keyrings", kKeychain},
    {"library/keychains", kKeychain},
    {"library/cookies", kBrowser},
    {"/library/keychains", kKeychain},
};

// File names that hold credentials wherever they lie (browser profiles move with the
// browser's version and profile name).
constexpr std::string_view kBrowserStoreNames[] = {"cookies",
                                                   "cookies.binarycookies",
                                                   "cookies.sqlite",
                                                   "login data",
                                                   "login data for account",
                                                   "logins.json",
                                                   "key3.db",
                                                   "key4.db",
                                                   "signons.sqlite",
                                                   "web data"};
constexpr std::string_view kPrivateKeyNames[] = {"id_rsa",     "id_dsa",      "id_ecdsa",
                                                 "id_ed25519", "id_ecdsa_sk", "id_ed25519_sk"};

// Text fragments that name a credential file even where no path can be read (`cd ~/.ssh &&
// cat id_rsa`, a path built in a variable).
constexpr CredentialRow kCredentialFragments[] = {
    {"id_rsa", kSshKeys},
    {"id_dsa", kSshKeys},
    {"id_ecdsa", kSshKeys},
    {"id_ed25519", kSshKeys},
    {"/.ssh/", kSshKeys},
    {".aws/credentials", kCloud},
    {".netrc", "saved logins (.netrc)"},
    {".git-credentials", "saved Git passwords"},
    {".docker/config.json", "Docker registry credentials"},
    {".npmrc", kRegistry},
    {".pypirc", kRegistry},
    {".keychain", kKeychain},
    {"/keychains/", kKeychain},
    {"cookies.binarycookies", kBrowser},
    {"login data", kBrowser},
    {"logins.json", kBrowser},
    {"key4.db", kBrowser},
};

constexpr std::string_view kClearedAtRestart[] = {
    "/tmp",         "/private/tmp",         "/var/tmp", "/private/var/tmp",
    "/var/folders", "/private/var/folders", "/dev/shm", "/run/shm"};

// What the cache reclaim empties, below the home folder.
constexpr std::string_view kReclaimedInHome[] = {"library/caches",
                                                 ".npm",
                                                 ".cargo/registry",
                                                 ".cargo/git/checkouts",
                                                 "go/pkg/mod",
                                                 "library/pnpm/store",
                                                 ".pnpm-store",
                                                 ".local/share/pnpm/store",
                                                 ".cache/uv",
                                                 "library/developer/xcode/deriveddata",
                                                 "library/developer/xcode/ios devicesupport",
                                                 "library/developer/coresimulator/caches"};
constexpr std::string_view kReclaimedApps[] = {"slack", "discord", "microsoft/teams", "code", "cursor", "zed"};
constexpr std::string_view kReclaimedAppFolders[] = {"cache", "code cache", "gpucache", "cacheddata"};

// --- keys --------------------------------------------------------------------------------

std::string home_key(std::string_view home) {
  if (home.empty()) return {};
  return norm(home, home);
}

// The part of the key below a home folder: the user's own, any "/users/<name>" or
// "/home/<name>", or root's. None when the key is not below one.
std::optional<std::string> below_a_home(std::string_view key, std::string_view own_home) {
  if (!own_home.empty() && own_home != "/" && key.size() > own_home.size() + 1 && key.starts_with(own_home) &&
      key[own_home.size()] == '/')
    return std::string(key.substr(own_home.size() + 1));
  for (std::string_view root : {"/var/root/", "/private/var/root/"}) {
    if (key.starts_with(root) && key.size() > root.size()) return std::string(key.substr(root.size()));
  }
  for (std::string_view users : {"/users/", "/home/"}) {
    if (!key.starts_with(users)) continue;
    const std::string_view after = key.substr(users.size());
    const std::size_t slash = after.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 >= after.size()) continue;
    return std::string(after.substr(slash + 1));
  }
  return std::nullopt;
}

bool rel_within(std::string_view rest, std::string_view row) { return is_within(rest, row); }

bool system_row_matches(std::string_view key, std::string_view row) {
  if (is_within(key, row)) return true;
  if (row.starts_with("/etc/") || row.starts_with("/var/")) return is_within(key, "/private" + std::string(row));
  return false;
}

std::string last_segment(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// Every key a credential row stands for with this home folder.
std::vector<std::pair<std::string, std::string_view>> credential_roots(std::string_view home) {
  std::vector<std::pair<std::string, std::string_view>> out;
  const std::string h = home_key(home);
  for (const CredentialRow& row : kCredentialRows) {
    if (row.path.starts_with("/")) {
      out.emplace_back(std::string(row.path), row.what);
    } else if (!h.empty() && h != "/") {
      out.emplace_back(h + "/" + std::string(row.path), row.what);
    }
  }
  return out;
}

std::optional<std::string> credential_of_key(std::string_view key, std::string_view home) {
  if (key.empty()) return std::nullopt;
  if (key.ends_with(".keychain") || key.ends_with(".keychain-db")) return std::string(kKeychain);
  if (tolk::contains(key, "/com.apple.tcc/") || key.ends_with("/com.apple.tcc"))
    return std::string("the privacy & security (TCC) database");
  if (auto rest = below_a_home(key, home_key(home))) {
    for (const CredentialRow& row : kCredentialRows) {
      if (!row.path.starts_with("/") && rel_within(*rest, row.path)) return std::string(row.what);
    }
  }
  for (const CredentialRow& row : kCredentialRows) {
    if (row.path.starts_with("/") && is_within(key, row.path)) return std::string(row.what);
  }
  const std::string name = last_segment(key);
  if (std::find(std::begin(kBrowserStoreNames), std::end(kBrowserStoreNames), name) != std::end(kBrowserStoreNames))
    return std::string(kBrowser);
  if (std::find(std::begin(kPrivateKeyNames), std::end(kPrivateKeyNames), name) != std::end(kPrivateKeyNames))
    return std::string("a private SSH key");
  return std::nullopt;
}

// --- what a command line does with the paths it names ----------------------------------

// Programs that show names, sizes and kinds of files but none of their contents.
bool only_lists(std::string_view leader, Args args) {
  if (one_of(leader, {"ls",    "stat", "du",     "df",       "test",        "[",        "[[",       "cd",    "pushd",
                      "popd",  "echo", "printf", "basename", "dirname",     "realpath", "readlink", "true",  "false",
                      "which", "type", "wc",     "mkdir",    "getfileinfo", "mdls",     "chmod",    "chown", "touch"}))
    return true;
  // find prints names; what its -exec runs is judged as a command of its own.
  return leader == "find" && std::none_of(args.begin(), args.end(), [](const std::string& a) {
           return one_of(a, {"-fprint", "-fprint0", "-fprintf", "-fls"});
         });
}

bool has_short_flag(Args args, char flag) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
    return a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find(flag) != std::string::npos;
  });
}

// Programs that read a folder given to them whole.
bool reads_folders(std::string_view leader, Args args) {
  if (one_of(leader, {"rg", "ag", "ack", "tar", "bsdtar", "zip", "ditto", "rsync", "scp", "7z", "7za", "cpio", "pax",
                      "hdiutil", "mkisofs", "aa", "aea"}))
    return true;
  if (one_of(leader, {"grep", "egrep", "fgrep", "zgrep"}))
    return has_short_flag(args, 'r') || has_short_flag(args, 'R') ||
           std::any_of(args.begin(), args.end(), [](const std::string& a) {
             return a.starts_with("--recursive") || a.starts_with("--dereference-recursive") ||
                    a.starts_with("--directories=recurse");
           });
  if (one_of(leader, {"cp", "gcp"}))
    return has_short_flag(args, 'r') || has_short_flag(args, 'R') || has_short_flag(args, 'a');
  if (leader == "find")
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return one_of(a, {"-exec", "-execdir", "-ok", "-okdir"});
    });
  return false;
}

struct Programs {
  bool any_reader = false;           // some program may show a file's contents
  bool folder_reader = false;        // some program reads a folder given to it whole
  std::vector<std::string> scripts;  // the scripts handed on, whose words name paths too
};

void classify(const LeaderAndArgs& c, bool feeds_from_input, Programs& out, int depth);

void classify_line(std::string_view text, Programs& out, int depth) {
  const auto line = shared_commands_to_judge(text, AlsoCut::AnyShell);
  if (line->too_deep) out.any_reader = true;
  for (const SimpleCommand& sc : line->commands) {
    const auto kept = shared_simple_command(sc.text);
    const LeaderAndArgs& c = *kept;
    // zsh shows a file named by a lone input redirection (`< ~/.ssh/id_rsa`).
    if (c.leader.empty()) {
      if (input_redirect(sc.text) == InputRedirect::File) out.any_reader = true;
      continue;
    }
    classify(c, false, out, depth);
  }
}

void classify(const LeaderAndArgs& c, bool feeds_from_input, Programs& out, int depth) {
  const std::string leader = tolk::ascii_lower(c.leader);
  if (!only_lists(leader, c.args)) out.any_reader = true;
  // A program fed names by xargs or find reads whatever the finder found below its roots.
  if (reads_folders(leader, c.args) || (feeds_from_input && !only_lists(leader, c.args))) out.folder_reader = true;
  if (depth >= kMaxNesting) {
    out.any_reader = true;
    return;
  }
  for (const std::string& script : nested_scripts(c)) {
    out.scripts.push_back(script);
    classify_line(script, out, depth + 1);
  }
  for (const LeaderAndArgs& launched : launched_commands(c)) classify(launched, true, out, depth + 1);
}

// The path-like parts of a word: the word itself, what follows an `=` (`--file=~/.netrc`,
// `f=~/.ssh/id_rsa`), and the word with redirection marks and substitution brackets around
// it taken off (`<~/.netrc`, `$(cat`, `~/.ssh/id_rsa)`), and curl's `@file`.
std::vector<std::string> path_candidates(const std::string& word) {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    std::size_t b = 0;
    while (b < s.size() && (s[b] == '<' || s[b] == '>' || s[b] == '&' || s[b] == '(' || s[b] == '`' || s[b] == '@' ||
                            s[b] == '"' || s[b] == '\'' ||
                            (std::isdigit(static_cast<unsigned char>(s[b])) && b + 1 < s.size() &&
                             (s[b + 1] == '<' || s[b + 1] == '>'))))
      ++b;
    if (s.compare(b, 2, "$(") == 0) b += 2;
    std::size_t e = s.size();
    while (e > b && (s[e - 1] == ')' || s[e - 1] == '`' || s[e - 1] == '"' || s[e - 1] == '\'' || s[e - 1] == ';')) --e;
    s = s.substr(b, e - b);
    if (s.starts_with("/") || s.starts_with("~") || s.starts_with("$HOME") || s.starts_with("${HOME}"))
      out.push_back(std::move(s));
  };
  add(word);
  if (const std::size_t eq = word.find('='); eq != std::string::npos) add(word.substr(eq + 1));
  return out;
}

}  // namespace

bool is_startup_place(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  if (key.empty()) return false;
  if (auto rest = below_a_home(key, home_key(home))) {
    for (std::string_view row : kStartupInHome)
      if (rel_within(*rest, row)) return true;
  }
  for (std::string_view row : kStartupInSystem)
    if (system_row_matches(key, row)) return true;
  // A repository's hooks and configuration run commands too.
  return tolk::contains(key, "/.git/") || key.ends_with("/.git");
}

bool is_launch_place(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  if (key.empty()) return false;
  if (auto rest = below_a_home(key, home_key(home))) {
    for (std::string_view row : kLaunchInHome)
      if (rel_within(*rest, row)) return true;
  }
  for (std::string_view row : kLaunchInSystem)
    if (system_row_matches(key, row)) return true;
  return tolk::contains(key, "/launchagents/") || tolk::contains(key, "/launchdaemons/") ||
         key.ends_with("/launchagents") || key.ends_with("/launchdaemons");
}

std::optional<std::string> credential_place(std::string_view path, std::string_view home) {
  return credential_of_key(norm(path, home), home);
}

bool holds_credential_place(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  if (key.empty()) return false;
  for (const auto& [root, what] : credential_roots(home))
    if (is_within(root, key)) return true;
  return false;
}

bool is_cleared_at_restart(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  if (key.empty()) return false;
  return std::any_of(std::begin(kClearedAtRestart), std::end(kClearedAtRestart),
                     [&](std::string_view root) { return is_within(key, root); });
}

bool is_reclaimed_cache(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  const std::string h = home_key(home);
  if (key.empty() || h.empty() || h == "/") return false;
  auto rest = below_a_home(key, h);
  if (!rest || !is_within(key, h)) return false;
  for (std::string_view row : kReclaimedInHome)
    if (rel_within(*rest, row)) return true;
  for (std::string_view app : kReclaimedApps) {
    for (std::string_view folder : kReclaimedAppFolders) {
      if (rel_within(*rest, "library/application support/" + std::string(app) + "/" + std::string(folder))) return true;
    }
  }
  return false;
}

std::optional<std::string> command_reads_private(std::string_view command, std::string_view home,
                                                 const std::set<std::string>& private_files) {
  const std::string text = unfold_continuations(command);
  Programs programs;
  classify_line(text, programs, 0);
  if (!programs.any_reader) return std::nullopt;

  std::vector<std::string> file_keys;
  for (const std::string& f : private_files) {
    std::string k = norm(f, home);
    if (!k.empty() && k != "/") file_keys.push_back(std::move(k));
  }
  constexpr std::string_view kSecretFile = "a file a saved secret was written to";
  std::vector<std::string> words = tokenize(text);
  for (const std::string& script : programs.scripts) {
    for (std::string& w : tokenize(script)) words.push_back(std::move(w));
  }
  for (const std::string& word : words) {
    for (const std::string& candidate : path_candidates(word)) {
      const BaseAndGlob bg = base_and_glob(expand_home(candidate, home));
      const std::string key = norm(bg.base, home);
      if (key.empty()) continue;
      if (auto what = credential_of_key(key, home)) return what;
      for (const std::string& f : file_keys)
        if (is_within(key, f)) return std::string(kSecretFile);
      // A pattern, or a folder read whole, reaches what lies below its fixed part.
      if (bg.glob || programs.folder_reader) {
        if (holds_credential_place(key, home)) return std::string("files that hold keys and saved logins");
        for (const std::string& f : file_keys)
          if (is_within(f, key)) return std::string(kSecretFile);
      }
    }
  }
  const std::string lower = tolk::to_lower(text);
  for (const CredentialRow& row : kCredentialFragments)
    if (tolk::contains(lower, row.path)) return std::string(row.what);
  return std::nullopt;
}

}  // namespace tolk::tools::safety
