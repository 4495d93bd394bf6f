#include "platform/macos/apps/removal_rules.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/hard_limits.hpp"
#include "tolk-tools/sensitive_paths.hpp"

namespace tolk::platform::macos::apps {

namespace {

constexpr std::string_view kDataVolume = "/System/Volumes/Data";

// Relative to the home folder: the item and everything inside it is refused.
constexpr std::array<std::string_view, 7> kIdentityStores = {
    ".ssh", ".aws", ".gnupg", ".kube", ".docker", ".config", "library/keychains"};

// Relative to the home folder: the folder itself is refused, its items are judged one by one.
// The ~/Library folders that hold a user's settings and accounts stand here as whole folders,
// so that no removal takes the whole of them at once.
constexpr std::array<std::string_view, 29> kProtectedFolders = {
    "Library/Application Support", "Library/Containers", "Library/Group Containers", "Library/Messages",
    "Library/Mail", "Library/Safari", "Library/Calendars", "Library/Photos", "Library/Mobile Documents",
    "Library/CloudStorage", ".ssh", ".gnupg", ".aws", ".kube", ".docker", ".config", "Documents",
    "Desktop", "Pictures", "Movies", "Music", "Downloads",
    "Library", "Library/Caches", "Library/Preferences", "Library/Accounts", "Library/Cookies",
    "Library/LaunchAgents", "Library/Keychains"};

// Below the /Library folder, relative to it, lower case, each ending in "/".
constexpr std::array<std::string_view, 4> kRemovableLibraryAreas = {
    "/launchdaemons/", "/launchagents/", "/privilegedhelpertools/", "/application support/"};

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool begins_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lowered_folder(std::string_view key) { return to_lower(trim_trailing_slashes(sys_paths::get(key))); }

std::string recovery_refusal(std::string_view path, const tools::safety::RecoveryTree& tree) {
  const std::string app(tree.app);
  std::string s = "Refused: ";
  s += path;
  s += " holds " + app + "'s recovery data. " + app + " keeps auto-recovery data for UNSAVED documents under `";
  s += tree.root;
  s += "`, and it is inside Caches without being a cache \u2014 staging it moves it out of " + app +
       "'s reach immediately, and the staging area is reaped after 14 days, so the work is gone for good. "
       "Use `mac_clear_app_cache` (`app_name: \"" +
       app +
       "\"`) instead: it renames the folder to a `.tolk_backup_\u2026` sibling that can be put back, and it "
       "refuses outright if there is unrecovered work in there. If it refuses, the user has unsaved documents "
       "\u2014 have them ";
  s += tree.action;
  s += ", then run it again.";
  return s;
}

// A direct child of the users folder other than `home_l`: somebody else's home folder.
bool is_other_users_home(std::string_view l, std::string_view home_l) {
  const std::string users = lowered_folder("dir:users");
  if (!begins_with(l, users + "/")) return false;
  const std::string_view rest = l.substr(users.size() + 1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  return l != home_l;
}

}  // namespace

std::string strip_data_volume_prefix(std::string_view path) {
  if (path.size() > kDataVolume.size() && starts_with_ci_ascii(path, kDataVolume) && path[kDataVolume.size()] == '/')
    return std::string(path.substr(kDataVolume.size()));
  if (path.size() == kDataVolume.size() && starts_with_ci_ascii(path, kDataVolume)) return "/";
  return std::string(path);
}

namespace {

enum class QuoteRule { Applies, NotElevated };

std::optional<std::string> deny_reason(std::string_view path, std::string_view home,
                                       const std::vector<std::string>& extra_areas, QuoteRule quotes) {
  const std::string shown(path);
  if (path.empty() || path.front() != '/') return "not an absolute path: " + shown;
  for (std::string_view part : split(path, '/'))
    if (part == "..") return "path contains '..': " + shown;
  if (quotes == QuoteRule::Applies && path.find('\'') != std::string_view::npos)
    return "path contains a single quote (unsafe to elevate): " + shown;

  const std::string p = strip_data_volume_prefix(path);
  if (auto hard = tools::safety::hard_denied("rm -rf '" + p + "'", home)) return *hard;
  if (const auto* tree = tools::safety::recovery_tree_hit(p, home)) return recovery_refusal(path, *tree);

  const std::string l = to_lower(trim_trailing_slashes(p));
  const std::string h = to_lower(trim_trailing_slashes(home));
  const std::string identity_store = "Refused: " + shown + " is an identity/secret store \u2014 a hard limit.";
  for (std::string_view store : kIdentityStores) {
    const std::string base = h + "/" + std::string(store);
    if (l == base || begins_with(l, base + "/")) return identity_store;
  }
  // The places every tool keeps its hands off, from the one shared list: any key, token or
  // saved login, in this home or another; and a start-up file or folder, which the shell or
  // the system reads (a launch item is removable: taking one away is how it is turned off).
  if (tools::safety::credential_place(p, home)) return identity_store;
  if (tools::safety::is_startup_place(p, home) && !tools::safety::is_launch_place(p, home))
    return "Refused: " + shown +
           " is a start-up file or folder \u2014 the shell or the system reads it at every start, so Tolk does not "
           "remove it. The user can, if they are sure.";
  for (std::string_view folder : kProtectedFolders) {
    if (l == h + "/" + to_lower(folder))
      return "Refused: " + shown + " is a protected folder \u2014 remove specific items inside it, not the folder itself.";
  }
  if (is_other_users_home(l, h) || tools::safety::is_another_home(p, home))
    return "Refused: " + shown +
           " is another user's home folder \u2014 remove specific items inside it, not the folder itself.";
  if (l == lowered_folder("dir:private_etc"))
    return "Refused: " + shown +
           " is a protected system folder \u2014 remove a specific item inside it, not the folder itself.";
  if (l == lowered_folder("dir:applications"))
    return "Refused: " + shown + " is a protected system folder \u2014 remove a specific app inside it, not the folder itself.";

  const std::string library = lowered_folder("dir:library");
  if (l == library || begins_with(l, library + "/")) {
    for (std::string_view area : kRemovableLibraryAreas)
      if (begins_with(l, library + std::string(area))) return std::nullopt;
    for (const std::string& area : extra_areas) {
      // Callers write their areas under "/library/"; they follow the folder wherever it is.
      const std::string a = begins_with(area, "/library/") ? library + area.substr(8) : area;
      if (!a.empty() && begins_with(l, a)) return std::nullopt;
    }
    return "Refused: " + shown +
           " is outside the removable /Library areas (launch agents/daemons, privileged helpers, application support).";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> staged_remove_deny_reason_with(std::string_view path, std::string_view home,
                                                          const std::vector<std::string>& extra_areas) {
  return deny_reason(path, home, extra_areas, QuoteRule::Applies);
}

std::optional<std::string> deny_reason_unelevated(std::string_view path, std::string_view home,
                                                  const std::vector<std::string>& extra_areas) {
  return deny_reason(path, home, extra_areas, QuoteRule::NotElevated);
}

Resolution staged_remove_resolve(std::string_view path) {
  const std::string shown(path);
  const std::string no_final = "path has no final component: " + shown;
  // The final component as a path library sees it: trailing "/" and "/." do not count.
  std::string_view p = path;
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(1);
      continue;
    }
    break;
  }
  if (p.empty() || p == "/" || p == "." || p == "..") return no_final;
  const std::size_t slash = p.rfind('/');
  const std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  if (name == "..") return no_final;
  std::string parent = slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
  if (slash == 0) parent = "/";

  const std::string missing_parent = "parent does not exist (nothing to remove): " + shown;
  if (parent.empty() || parent.find('\0') != std::string::npos) return missing_parent;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(parent.c_str(), nullptr), &std::free);
  if (!real) return missing_parent;

  ResolvedPath r;
  r.canonical_parent = real.get();
  r.name = name;
  const std::string joined = r.canonical_parent == "/" ? "/" + name : r.canonical_parent + "/" + name;
  r.text = strip_data_volume_prefix(decode_lossy(joined));
  return r;
}

bool staging_dir_is_sound(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_safe_launchd_label(std::string_view label) {
  return !label.empty() && label.find('/') == std::string_view::npos && label.find("..") == std::string_view::npos &&
         label.find('\n') == std::string_view::npos && label.find('\0') == std::string_view::npos;
}

bool is_plausible_bundle_id(std::string_view id) {
  const auto parts = split(id, '.');
  if (parts.size() < 3) return false;
  for (std::string_view part : parts) {
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

namespace unrecovered_work {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Entry names in listing order, or none when the folder cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::string& dir) {
  DirHandle d(::opendir(dir.c_str()));
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

UnrecoveredFinding unreadable(const std::string& path) { return {path, "Tolk could not read it to check", 0}; }

}  // namespace

std::optional<UnrecoveredFinding> walk(const std::string& dir, std::string_view marker, unsigned depth) {
  if (depth == 0) return std::nullopt;
  const auto names = list_names(dir);
  if (!names) return unreadable(dir);
  for (const std::string& name : *names) {
    const std::string entry = dir + "/" + name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (ascii_lower(name) == ascii_lower(marker)) {
      const auto inside = list_names(entry);
      if (!inside) return unreadable(entry);
      if (!inside->empty())
        return UnrecoveredFinding{entry, std::to_string(inside->size()) + " item(s)", inside->size()};
      continue;
    }
    if (auto found = walk(entry, marker, depth - 1)) return found;
  }
  return std::nullopt;
}

}  // namespace unrecovered_work

}  // namespace tolk::platform::macos::apps
