#include "tolk-tools/sensitive_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/env.hpp"
#include "core/host_facts.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/startup_files.hpp"
#include "tolk-tools/zsh_words.hpp"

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
    // What the shells' own start-up files commonly load (a distribution's `.bashrc` loads
    // `.bash_aliases`), zsh's own folder, and a zsh framework's code, which runs at every start.
    ".bash_aliases", ".zshrc.local", ".zshenv.local", ".bashrc.local", ".config/zsh", ".oh-my-zsh",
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
constexpr std::string_view kDatabase = "saved database passwords";
constexpr std::string_view kToolToken = "a developer tool's saved token";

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
    // Where the developer and administrator tools keep their tokens and passwords, as each
    // one's own documentation gives the place.
    {".pgpass", kDatabase},
    {".my.cnf", kDatabase},
    {".mylogin.cnf", kDatabase},
    {".dbt/profiles.yml", kDatabase},
    {".snowflake/connections.toml", kDatabase},
    {".snowflake/config.toml", kDatabase},
    {".vault-token", "a Vault token"},
    {".m2/settings.xml", kRegistry},
    {".m2/settings-security.xml", kRegistry},
    {".gradle/gradle.properties", kRegistry},
    {".ivy2/.credentials", kRegistry},
    {".sbt/.credentials", kRegistry},
    {".composer/auth.json", kRegistry},
    {".config/composer/auth.json", kRegistry},
    {".nuget/nuget/nuget.config", kRegistry},
    {".config/nuget/nuget.config", kRegistry},
    {".bundle/config", kRegistry},
    {".yarnrc.yml", kRegistry},
    {".config/pip/pip.conf", kRegistry},
    {".pip/pip.conf", kRegistry},
    {".config/configstore", kToolToken},
    {".dockercfg", "Docker registry credentials"},
    {".config/containers/auth.json", "container registry credentials"},
    {".config/helm/registry", "container registry credentials"},
    {".config/rclone/rclone.conf", "cloud storage logins (rclone)"},
    {".terraform.d/credentials.tfrc.json", kCloud},
    {".terraformrc", kCloud},
    {".s3cfg", kCloud},
    {".boto", kCloud},
    {".oci", kCloud},
    {".databrickscfg", kCloud},
    {".config/doctl", kCloud},
    {".config/hcloud", kCloud},
    {".config/linode-cli", kCloud},
    {".config/openstack/clouds.yaml", kCloud},
    {".pulumi/credentials.json", kCloud},
    {".fly/config.yml", kCloud},
    {".cloudflared", kCloud},
    {".wrangler", kCloud},
    {".config/.wrangler", kCloud},
    {".netlify/config.json", kCloud},
    {".local/share/com.vercel.cli", kCloud},
    {"library/application support/com.vercel.cli", kCloud},
    {".config/hub", "the GitHub command-line tool's token"},
    {".config/glab-cli", "the GitLab command-line tool's token"},
    {".config/git/credentials", "saved Git passwords"},
    {".subversion/auth", "saved Subversion passwords"},
    {".circleci/cli.yml", kToolToken},
    {".travis/config.yml", kToolToken},
    {".sentryclirc", kToolToken},
    {".wakatime.cfg", kToolToken},
    {".huggingface/token", kToolToken},
    {".cache/huggingface/token", kToolToken},
    {".config/ngrok/ngrok.yml", kToolToken},
    {".ngrok2", kToolToken},
    {"library/application support/ngrok", kToolToken},
    {".config/op", "the password manager's saved session"},
    {".op", "the password manager's saved session"},
    {".config/bitwarden cli", "the password manager's saved session"},
    {"library/application support/bitwarden cli", "the password manager's saved session"},
    {".tsh", kSshKeys},
    {".pki/nssdb", kKeychain},
    {".vnc/passwd", "a saved password"},
    {".config/filezilla", "saved logins (FileZilla)"},
    {".filezilla", "saved logins (FileZilla)"},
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
// The endings key and key-store files carry, whatever they are named: PEM keys and
// certificates (a certificate file often holds its key too), PKCS#12, PuTTY, Java key stores,
// App Store Connect keys, KeePass databases.
constexpr std::string_view kKeyFileEndings[] = {".pem", ".key",      ".p12", ".pfx", ".ppk",
                                                ".jks", ".keystore", ".p8",  ".kdbx"};
constexpr std::string_view kKeyFileWhat = "a key or key-store file";

// History files that programs keep in the folder they run in as well as in the home (R,
// the database shells, the language prompts): private under their name anywhere in a home.
constexpr std::string_view kHistoryNames[] = {".bash_history",
                                              ".zsh_history",
                                              ".sh_history",
                                              ".ksh_history",
                                              ".history",
                                              ".zhistory",
                                              ".python_history",
                                              ".node_repl_history",
                                              ".ts_node_repl_history",
                                              ".psql_history",
                                              ".mysql_history",
                                              ".sqlite_history",
                                              ".duckdb_history",
                                              ".lesshst",
                                              ".irb_history",
                                              ".pry_history",
                                              ".rdbg_history",
                                              ".byebug_history",
                                              ".rhistory",
                                              ".php_history",
                                              ".scala_history",
                                              ".octave_hist",
                                              ".guile_history",
                                              ".gdb_history",
                                              ".rediscli_history",
                                              ".clickhouse-client-history",
                                              ".influx_history",
                                              ".usql_history",
                                              ".mycli-history",
                                              ".litecli-history",
                                              "fish_history",
                                              "ghci_history",
                                              "cqlsh_history",
                                              "deno_history.txt",
                                              "lldb-widehistory",
                                              ".viminfo",
                                              ".dbshell"};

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

constexpr std::string_view kStartupAndHistory[] = {".zshrc",
                                                   ".zshenv",
                                                   ".zprofile",
                                                   ".zlogin",
                                                   ".zlogout",
                                                   ".bashrc",
                                                   ".bash_profile",
                                                   ".bash_login",
                                                   ".bash_logout",
                                                   ".profile",
                                                   ".kshrc",
                                                   ".cshrc",
                                                   ".tcshrc",
                                                   ".login",
                                                   ".logout",
                                                   ".inputrc",
                                                   ".gitconfig",
                                                   ".config/git",
                                                   ".config/fish",
                                                   ".curlrc",
                                                   ".wgetrc",
                                                   ".pythonrc",
                                                   ".xprofile",
                                                   ".xinitrc",
                                                   ".xsession",
                                                   ".xsessionrc",
                                                   ".config/environment.d",
                                                   // What start-up files load by these names, where
                                                   // dotfile kits keep what is not to be shared.
                                                   ".bash_aliases",
                                                   ".bash_functions",
                                                   ".bash_exports",
                                                   ".aliases",
                                                   ".exports",
                                                   ".functions",
                                                   ".extra",
                                                   ".path",
                                                   ".secrets",
                                                   ".zshrc.local",
                                                   ".zshenv.local",
                                                   ".zprofile.local",
                                                   ".bashrc.local",
                                                   ".zsh_aliases",
                                                   ".config/zsh",
                                                   ".oh-my-zsh/custom",
                                                   ".zsh_history",
                                                   ".bash_history",
                                                   ".history",
                                                   ".zhistory",
                                                   ".sh_history",
                                                   ".zsh_sessions",
                                                   ".bash_sessions",
                                                   ".python_history",
                                                   ".node_repl_history",
                                                   ".sqlite_history",
                                                   ".psql_history",
                                                   ".mysql_history",
                                                   ".lesshst",
                                                   ".viminfo",
                                                   ".irb_history",
                                                   ".rediscli_history",
                                                   ".local/share/fish",
                                                   ".pry_history",
                                                   ".rdbg_history",
                                                   ".byebug_history",
                                                   ".rhistory",
                                                   ".php_history",
                                                   ".scala_history",
                                                   ".octave_hist",
                                                   ".guile_history",
                                                   ".gdb_history",
                                                   ".ts_node_repl_history",
                                                   ".duckdb_history",
                                                   ".influx_history",
                                                   ".usql_history",
                                                   ".mycli-history",
                                                   ".litecli-history",
                                                   ".clickhouse-client-history",
                                                   ".ksh_history",
                                                   ".ipython/profile_default/history.sqlite",
                                                   ".local/share/ipython",
                                                   ".julia/logs",
                                                   ".ghc/ghci_history",
                                                   ".cassandra/cqlsh_history",
                                                   ".config/pgcli/history",
                                                   ".local/share/atuin",
                                                   ".local/share/nvim/shada",
                                                   ".local/state/nvim/shada",
                                                   ".mongodb/mongosh",
                                                   ".lldb/lldb-widehistory",
                                                   ".cache/erlang-history",
                                                   ".cache/deno/deno_history.txt",
                                                   ".dbshell",
                                                   ".local/share/psysh",
                                                   ".config/psysh/psysh_history"};
constexpr std::string_view kStartupAndHistoryWhat = "the shell's start-up files and history, where keys are often kept";

// The system's own secrets, readable by root alone: password hashes, sudo rules, Kerberos,
// Wi-Fi and VPN keys, TLS private keys, the Mac's directory records and system Keychain.
constexpr std::string_view kSystemSecrets[] = {"/etc/shadow",
                                               "/etc/shadow-",
                                               "/etc/gshadow",
                                               "/etc/gshadow-",
                                               "/etc/sudoers",
                                               "/etc/sudoers.d",
                                               "/etc/master.passwd",
                                               "/etc/spwd.db",
                                               "/etc/security/opasswd",
                                               "/etc/krb5.keytab",
                                               "/etc/NetworkManager/system-connections",
                                               "/etc/wpa_supplicant",
                                               "/etc/ssl/private",
                                               "/private/etc/ssl/private",
                                               "/etc/ipsec.secrets",
                                               "/etc/ppp/chap-secrets",
                                               "/etc/ppp/pap-secrets",
                                               "/var/lib/iwd",
                                               "/var/db/sudo",
                                               "/var/lib/sudo",
                                               "/var/db/dslocal",
                                               "/private/var/db/dslocal",
                                               "/Library/Keychains",
                                               "/private/etc/master.passwd",
                                               "/private/etc/sudoers",
                                               "/private/etc/sudoers.d",
                                               "/var/lib/systemd/credential.secret"};
constexpr std::string_view kSystemSecretWhat = "the system's own secrets (password hashes, sudo rules and keys)";
constexpr std::string_view kOtherHomeWhat = "another person's home folder";
constexpr std::string_view kPrivateKeyWhat = "a private key";

constexpr std::string_view kClearedAtRestart[] = {
    "/tmp",         "/private/tmp",         "/var/tmp", "/private/var/tmp",
    "/var/folders", "/private/var/folders", "/dev/shm", "/run/shm"};

// What a cache reclaim can empty, below the home folder. The XDG cache folder is there whole:
// the package managers of a Linux machine keep their caches in it.
constexpr std::string_view kReclaimedInHome[] = {"library/caches",
                                                 ".cache",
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
// Folders a shell looks commands up in, whatever $PATH says: a login shell or a start-up file
// commonly adds them.
constexpr std::string_view kCommandFolders[] = {"~/bin", "~/.local/bin", "/usr/local/bin", "/opt/homebrew/bin"};

constexpr std::string_view kReclaimedApps[] = {"slack", "discord", "microsoft/teams", "code", "cursor", "zed"};
constexpr std::string_view kReclaimedAppFolders[] = {"cache", "code cache", "gpucache", "cacheddata"};

// --- keys --------------------------------------------------------------------------------

std::string home_key(std::string_view home) {
  if (home.empty()) return {};
  return norm(home, home);
}

// The keys of the machine's homes, made again only when the list itself changes.
const std::vector<std::string>& account_home_keys() {
  thread_local std::shared_ptr<const std::vector<std::string>> list;
  thread_local std::vector<std::string> keys;
  std::shared_ptr<const std::vector<std::string>> now = account_homes();
  if (now != list) {
    keys.clear();
    for (const std::string& h : *now) {
      std::string k = norm(h, "");
      if (!k.empty() && k != "/") keys.push_back(std::move(k));
    }
    list = std::move(now);
  }
  return keys;
}

struct HomeOf {
  std::string root;
  bool own = false;
};

// The home folder the key lies in (or, with `or_equal`, is): the innermost of the user's own and
// the machine's homes, else a "/users/<name>" or "/home/<name>" folder.
std::optional<HomeOf> home_of(std::string_view key, std::string_view own_home, bool or_equal) {
  std::optional<HomeOf> best;
  auto consider = [&](std::string_view root, bool own) {
    if (root.empty() || root == "/" || !key.starts_with(root)) return;
    const bool inside = key.size() > root.size() + 1 && key[root.size()] == '/';
    if (!inside && !(or_equal && key.size() == root.size())) return;
    if (!best || root.size() > best->root.size() || (root.size() == best->root.size() && own))
      best = HomeOf{std::string(root), own};
  };
  consider(own_home, true);
  for (const std::string& k : account_home_keys()) consider(k, k == own_home);
  if (best) return best;
  for (std::string_view users : {"/users/", "/home/"}) {
    if (!key.starts_with(users)) continue;
    const std::string_view after = key.substr(users.size());
    const std::size_t slash = after.find('/');
    if (after.empty() || slash == 0) continue;
    if (slash == std::string_view::npos) {
      if (or_equal) return HomeOf{std::string(key), false};
      continue;
    }
    return HomeOf{std::string(key.substr(0, users.size() + slash)), false};
  }
  return std::nullopt;
}

// The part of the key below the home folder it lies in: the user's own, one of the machine's
// homes (root's among them), or any "/users/<name>" or "/home/<name>". None when the key is
// not below one.
std::optional<std::string> below_a_home(std::string_view key, std::string_view own_home) {
  const auto home = home_of(key, own_home, false);
  if (!home) return std::nullopt;
  return std::string(key.substr(home->root.size() + 1));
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

// --- histories by name -------------------------------------------------------------------

// A name (lower case) that says history the way programs name the histories they keep in the
// home or beside a project: a dot-name that says so (".zsh_history", ".rhistory", ".histfile",
// ".octave_hist", a project's ".history" of earlier versions of its files), a shell-style name
// ending in "_history" or "-history" ("fish_history", "ghci_history"), or one of the list.
bool history_name_anywhere(std::string_view name) {
  if (std::find(std::begin(kHistoryNames), std::end(kHistoryNames), name) != std::end(kHistoryNames)) return true;
  if (name.size() > 1 && name.front() == '.' &&
      (tolk::contains(name, "history") || tolk::contains(name, "histfile") || name.ends_with("hist")))
    return true;
  for (std::string_view suffix : {std::string_view("_history"), std::string_view("-history")})
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  return false;
}

// Endings of the files programs keep their histories in, beside none at all.
constexpr std::string_view kHistoryFileEndings[] = {".txt",  ".db",    ".sqlite", ".sqlite3",
                                                    ".json", ".jsonl", ".log",    ".dat"};

// A name (lower case) that says history inside a program's own folder (a dot-folder of the
// home, the XDG data and state folders): "history", "history.sqlite", "mongosh_repl_history",
// "command-history.txt", a browser's "History". Not a program's code ("history.js", a plugin's
// "history.plugin.zsh"): only a data file's ending, or none, may follow.
bool history_name_in_program_folder(std::string_view name) {
  std::string_view stem = name;
  for (std::string_view ending : kHistoryFileEndings) {
    if (stem.size() > ending.size() && stem.ends_with(ending)) {
      stem.remove_suffix(ending.size());
      break;
    }
  }
  if (stem.find('.', 1) != std::string_view::npos) return false;
  return tolk::contains(stem, "history") || tolk::contains(stem, "histfile") || stem == "hist";
}

// The part of a key below a home (or, with `program_folder`, below an XDG data or state folder)
// names a history or lies in one: by a shell-style name anywhere, and by a plain one below a
// dot-folder. "documents/history.md" is a document.
bool history_below(std::string_view rest, bool program_folder) {
  bool in_program_folder = program_folder;
  for (std::string_view segment : tolk::split(rest, '/')) {
    if (segment.empty()) continue;
    if (history_name_anywhere(segment) || (in_program_folder && history_name_in_program_folder(segment))) return true;
    if (segment.front() == '.') in_program_folder = true;
  }
  return false;
}

// The XDG data and state folders the environment names, as keys (their defaults lie in the
// home's dot-folders and are judged there).
std::vector<std::string> xdg_program_folder_keys() {
  std::vector<std::string> out;
  for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const std::optional<std::string> value = tolk::env_get(name);
    if (!value || value->empty() || value->front() != '/') continue;
    std::string k = norm(*value, "");
    if (k != "/") out.push_back(std::move(k));
  }
  return out;
}

// --- keys in the system's configuration places ---------------------------------------------

// Where servers and tools installed for the whole machine keep their keys beside their settings:
// the system's `/etc` (also as `/private/etc`), Homebrew's (`/usr/local/etc`, `/opt/homebrew/etc`)
// and MacPorts' (`/opt/local/etc`) configuration folders, and the two folders of the Mac's own
// servers (`/Library/Server` for macOS Server's services, `/Library/WebServer` for the built-in
// web server's sites). `/Library/Application Support` is left out: it holds every application's
// data, and a server installed there keeps its configuration in its own etc folder.
struct SystemKeyPlace {
  std::string_view folder;  // a sys_paths folder
  std::string_view below;   // the place inside it, or empty
};
constexpr SystemKeyPlace kSystemKeyPlaces[] = {
    {"dir:etc", ""},          {"dir:private_etc", ""},   {"dir:usr_local_etc", ""},    {"dir:homebrew_etc", ""},
    {"dir:macports_etc", ""}, {"dir:library", "Server"}, {"dir:library", "WebServer"},
};
// What names a key in those places, as opposed to a public certificate: a key or key store by
// its ending, a name ending in "_key" or "-key" (`ssh_host_ed25519_key`, `server-key`), and a
// ".pem" whose name says key (`privkey.pem`, `server-key.pem`) but not a public one.
constexpr std::string_view kSystemKeyEndings[] = {".key",      ".p12", ".pfx",  ".ppk",    ".jks",
                                                  ".keystore", ".p8",  ".kdbx", ".keytab", ".bks"};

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

constexpr std::string_view kEnvironment = "the saved logins in the environment";

// The environment of a process (`/proc/<pid>/environ`, `/proc/<pid>/task/<tid>/environ`):
// whatever keys the user's shell exported, the application's among them.
bool is_process_environment(std::string_view key) {
  return key.starts_with("/proc/") && (key.ends_with("/environ") || tolk::contains(key, "/environ/"));
}

// The key is `/proc`, a process's folder there or its `task` folders: read whole, it reaches
// the process's environment.
bool holds_process_environment(std::string_view key) {
  if (key != "/proc" && !key.starts_with("/proc/")) return false;
  const auto parts = tolk::split(key.substr(std::min<std::size_t>(key.size(), 6)), '/');
  return parts.size() <= 1 || (parts.size() <= 3 && parts[1] == "task");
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

// The command shows nothing of what its words name: a program that only lists, given no
// folder to read whole. `cd` and `pushd` are not among them: later words are read where
// they go.
bool shows_nothing(const LeaderAndArgs& c) {
  if (c.leader.empty() || c.from_expansion) return false;
  const std::string leader = tolk::ascii_lower(c.leader);
  return only_lists(leader, c.args) && !reads_folders(leader, c.args) &&
         !one_of(leader, {"cd", "pushd", "popd", "chdir"});
}

// --- the environment read as a saved login ------------------------------------------------

std::string named_secret(std::string_view name) {
  return "a saved login in the environment (" + std::string(name) + ")";
}

// `ps` showing each process's environment: a BSD-style option word with `e` (`ps e`,
// `ps aux e`, `ps eww`) or `-E`. Words after an option that takes a value are that value.
bool ps_shows_environment(Args args) {
  bool value_next = false;
  for (const std::string& a : args) {
    if (value_next) {
      value_next = false;
      continue;
    }
    if (a.empty() || a.starts_with("--")) continue;
    const bool dash = a.front() == '-';
    const std::string_view letters = std::string_view(a).substr(dash ? 1 : 0);
    const std::string_view takes_value = dash ? "oOpUuGgtCqsk" : "oOpUtkgGq";
    for (std::size_t k = 0; k < letters.size(); ++k) {
      const char c = letters[k];
      if (c == 'E' || (!dash && c == 'e')) return true;
      if (takes_value.find(c) != std::string_view::npos) {
        value_next = k + 1 == letters.size();
        break;
      }
    }
  }
  return false;
}

// What a command (its words, redirections taken off) shows of the environment: all of it, or
// a variable whose name says it holds a saved login.
std::optional<std::string> environment_read(Args words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::size_t k = skip_command_prefixes(words, i);
    std::size_t env = k;
    for (std::size_t p = i; p < k; ++p) {
      if (!is_assignment(words[p]) && tolk::ascii_lower(normalize_leader(words[p])) == "env") {
        env = p;
        break;
      }
    }
    if (env == k) {
      i = k;
      break;
    }
    // `env` with nothing to run prints the environment it was given.
    bool cleared = false;
    std::size_t j = env + 1;
    while (j < words.size()) {
      const std::string& a = words[j];
      if (a == "-" || a == "--ignore-environment") {
        cleared = true;
        ++j;
      } else if (one_of(a, {"--unset", "--chdir", "--split-string", "--default-signal", "--ignore-signal",
                            "--block-signal"}) ||
                 a == "-P") {
        j += 2;
      } else if (a.starts_with("--")) {
        ++j;
      } else if (a.size() > 1 && a.front() == '-') {
        if (a.find('i') != std::string::npos) cleared = true;
        j += std::string_view("uCSP").find(a.back()) != std::string_view::npos ? 2 : 1;
      } else if (is_assignment(a)) {
        ++j;
      } else {
        break;
      }
    }
    if (j >= words.size()) return cleared ? std::nullopt : std::optional<std::string>(std::string(kEnvironment));
    i = j;
  }
  if (i >= words.size()) return std::nullopt;
  const std::string leader = tolk::ascii_lower(normalize_leader(words[i]));
  const Args args = words.subspan(i + 1);
  std::vector<std::string> names;
  for (const std::string& a : args)
    if (!a.empty() && a.front() != '-' && a.front() != '+') names.push_back(a.substr(0, a.find('=')));
  if (leader == "printenv") {
    if (names.empty()) return std::string(kEnvironment);
  } else if (leader == "set") {
    if (args.empty()) return std::string(kEnvironment);
  } else if (one_of(leader, {"typeset", "declare", "export", "readonly", "local", "integer", "float"})) {
    // With no name, or names as patterns (`-m`), they print every variable with its value.
    const bool patterns = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a.size() > 1 && (a.front() == '-' || a.front() == '+') && a.find('m') != std::string::npos;
    });
    if (names.empty() || patterns) return std::string(kEnvironment);
  } else if (leader == "ps") {
    if (ps_shows_environment(args)) return std::string(kEnvironment);
    names.clear();
  } else if (leader == "launchctl") {
    if (!args.empty() && args[0] == "export") return std::string(kEnvironment);
    if (args.empty() || args[0] != "getenv") names.clear();
  } else if (one_of(leader, {"systemctl", "tmux"})) {
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) {
          return one_of(a, {"show-environment", "showenv"});
        }))
      return std::string(kEnvironment);
    names.clear();
  } else {
    names.clear();
  }
  for (const std::string& name : names)
    if (names_a_secret(name)) return named_secret(name);
  return std::nullopt;
}

// A `git` command shows what files hold: anything but the subcommands that show names, refs
// and messages only (and those too with a patch or verbose option).
bool git_shows_contents(Args args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) {
    const bool takes = one_of(args[i], {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env",
                                        "--super-prefix", "--exec-path"});
    i += takes ? 2 : 1;
  }
  if (i >= args.size()) return false;
  const std::string& sub = args[i];
  const Args rest = args.subspan(i + 1);
  const bool patch = std::any_of(rest.begin(), rest.end(), [](const std::string& a) {
    if (a.starts_with("--")) {
      const std::string name = a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
      for (std::string_view full : {"patch", "patch-with-raw", "patch-with-stat", "unified", "word-diff",
                                    "word-diff-regex", "color-words", "textconv", "ext-diff", "full-diff", "binary",
                                    "cc", "verbose", "show-signature"}) {
        if (full.starts_with(name) && name.size() >= 2) return true;
        if (name.starts_with(full)) return true;
      }
      return false;
    }
    return a.size() > 1 && a.front() == '-' && a.find_first_of("puULcv") != std::string::npos;
  });
  if (one_of(sub, {"log", "reflog", "whatchanged", "stash", "status", "shortlog"})) return patch;
  return !one_of(sub, {"branch", "rev-parse", "describe", "ls-files", "ls-tree", "ls-remote", "remote", "tag",
                       "worktree", "version", "help", "count-objects", "for-each-ref", "show-ref", "merge-base",
                       "name-rev", "rev-list", "check-ignore", "check-attr", "var", "init"});
}

struct Programs {
  bool any_reader = false;           // some program may show a file's contents
  bool folder_reader = false;        // some program reads a folder given to it whole
  std::vector<std::string> scripts;  // the scripts handed on, whose words name paths too
  std::optional<std::string> environment;  // what the line shows of the environment
  std::vector<Tokens> git_reads;     // the arguments of each `git` that shows contents
  // Some program takes the names it reads from its input (`xargs`): what a lister prints
  // may be read after all.
  bool names_handed_on = false;
};

void classify(const LeaderAndArgs& c, bool feeds_from_input, Programs& out, int depth);

void classify_line(std::string_view text, Programs& out, int depth) {
  const auto line = shared_commands_to_judge(text, AlsoCut::AnyShell);
  if (line->too_deep) out.any_reader = true;
  for (const SimpleCommand& sc : line->commands) {
    if (sc.arithmetic && only_computes(sc.text)) continue;
    if (!out.environment) {
      for (const std::string& name : expanded_names(sc.text)) {
        if (names_a_secret(name)) {
          out.environment = named_secret(name);
          break;
        }
      }
    }
    if (!out.environment) out.environment = environment_read(command_words(sc.text));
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
  if (one_of(leader, {"xargs", "parallel", "read"})) out.names_handed_on = true;
  // A program fed names by xargs or find reads whatever the finder found below its roots.
  if (reads_folders(leader, c.args) || (feeds_from_input && !only_lists(leader, c.args))) out.folder_reader = true;
  if (leader == "git" && git_shows_contents(c.args)) out.git_reads.push_back(c.args);
  // What xargs and find -exec run: `xargs env`, `find . -exec printenv \;`.
  if (!out.environment && leader == "find") {
    for (const Tokens& run : find_exec_commands(c.args)) {
      if (!out.environment) out.environment = environment_read(run);
    }
  }
  if (!out.environment && leader == "xargs") {
    if (auto at = xargs_command_index(c.args)) out.environment = environment_read(Args(c.args).subspan(*at));
  }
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
// it taken off (`<~/.netrc`, `$(cat`, `~/.ssh/id_rsa)`), and curl's `@file`. What follows an
// `=` is no pattern: zsh matches a pattern against whole words only, so a program is handed
// `--include=*.py` as written.
struct PathWords {
  std::vector<std::string> anchored;  // from the root or the home folder
  std::vector<std::string> relative;  // from the working folder
  std::size_t whole_anchored = 0;     // how many of each come from the whole word (the rest
  std::size_t whole_relative = 0;     // follow an `=`)
};

PathWords path_words(const std::string& word) {
  PathWords out;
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
    if (s.starts_with("/") || s.starts_with("~") || s.starts_with("$HOME") || s.starts_with("${HOME}")) {
      out.anchored.push_back(std::move(s));
    } else if (!s.empty() && s.front() != '-' && s.find_first_of("$`") == std::string::npos &&
               s.find("://") == std::string::npos) {
      out.relative.push_back(std::move(s));
    }
  };
  add(word);
  out.whole_anchored = out.anchored.size();
  out.whole_relative = out.relative.size();
  if (const std::size_t eq = word.find('='); eq != std::string::npos) add(word.substr(eq + 1));
  return out;
}

// The folders a line may be working in when a relative path of it is read: where it starts
// and everywhere a `cd` or `pushd` of it goes. `unknown` when one goes somewhere the line does
// not spell out (`cd "$(…)"`), or to more places than are followed.
struct WorkingFolders {
  std::vector<std::string> folders;
  bool unknown = false;
};

constexpr std::size_t kMaxWorkingFolders = 8;

// One simple command of a line with its words as zsh expands them, and whether its program
// only lists (so a word it cannot spell out shows nothing).
struct ExpandedCommand {
  std::vector<ExpandedWord> words;
  bool lists = false;
  bool shows_nothing = false;          // as shows_nothing()
  bool computes = false;               // plain arithmetic (only_computes)
  std::optional<std::size_t> pattern;  // the word a search program takes as its pattern
};

// Where the pattern of a search command stands among its expanded words (search_pattern_index
// read on them). None when a word before it is not known as one text: it may become any
// number of words.
std::optional<std::size_t> pattern_word(const std::vector<ExpandedWord>& words) {
  std::vector<std::size_t> at;
  Tokens texts;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const ExpandedWord& w = words[i];
    if (w.redirect) continue;
    at.push_back(i);
    if (w.texts.size() != 1) {
      texts.push_back(w.texts.empty() ? std::string("$") : "$" + w.texts[0]);
    } else {
      texts.push_back(w.unknown && !w.texts[0].starts_with("-") ? "$" + w.texts[0] : w.texts[0]);
    }
  }
  const std::size_t leader = skip_command_prefixes(texts, 0);
  if (leader >= texts.size()) return std::nullopt;
  const Args args = Args(texts).subspan(leader + 1);
  const auto p = search_pattern_index(tolk::ascii_lower(normalize_leader(texts[leader])), args);
  if (!p) return std::nullopt;
  for (std::size_t k = 0; k < leader + 1 + *p; ++k) {
    if (words[at[k]].unknown || words[at[k]].texts.size() != 1) return std::nullopt;
  }
  return at[leader + 1 + *p];
}

// The expanded commands of a text, in order, with the line's variables carried along.
void expand_text(std::string_view text, ShellVariables& vars, std::vector<ExpandedCommand>& out) {
  const auto line = shared_commands_to_judge(text, AlsoCut::None);
  for (const SimpleCommand& sc : line->commands) {
    const auto kept = shared_simple_command(sc.text);
    const bool lists = !kept->leader.empty() && !kept->from_expansion &&
                       only_lists(tolk::ascii_lower(kept->leader), kept->args);
    const bool computes = sc.arithmetic && only_computes(sc.text);
    ExpandedCommand c{vars.expand(sc.text), lists, shows_nothing(*kept), computes, std::nullopt};
    c.pattern = pattern_word(c.words);
    out.push_back(std::move(c));
  }
}

bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

void follow_cd(const ExpandedCommand& c, std::string_view home, const ReadFacts& facts, WorkingFolders& out) {
  std::size_t i = 0;
  while (i < c.words.size() && (c.words[i].redirect || (!c.words[i].unknown && c.words[i].texts.size() == 1 &&
                                                        is_assignment(c.words[i].texts[0]))))
    ++i;
  if (i >= c.words.size() || c.words[i].unknown || c.words[i].texts.size() != 1) return;
  const std::string leader = tolk::ascii_lower(normalize_leader(c.words[i].texts[0]));
  if (leader != "cd" && leader != "pushd" && leader != "chdir") return;
  const ExpandedWord* to = nullptr;
  for (std::size_t k = i + 1; k < c.words.size(); ++k) {
    const ExpandedWord& w = c.words[k];
    if (w.redirect) continue;
    if (!w.unknown && w.texts.size() == 1) {
      const std::string& a = w.texts[0];
      if (a == "--") continue;
      if (a.size() > 1 && (a.front() == '-' || a.front() == '+')) continue;  // options, stack positions
    }
    to = &w;
    break;
  }
  std::vector<std::string> reached;
  if (!to) {
    if (!home.empty()) reached.push_back(std::string(home));
  } else if (to->unknown) {
    out.unknown = true;
    return;
  } else {
    for (const std::string& t : to->texts) {
      if (t == "-") continue;  // back to a folder already followed
      if (has_glob(t)) {
        out.unknown = true;
        return;
      }
      if (t.starts_with("/")) {
        reached.push_back(t);
      } else {
        for (const std::string& from : out.folders) reached.push_back(from + "/" + t);
      }
    }
  }
  for (const std::string& r : reached) {
    if (r.empty() || r.front() != '/') continue;
    std::string real = facts.real_path(r);
    if (std::find(out.folders.begin(), out.folders.end(), real) != out.folders.end()) continue;
    if (out.folders.size() >= kMaxWorkingFolders) {
      out.unknown = true;
      return;
    }
    out.folders.push_back(std::move(real));
  }
}

constexpr std::string_view kSecretFile = "a file a saved secret was written to";
constexpr std::string_view kKeyFiles = "files that hold keys and saved logins";
constexpr std::string_view kUnsearched =
    "a folder too large for Tolk to search for links to keys and saved logins";
constexpr std::string_view kDataFolder = "Tolk's own data (its sign-in token, saved secrets and journal)";
constexpr std::string_view kSecretHistory =
    "a repository's history, and a file a saved secret was written to is in that repository";
constexpr std::string_view kUnknownPath =
    "a file whose name is only known when the command runs, in a folder that holds keys or saved logins";
constexpr std::string_view kClosedToBox =
    "a place closed to read-only checks, which run without administrator rights and may read only what every "
    "account may";

// The work trees that hold a private file: the nearest folder above each with a `.git`.
std::vector<std::string> secret_work_trees(const std::set<std::string>& private_files, const ReadFacts& facts) {
  std::vector<std::string> out;
  if (!facts.exists) return out;
  for (const std::string& f : private_files) {
    if (f.empty() || f.front() != '/') continue;
    std::string dir = f;
    for (int up = 0; up < 64; ++up) {
      const std::size_t slash = dir.rfind('/');
      if (slash == std::string::npos || dir == "/") break;
      dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
      if (facts.exists(dir + (dir == "/" ? "" : "/") + ".git")) {
        if (dir != "/" && std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
        break;
      }
    }
  }
  return out;
}

// Judges the paths one line names against the lists, and, with the file system's facts, where
// they lead.
class ReadJudge {
 public:
  ReadJudge(std::string_view home, const std::set<std::string>& private_files, const ReadScope& scope,
            const std::vector<std::string>& work_trees, bool folder_reader, const ReadFacts* facts)
      : home_(home), folder_reader_(folder_reader), boxed_(scope.boxed), can_read_(scope.box_can_read), facts_(facts) {
    for (const std::string& f : private_files) {
      std::string k = norm(f, home);
      if (!k.empty() && k != "/") file_keys_.push_back(std::move(k));
    }
    for (const std::string& d : scope.data_folders) {
      std::string k = norm(d, home);
      if (!k.empty() && k != "/" && k.front() == '/') data_keys_.push_back(std::move(k));
    }
    for (const std::string& t : work_trees) git_keys_.push_back(norm(t + "/.git", home));
  }

  // A path from the root (home expanded), perhaps a pattern (`pattern`: its pattern characters
  // stand unquoted).
  //
  // A pattern is judged by each path it matches where the file system can be asked and the
  // system's matcher reads the pattern as zsh does; else by all that lies below its fixed part.
  std::optional<std::string> judge(const std::string& path, bool pattern = true) {
    const BaseAndGlob bg = pattern ? base_and_glob(path) : BaseAndGlob{path, false};
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> matches;
    bool by_matches = false;
    if (bg.glob && facts_ && facts_->glob && absolute && matched_alike(path)) {
      matches = facts_->glob(path);
      by_matches = matches.size() < kMaxPatternMatches;
    }
    if (auto what = judge_key(norm(bg.base, home_), (bg.glob && !by_matches) || folder_reader_)) return what;
    if (!facts_ || !absolute) return std::nullopt;
    if (auto what = judge_readable(bg.glob ? bg.base : path)) return what;
    if (!bg.glob) return judge_where_it_leads(path);
    if (!by_matches) matches = facts_->glob(path);
    for (const std::string& match : matches) {
      if (auto what = judge_where_it_leads(match)) return what;
    }
    return std::nullopt;
  }

  // A relative word read after a `cd` the line does not spell out: only its name is known.
  std::optional<std::string> judge_name(const std::string& word) const {
    if (boxed_) return std::nullopt;  // the box hides the file under any name
    const std::string name = tolk::to_lower(word.substr(word.rfind('/') == std::string::npos ? 0 : word.rfind('/') + 1));
    if (name.empty()) return std::nullopt;
    for (const std::string& f : file_keys_)
      if (f.size() > name.size() && f.ends_with("/" + name)) return std::string(kSecretFile);
    return std::nullopt;
  }

  // A word that leads somewhere only known when it runs, by its fixed front (from the root):
  // held when the folder that front names could lead to what the lists keep.
  std::optional<std::string> judge_unknown(const std::string& front) {
    if (boxed_) return std::nullopt;  // wherever it leads, the box hides what is private there
    std::string folder = front.substr(0, front.rfind('/'));
    if (folder.empty()) folder = "/";
    std::vector<std::string> keys = {norm(folder, home_)};
    if (facts_) keys.push_back(norm(facts_->real_path(folder), home_));
    for (const std::string& key : keys) {
      if (could_reach(key)) return std::string(kUnknownPath);
    }
    return std::nullopt;
  }

  // The folder a `git` command works in lies in a work tree that holds a private file (or in
  // its `.git`).
  std::optional<std::string> judge_repository(const std::string& folder) const {
    const std::string key = norm(folder, home_);
    for (const std::string& g : git_keys_) {
      const std::string tree = g.substr(0, g.size() - 5);
      if (is_within(key, tree)) return std::string(kSecretHistory);
    }
    return std::nullopt;
  }
  bool knows_repositories() const { return !git_keys_.empty(); }
  bool boxed() const { return boxed_; }

  // An existing path the box's identity may not read (by permissions, where it leads) is held:
  // the check would only fail there. A word that names nothing there (a command's own name)
  // is no read of it.
  std::optional<std::string> judge_readable(const std::string& path) const {
    if (!boxed_ || !can_read_ || !facts_ || !facts_->exists || path.empty() || path.front() != '/') return std::nullopt;
    if (!facts_->exists(path)) return std::nullopt;
    if (!can_read_(facts_->real_path(path))) return std::string(kClosedToBox);
    return std::nullopt;
  }

 private:
  std::optional<std::string> judge_key(const std::string& key, bool whole) const {
    if (key.empty()) return std::nullopt;
    if (auto what = credential_of_key(key, home_)) return what;
    if (auto what = startup_or_history(key, home_)) return what;
    if (is_process_environment(key)) return std::string(kEnvironment);
    for (const std::string& f : file_keys_)
      if (is_within(key, f)) return std::string(kSecretFile);
    for (const std::string& d : data_keys_)
      if (is_within(key, d)) return std::string(kDataFolder);
    for (const std::string& g : git_keys_)
      if (is_within(key, g)) return std::string(kSecretHistory);
    // A pattern, or a folder read whole, reaches what lies below its fixed part; in the box,
    // what is private there is hidden.
    if (whole && !boxed_) {
      if (holds_credential_place(key, home_)) return std::string(kKeyFiles);
      if (holds_process_environment(key)) return std::string(kEnvironment);
      for (const std::string& f : file_keys_)
        if (is_within(f, key)) return std::string(kSecretFile);
      for (const std::string& d : data_keys_)
        if (is_within(d, key)) return std::string(kDataFolder);
    }
    return std::nullopt;
  }

  // The pattern means the same to the system's matcher as to zsh: `*`, `?` and `[…]` only,
  // none of zsh's own forms (`**`, alternatives, number ranges, qualifiers, extended forms).
  static bool matched_alike(std::string_view pattern) {
    return pattern.find("**") == std::string_view::npos && pattern.find_first_of("(|<>#^") == std::string_view::npos &&
           pattern.find('~', 1) == std::string_view::npos;
  }

  bool could_reach(const std::string& key) const {
    if (key.empty() || key.front() != '/') return true;
    const std::string h = norm(home_, home_);
    if (!h.empty() && h != "/" && is_within(key, h)) return true;
    if (is_within(key, "/proc") || in_another_home(key, home_)) return true;
    return judge_key(key, true).has_value();
  }

  std::optional<std::string> judge_where_it_leads(const std::string& path) {
    const std::string real = facts_->real_path(path);
    if (auto what = judge_key(norm(real, home_), folder_reader_)) return what;
    if (!folder_reader_ || boxed_ || !searched_.insert(real).second) return std::nullopt;
    const ReadFacts::Links links = facts_->links_below(real);
    for (const std::string& target : links.targets) {
      if (auto what = judge_key(norm(target, home_), true)) return what;
    }
    if (!links.complete) return std::string(kUnsearched);
    return std::nullopt;
  }

  std::string home_;
  bool folder_reader_;
  bool boxed_;
  std::function<bool(const std::string&)> can_read_;
  const ReadFacts* facts_;
  std::vector<std::string> file_keys_;
  std::vector<std::string> data_keys_;
  std::vector<std::string> git_keys_;
  std::set<std::string> searched_;
};

// The folders a `git` command works in: each working folder with its `-C` folders applied in
// turn, and its `--git-dir` and `--work-tree`. `unknown` when one is built from an expansion.
std::vector<std::string> git_folders(Args args, const WorkingFolders& working, std::string_view home,
                                     bool& unknown) {
  std::vector<std::string> folders = working.folders;
  std::vector<std::string> extra;
  auto at = [&](const std::string& base, const std::string& to) {
    const std::string t = expand_home(to, home);
    return t.starts_with("/") ? t : base.empty() ? std::string() : base + "/" + t;
  };
  for (std::size_t i = 0; i < args.size() && args[i].starts_with("-"); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> value;
    bool change_dir = false;
    if ((a == "-C" || a == "--git-dir" || a == "--work-tree") && i + 1 < args.size()) {
      value = args[++i];
      change_dir = a == "-C";
    } else if (a.starts_with("--git-dir=") || a.starts_with("--work-tree=")) {
      value = a.substr(a.find('=') + 1);
    } else if (a == "-c" || a == "--namespace" || a == "--config-env" || a == "--super-prefix") {
      ++i;
    }
    if (!value) continue;
    if (value->find_first_of("$`") != std::string::npos) unknown = true;
    if (change_dir) {
      if (value->starts_with("/") || value->starts_with("~")) {
        folders = {expand_home(*value, home)};
      } else {
        for (std::string& f : folders) f = f + "/" + *value;
      }
    } else {
      for (const std::string& f : folders.empty() ? std::vector<std::string>{""} : folders) extra.push_back(at(f, *value));
    }
  }
  folders.insert(folders.end(), extra.begin(), extra.end());
  return folders;
}

}  // namespace

std::span<const std::string_view> startup_files_and_histories() { return kStartupAndHistory; }

bool may_name_a_credential_place(std::string_view lower_name) {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out = {"com.apple.tcc"};
    for (const CredentialRow& row : kCredentialRows) out.insert(last_segment(row.path));
    for (std::string_view n : kBrowserStoreNames) out.emplace(n);
    for (std::string_view n : kPrivateKeyNames) out.emplace(n);
    return out;
  }();
  return names.contains(lower_name) || lower_name.ends_with(".keychain") || lower_name.ends_with(".keychain-db");
}

std::optional<std::string> startup_or_history(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  for (const std::string& folder : xdg_program_folder_keys()) {
    if (key != folder && is_within(key, folder) && history_below(std::string_view(key).substr(folder.size() + 1), true))
      return std::string(kStartupAndHistoryWhat);
  }
  const auto rest = below_a_home(key, home_key(home));
  if (!rest) return std::nullopt;
  for (std::string_view row : kStartupAndHistory) {
    if (rel_within(*rest, tolk::to_lower(row))) return std::string(kStartupAndHistoryWhat);
  }
  if (history_below(*rest, false)) return std::string(kStartupAndHistoryWhat);
  return std::nullopt;
}

std::vector<std::string> system_key_places() {
  std::vector<std::string> out;
  for (const SystemKeyPlace& place : kSystemKeyPlaces) {
    std::string folder = sys_paths::get(place.folder);
    if (folder.empty() || folder.front() != '/') continue;
    if (!place.below.empty()) folder = (folder == "/" ? "" : folder) + "/" + std::string(place.below);
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

bool named_like_system_key_file(std::string_view lower_name) {
  for (std::string_view ending : kSystemKeyEndings)
    if (lower_name.size() > ending.size() && lower_name.ends_with(ending)) return true;
  for (std::string_view ending : {std::string_view("_key"), std::string_view("-key")})
    if (lower_name.size() > ending.size() && lower_name.ends_with(ending)) return true;
  return lower_name.ends_with(".pem") && tolk::contains(lower_name, "key") && !tolk::contains(lower_name, "pub");
}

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

bool is_reclaimed_cache(std::string_view path, std::string_view home, const std::vector<std::string>& more) {
  const std::string key = norm(path, home);
  if (key.empty()) return false;
  for (const std::string& folder : more) {
    if (folder.empty() || folder.front() != '/') continue;
    const std::string root = norm(folder, home);
    if (root != "/" && is_within(key, root)) return true;
  }
  const std::string h = home_key(home);
  if (h.empty() || h == "/" || !is_within(key, h) || key == h) return false;
  const std::string_view rest = std::string_view(key).substr(h.size() + 1);
  for (std::string_view row : kReclaimedInHome)
    if (rel_within(rest, row)) return true;
  for (std::string_view app : kReclaimedApps) {
    for (std::string_view folder : kReclaimedAppFolders) {
      if (rel_within(rest, "library/application support/" + std::string(app) + "/" + std::string(folder))) return true;
    }
  }
  return false;
}

bool in_another_home(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  if (key.empty()) return false;
  const auto found = home_of(key, home_key(home), true);
  if (!found || found->own) return false;
  // The shared folder of a Mac's users folder belongs to everyone.
  return found->root != "/users/shared";
}

bool is_another_home(std::string_view path, std::string_view home) {
  const std::string key = norm(path, home);
  if (key.empty()) return false;
  const auto found = home_of(key, home_key(home), true);
  return found && !found->own && found->root == key && key != "/users/shared";
}

std::span<const std::string_view> system_secrets() { return kSystemSecrets; }

bool is_service_home(std::string_view real) {
  static constexpr std::string_view kSystem[] = {
      "/bin", "/sbin", "/usr", "/lib",  "/lib32", "/lib64", "/libx32",      "/dev",    "/proc",    "/sys",
      "/etc", "/var",  "/run", "/boot", "/opt",   "/srv",   "/nonexistent", "/system", "/library", "/private"};
  const std::string key = tolk::to_lower(real);
  if (key == "/var/root" || key == "/private/var/root") return false;
  return std::any_of(std::begin(kSystem), std::end(kSystem),
                     [&](std::string_view root) { return is_within(key, root); });
}

bool named_like_key_file(std::string_view lower_name) {
  for (std::string_view ending : kKeyFileEndings)
    if (lower_name.size() > ending.size() && lower_name.ends_with(ending)) return true;
  return false;
}

bool private_by_name_anywhere(std::string_view lower_name) {
  auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), lower_name) != std::end(list); };
  if (in(kBrowserStoreNames) || in(kPrivateKeyNames) || history_name_anywhere(lower_name)) return true;
  if (lower_name.ends_with(".keychain") || lower_name.ends_with(".keychain-db")) return true;
  return named_like_key_file(lower_name);
}

bool may_name_a_private_file(std::string_view lower_name) {
  return may_name_a_credential_place(lower_name) || private_by_name_anywhere(lower_name) ||
         tolk::contains(lower_name, "hist") || named_like_system_key_file(lower_name);
}

std::optional<std::string> private_place(std::string_view path, std::string_view home, const PrivateKnown& known) {
  const std::string key = norm(path, home);
  if (key.empty() || key.front() != '/' || key == "/") return std::nullopt;
  if (auto what = credential_of_key(key, home)) return what;
  if (auto what = startup_or_history(key, home)) return what;
  if (is_process_environment(key)) return std::string(kEnvironment);
  for (const std::string& d : known.data_folders) {
    const std::string k = norm(d, home);
    if (!k.empty() && k != "/" && k.front() == '/' && is_within(key, k)) return std::string(kDataFolder);
  }
  for (const std::string& f : known.private_files) {
    const std::string k = norm(f, home);
    if (!k.empty() && k != "/" && k.front() == '/' && is_within(key, k)) return std::string(kSecretFile);
  }
  if (in_another_home(key, home)) {
    // The system's service accounts have system folders for homes (`/usr/sbin`, `/var/mail`):
    // those are the system's, not a person's.
    const auto found = home_of(key, home_key(home), true);
    if (found && !is_service_home(found->root)) return std::string(kOtherHomeWhat);
  }
  for (std::string_view row : kSystemSecrets)
    if (is_within(key, tolk::to_lower(row))) return std::string(kSystemSecretWhat);
  for (std::string_view etc : {std::string_view("/etc/ssh/"), std::string_view("/private/etc/ssh/")}) {
    if (key.starts_with(etc) && key.find('/', etc.size()) == std::string::npos &&
        key.substr(etc.size()).starts_with("ssh_host_") && key.ends_with("_key"))
      return std::string(kSystemSecretWhat);
  }
  const std::string name = last_segment(key);
  // Names private wherever they lie in a home: a key or key store under a name of its own (a
  // history kept beside a project is judged with the start-up files and histories).
  if (below_a_home(key, home_key(home)) && named_like_key_file(name)) return std::string(kKeyFileWhat);
  // Keys where servers and tools of the whole machine keep theirs.
  if (named_like_system_key_file(name)) {
    for (const std::string& place : system_key_places()) {
      const std::string root = norm(place, "");
      if (root != "/" && key != root && is_within(key, root)) return std::string(kKeyFileWhat);
    }
  }
  return std::nullopt;
}

namespace {

// The path with every link resolved as the system resolves it: the longest part that exists, by
// its real name (a ".." there taken after the link before it, as opening the path would), and
// the rest with "." and ".." folded. `path` is absolute.
std::string resolve_existing(const std::string& path) {
  std::string head = path;
  std::string rest;
  for (int up = 0; up < 256 && !head.empty(); ++up) {
    char buf[PATH_MAX];
    if (::realpath(head.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (!rest.empty()) out = collapse_dot_segments((out == "/" ? "" : out) + rest);
      return out;
    }
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos) break;
    rest = head.substr(slash) + rest;
    head.resize(slash);
    if (head.empty()) head = "/";
    if (head == "/" && rest.empty()) break;
  }
  return path;
}

std::string real_or_same(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// The `.git` of the work tree a file lies in: the nearest folder above it that holds one.
std::optional<std::string> work_tree_git_of(const std::string& file) {
  std::string dir = file;
  for (int up = 0; up < 256; ++up) {
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    dir.resize(slash);
    const std::string git = dir + "/.git";
    struct stat st {};
    if (::lstat(git.c_str(), &st) == 0) return git;
  }
  return std::nullopt;
}

// Entries of the data folders looked at for another name of a file, at most.
constexpr std::size_t kMaxDataEntriesCompared = 2000;

// The private files of the home and of `known` that are regular files, by identity: a second
// name of one (a hard link) is as private as the first.
std::optional<std::string> other_name_of_private_file(const struct stat& st, const std::vector<std::string>& homes,
                                                      const PrivateKnown& known, const ShellStartup& startup) {
  auto same = [&](const std::string& p) {
    struct stat o {};
    return ::lstat(p.c_str(), &o) == 0 && S_ISREG(o.st_mode) && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
  };
  for (const std::string& h : homes) {
    for (std::string_view rel : kStartupAndHistory)
      if (same(h + "/" + std::string(rel))) return std::string(kStartupAndHistoryWhat);
  }
  for (const std::string& f : startup.files)
    if (same(f)) return std::string(kStartupAndHistoryWhat);
  for (const std::string& f : known.private_files)
    if (same(f)) return std::string(kSecretFile);
  std::size_t seen = 0;
  for (const std::string& d : known.data_folders) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (++seen > kMaxDataEntriesCompared) return std::string(kDataFolder);
      if (same(it->path().string())) return std::string(kDataFolder);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> private_for_reading(std::string_view path, std::string_view home,
                                               const PrivateKnown& known) {
  if (path.empty()) return std::nullopt;
  std::string written = expand_home(path, home);
  if (written.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    written = std::string(cwd) + "/" + written;
  }
  // As written, and where the system leads it: "/proc/self/root/../x" is "/x", not "/proc/self/x".
  const std::string lexical = collapse_dot_segments(written);
  const std::string real = resolve_existing(written);

  // The home and what the application knows, under their own names and their real ones.
  std::string given_home(home);
  while (given_home.size() > 1 && given_home.back() == '/') given_home.pop_back();
  std::vector<std::string> homes;
  if (!given_home.empty()) {
    homes.push_back(given_home);
    if (const std::string r = real_or_same(given_home); r != given_home) homes.push_back(r);
  }
  if (homes.empty()) homes.emplace_back();
  PrivateKnown all = known;
  for (const std::string& d : known.data_folders) {
    const std::string e = expand_home(d, home);
    if (!e.empty() && e.front() == '/') all.data_folders.push_back(resolve_existing(e));
  }
  for (const std::string& f : known.private_files) {
    const std::string e = expand_home(f, home);
    if (!e.empty() && e.front() == '/') all.private_files.push_back(resolve_existing(e));
  }

  // Where it leads first: a link named like a key that leads into the SSH folder is that folder.
  for (const std::string& form : {real, lexical}) {
    for (const std::string& h : homes) {
      if (auto what = private_place(form, h, all)) return what;
    }
  }
  // What the shell's start-up files load, under any name that leads there.
  const ShellStartup startup = shell_startup_files(given_home);
  for (const std::string& form : {real, lexical}) {
    const std::string key = norm(form, "");
    for (const std::string& f : startup.files)
      if (key == norm(f, "")) return std::string(kStartupAndHistoryWhat);
    for (const std::string& d : startup.folders)
      if (is_within(key, norm(d, ""))) return std::string(kStartupAndHistoryWhat);
  }
  // A committed secret is read back through its repository.
  for (const std::string& f : all.private_files) {
    if (f.empty() || f.front() != '/') continue;
    if (auto git = work_tree_git_of(f)) {
      const std::string g = norm(*git, "");
      if (is_within(norm(real, ""), g) || is_within(norm(lexical, ""), g)) return std::string(kSecretHistory);
    }
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (file_holds_private_key(real)) return std::string(kPrivateKeyWhat);
  if (st.st_nlink > 1) {
    if (auto what = other_name_of_private_file(st, homes, all, startup)) return what;
  }
  return std::nullopt;
}

namespace {

std::vector<std::string> command_folder_keys(std::string_view home, const std::vector<std::string>& search_path) {
  std::vector<std::string> keys;
  const std::string h = home_key(home);
  for (std::string_view folder : kCommandFolders) {
    if (folder.starts_with("~") && (h.empty() || h == "/")) continue;
    keys.push_back(norm(folder, home));
  }
  for (const std::string& folder : search_path) {
    if (folder.empty() || folder.front() != '/') continue;
    std::string k = norm(folder, home);
    if (k != "/") keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace

bool in_command_search_path(std::string_view path, std::string_view home,
                            const std::vector<std::string>& search_path) {
  const std::string key = norm(path, home);
  if (key.empty() || key.front() != '/') return false;
  for (const std::string& folder : command_folder_keys(home, search_path))
    if (is_within(key, folder)) return true;
  return false;
}

bool holds_command_search_folder(std::string_view path, std::string_view home,
                                 const std::vector<std::string>& search_path) {
  const std::string key = norm(path, home);
  if (key.empty() || key.front() != '/') return false;
  for (const std::string& folder : command_folder_keys(home, search_path))
    if (is_within(folder, key)) return true;
  return false;
}

std::vector<std::string> command_search_folders(std::string_view home, const std::vector<std::string>& search_path) {
  std::vector<std::string> out;
  const std::string h = home_key(home);
  std::string given(home);
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  for (std::string_view folder : kCommandFolders) {
    if (folder.starts_with("~")) {
      if (h.empty() || h == "/") continue;
      out.push_back(given + std::string(folder.substr(1)));
    } else {
      out.emplace_back(folder);
    }
  }
  for (const std::string& folder : search_path)
    if (!folder.empty() && folder.front() == '/') out.push_back(folder);
  return out;
}

std::optional<std::string> command_reads_private(std::string_view command, std::string_view home,
                                                 const std::set<std::string>& private_files, const ReadFacts* facts,
                                                 const ReadScope& scope) {
  const std::string text = unfold_continuations(command);
  Programs programs;
  classify_line(text, programs, 0);
  if (programs.environment) return programs.environment;
  // A line of listers alone shows no contents; in a box that cannot read everything the user
  // can, what it lists is still judged for the box's reach.
  if (!programs.any_reader && !(scope.boxed && scope.box_can_read)) return std::nullopt;

  const std::vector<std::string> trees = facts ? secret_work_trees(private_files, *facts) : std::vector<std::string>{};
  ReadJudge judge(home, private_files, scope, trees, programs.folder_reader, facts);
  // The words of the commands that may show what they name, as written, and those words as one
  // text. A lister's words show nothing, unless some program reads the names it prints; a
  // search program's pattern is no path.
  std::vector<std::pair<std::string, bool>> words;  // each with whether it is a pattern
  std::vector<std::string> listed;                    // a lister's words: judged only for the box's reach
  std::string judged_text;
  const auto take_words = [&](std::string_view t) {
    const auto line = shared_commands_to_judge(t, AlsoCut::AnyShell);
    for (const SimpleCommand& sc : line->commands) {
      const auto c = shared_simple_command(sc.text);
      if (sc.arithmetic && only_computes(sc.text)) continue;
      if (!programs.names_handed_on && shows_nothing(*c)) {
        if (scope.boxed && scope.box_can_read) {
          const auto lw = shell_words(sc.text);
          for (std::size_t i = 1; i < lw.words.size(); ++i)
            if (!lw.words[i].starts_with("-")) listed.push_back(lw.words[i]);
        }
        continue;
      }
      const auto sw = shell_words(sc.text);
      std::optional<std::string> search_pattern;
      if (const auto p = search_pattern_index(tolk::ascii_lower(c->leader), c->args)) search_pattern = c->args[*p];
      for (std::size_t i = 0; i < sw.words.size(); ++i) {
        if (search_pattern && sw.words[i] == *search_pattern) {
          search_pattern.reset();
          continue;
        }
        bool pattern = false;
        for (std::size_t k = 0; k < sw.words[i].size() && k < sw.quoting[i].size(); ++k)
          pattern = pattern ||
                    (sw.quoting[i][k] == '1' && std::string_view("*?[").find(sw.words[i][k]) != std::string_view::npos);
        words.emplace_back(sw.words[i], pattern);
        judged_text += sw.words[i];
        judged_text += ' ';
      }
      judged_text += '\n';
    }
  };
  take_words(text);
  for (const std::string& script : programs.scripts) take_words(script);
  // The same words as zsh expands them, the line's variables carried into its scripts.
  ShellVariables variables(home, scope.environment);
  std::vector<ExpandedCommand> expanded;
  expand_text(text, variables, expanded);
  for (const std::string& script : programs.scripts) expand_text(script, variables, expanded);

  WorkingFolders working;
  if (facts) {
    if (!facts->cwd.empty() && facts->cwd.front() == '/') working.folders.push_back(facts->real_path(facts->cwd));
    for (const ExpandedCommand& c : expanded) follow_cd(c, home, *facts, working);
  }
  std::set<std::pair<std::string, bool>> seen;
  auto judge_word = [&](const std::string& word, bool pattern) -> std::optional<std::string> {
    if (!seen.insert({word, pattern}).second) return std::nullopt;
    const PathWords parts = path_words(word);
    for (std::size_t i = 0; i < parts.anchored.size(); ++i) {
      if (auto what = judge.judge(expand_home(parts.anchored[i], home), pattern && i < parts.whole_anchored))
        return what;
    }
    if (!facts) return std::nullopt;
    for (std::size_t i = 0; i < parts.relative.size(); ++i) {
      const std::string& relative = parts.relative[i];
      for (const std::string& folder : working.folders) {
        if (auto what = judge.judge(folder + "/" + relative, pattern && i < parts.whole_relative)) return what;
      }
      if (working.unknown) {
        if (auto what = judge.judge_name(relative)) return what;
      }
    }
    return std::nullopt;
  };
  for (const auto& [word, pattern] : words) {
    if (auto what = judge_word(word, pattern)) return what;
  }
  // What a lister names shows no contents, but a place closed to the box would list as nothing.
  for (const std::string& word : listed) {
    const std::string path = expand_home(word, home);
    if (!path.empty() && path.front() == '/') {
      if (auto what = judge.judge_readable(base_and_glob(path).base)) return what;
      continue;
    }
    for (const std::string& folder : working.folders) {
      if (auto what = judge.judge_readable(base_and_glob(folder + "/" + path).base)) return what;
    }
  }
  for (const ExpandedCommand& c : expanded) {
    if (c.computes || (c.shows_nothing && !programs.names_handed_on)) continue;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      const ExpandedWord& w = c.words[i];
      if (w.redirect == 'h' || w.redirect == '>' || c.pattern == i) continue;
      if (!w.unknown) {
        for (const std::string& t : w.texts) {
          if (auto what = judge_word(t, w.pattern)) return what;
        }
        continue;
      }
      if (c.lists) continue;
      for (std::string front : w.texts) {
        // An option's value after its `=`; an option alone names no path.
        if (front.starts_with("-")) {
          const std::size_t eq = front.find('=');
          if (eq == std::string::npos) continue;
          front = front.substr(eq + 1);
        }
        if (front.starts_with("/")) {
          if (auto what = judge.judge_unknown(front)) return what;
          continue;
        }
        if (front.find("://") != std::string::npos) continue;  // an address, not a path
        if (working.unknown && facts && !judge.boxed()) return std::string(kUnknownPath);
        for (const std::string& folder : working.folders) {
          if (auto what = judge.judge_unknown(folder + "/" + front)) return what;
        }
      }
    }
  }
  // A `git` that shows what files hold, run in a work tree that holds a private file.
  if (judge.knows_repositories()) {
    for (const Tokens& args : programs.git_reads) {
      bool unknown = working.unknown;
      for (const std::string& folder : git_folders(args, working, home, unknown)) {
        if (auto what = judge.judge_repository(folder)) return what;
      }
      if (unknown) return std::string(kSecretHistory);
    }
  }
  const std::string lower = tolk::to_lower(judged_text);
  for (const CredentialRow& row : kCredentialFragments)
    if (tolk::contains(lower, row.path)) return std::string(row.what);
  return std::nullopt;
}

}  // namespace tolk::tools::safety
