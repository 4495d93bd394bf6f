#include "core/sys_paths.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/error.hpp"

namespace tolk::sys_paths {

namespace {

// Programs first, then folders, whose keys begin with "dir:".
const std::map<std::string, std::string, std::less<>> kDefaults = {
    // shells and scripting
    {"zsh", "/bin/zsh"},
    {"sh", "/bin/sh"},
    {"bash", "/bin/bash"},
    {"osascript", "/usr/bin/osascript"},
    // system facts
    {"system_profiler", "/usr/sbin/system_profiler"},
    {"sw_vers", "/usr/bin/sw_vers"},
    {"sysctl", "/usr/sbin/sysctl"},
    {"ioreg", "/usr/sbin/ioreg"},
    {"diskutil", "/usr/sbin/diskutil"},
    {"hdiutil", "/usr/bin/hdiutil"},
    {"tmutil", "/usr/bin/tmutil"},
    {"fdesetup", "/usr/bin/fdesetup"},
    {"csrutil", "/usr/bin/csrutil"},
    {"spctl", "/usr/sbin/spctl"},
    {"sysadminctl", "/usr/sbin/sysadminctl"},
    {"softwareupdate", "/usr/sbin/softwareupdate"},
    {"brew", "/opt/homebrew/bin/brew"},
    {"brew_usr_local", "/usr/local/bin/brew"},
    {"socketfilterfw", "/usr/libexec/ApplicationFirewall/socketfilterfw"},
    {"pmset", "/usr/bin/pmset"},
    {"df", "/bin/df"},
    {"du", "/usr/bin/du"},
    {"nice", "/usr/bin/nice"},
    {"ps", "/bin/ps"},
    {"top", "/usr/bin/top"},
    {"vm_stat", "/usr/bin/vm_stat"},
    {"kill", "/bin/kill"},
    {"pgrep", "/usr/bin/pgrep"},
    {"hostname", "/bin/hostname"},
    {"uptime", "/usr/bin/uptime"},
    // network
    {"networksetup", "/usr/sbin/networksetup"},
    {"ifconfig", "/sbin/ifconfig"},
    {"scutil", "/usr/sbin/scutil"},
    {"ping", "/sbin/ping"},
    {"dig", "/usr/bin/dig"},
    {"nslookup", "/usr/bin/nslookup"},
    {"curl", "/usr/bin/curl"},
    {"dscacheutil", "/usr/bin/dscacheutil"},
    {"route", "/sbin/route"},
    {"host", "/usr/bin/host"},
    {"airport", "/System/Library/PrivateFrameworks/Apple80211.framework/Versions/Current/Resources/airport"},
    {"killall", "/usr/bin/killall"},
    // printing
    {"lpstat", "/usr/bin/lpstat"},
    {"cancel", "/usr/bin/cancel"},
    // jobs, logs, packages
    {"launchctl", "/bin/launchctl"},
    {"log", "/usr/bin/log"},
    {"codesign", "/usr/bin/codesign"},
    {"pkgutil", "/usr/sbin/pkgutil"},
    {"plutil", "/usr/bin/plutil"},
    {"open", "/usr/bin/open"},
    {"xargs", "/usr/bin/xargs"},
    {"sqlite3", "/usr/bin/sqlite3"},
    {"defaults", "/usr/bin/defaults"},
    {"mdfind", "/usr/bin/mdfind"},
    {"security", "/usr/bin/security"},
    {"sudo", "/usr/bin/sudo"},
    {"chown", "/usr/sbin/chown"},
    {"ditto", "/usr/bin/ditto"},
    {"plutil", "/usr/bin/plutil"},
    {"ls", "/bin/ls"},
    {"shasum", "/usr/bin/shasum"},
    // file removal and its administrator steps
    {"mv", "/bin/mv"},
    {"stat", "/usr/bin/stat"},
    {"mkdir", "/bin/mkdir"},
    {"id", "/usr/bin/id"},
    {"date", "/bin/date"},
    // the uninstaller's administrator batch
    {"chmod", "/bin/chmod"},
    {"find", "/usr/bin/find"},
    {"rm", "/bin/rm"},
    {"shasum", "/usr/bin/shasum"},
    {"cut", "/usr/bin/cut"},
    {"sort", "/usr/bin/sort"},
    // Linux stand-ins of the desktop calls: the opener and the restart
    {"gio", "/usr/bin/gio"},
    {"systemctl", "/usr/bin/systemctl"},
    // folders
    {"dir:applications", "/Applications"},
    {"dir:system_applications", "/System/Applications"},
    {"dir:library", "/Library"},
    {"dir:tmp", "/tmp"},
    {"dir:private_var_log", "/private/var/log"},
    {"dir:volumes", "/Volumes"},
    {"dir:users", "/Users"},
    {"dir:private_etc", "/private/etc"},
    // where servers and tools of the whole machine keep their settings and keys
    {"dir:etc", "/etc"},
    {"dir:usr_local_etc", "/usr/local/etc"},
    {"dir:homebrew_etc", "/opt/homebrew/etc"},
    {"dir:macports_etc", "/opt/local/etc"},
    {"dir:xprotect_bundle", "/Library/Apple/System/Library/CoreServices/XProtect.bundle"},
    {"dir:settings_extensions", "/System/Library/ExtensionKit/Extensions"},
    // the uninstaller's searches
    {"dir:system_extensions", "/Library/SystemExtensions"},
    {"dir:homebrew_caskroom", "/opt/homebrew/Caskroom"},
    {"dir:local_caskroom", "/usr/local/Caskroom"},
};

std::shared_mutex g_mu;
std::map<std::string, std::string, std::less<>>& table() {
  static std::map<std::string, std::string, std::less<>> t = kDefaults;
  return t;
}

}  // namespace

std::string get(std::string_view key) {
  std::shared_lock l(g_mu);
  auto& t = table();
  auto it = t.find(key);
  if (it == t.end()) throw Error("unknown platform path key: " + std::string(key));
  return it->second;
}

void set(std::string_view key, std::string path) {
  std::unique_lock l(g_mu);
  table()[std::string(key)] = std::move(path);
}

void redirect_programs(const std::string& dir) {
  std::unique_lock l(g_mu);
  for (auto& [k, v] : table()) {
    if (k.rfind("dir:", 0) == 0) continue;
    auto slash = v.rfind('/');
    v = dir + "/" + v.substr(slash + 1);
  }
}

const std::map<std::string, std::string, std::less<>>& defaults() { return kDefaults; }

Scoped::Scoped() {
  std::shared_lock l(g_mu);
  saved_ = table();
}

Scoped::~Scoped() {
  std::unique_lock l(g_mu);
  table() = std::move(saved_);
}

}  // namespace tolk::sys_paths
