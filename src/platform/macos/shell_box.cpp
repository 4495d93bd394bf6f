#include "platform/macos/shell_box.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "core/env.hpp"
#include "core/host_facts.hpp"
#include "core/text.hpp"
#include "tolk-tools/sensitive_paths.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::platform::macos {

namespace {

namespace safety = tools::safety;

// The system's own secrets: password hashes, sudo rules, host and network keys.
constexpr std::string_view kSystemSecrets[] = {
    "/etc/shadow",          "/etc/shadow-",          "/etc/gshadow",         "/etc/gshadow-",
    "/etc/sudoers",         "/etc/sudoers.d",        "/etc/master.passwd",   "/etc/spwd.db",
    "/etc/security/opasswd", "/etc/krb5.keytab",     "/etc/NetworkManager/system-connections",
    "/etc/wpa_supplicant",  "/var/lib/iwd",          "/var/db/sudo",         "/var/lib/sudo",
    "/var/db/dslocal",      "/private/var/db/dslocal", "/Library/Keychains", "/private/etc/master.passwd",
    "/private/etc/sudoers", "/private/etc/sudoers.d", "/var/lib/systemd/credential.secret"};

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with("/");
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// The system's service accounts have system folders for homes (`/usr/bin`, `/var/mail`,
// `/dev`): those are the system's, not a person's, and stay visible.
bool is_system_folder(std::string_view real) {
  static constexpr std::string_view kSystem[] = {"/bin", "/sbin", "/usr", "/lib", "/lib32", "/lib64", "/libx32",
                                                 "/dev", "/proc", "/sys", "/etc", "/var", "/run", "/boot",
                                                 "/opt", "/srv", "/nonexistent", "/System", "/Library",
                                                 "/private"};
  if (real == "/var/root" || real == "/private/var/root") return false;
  return std::any_of(std::begin(kSystem), std::end(kSystem), [&](std::string_view root) { return within(real, root); });
}

std::string real_or_empty(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

struct HomeSearch {
  std::string home;      // as the user's HOME says
  std::size_t seen = 0;  // entries looked at
  bool too_large = false;
  std::vector<std::string> found;  // paths as below `home`
};

// The home's path of an entry, in the form the lists compare (the user's own spelling of
// the home, which the keys are made with).
bool hide_by_name(std::string_view name, const std::string& path, const std::string& home) {
  return safety::may_name_a_credential_place(ascii_lower(name)) && safety::credential_place(path, home).has_value();
}

// Folders that tools fill with software and downloads, which nobody keeps a key in and which
// hold most of a developer's home: installed toolchains and packages, caches a reclaim empties,
// a repository's object store. Searching them would cost each call seconds.
bool is_software_store(std::string_view name, std::string_view parent, const std::string& path, const std::string& home) {
  static constexpr std::string_view kStores[] = {"node_modules", "site-packages", "dist-packages", "__pycache__",
                                                 ".rustup",      ".pyenv",        ".nvm",          ".rbenv",
                                                 ".sdkman",      ".gradle",       ".m2",           ".conda",
                                                 "miniconda3",   "anaconda3",     ".deno",         ".bun"};
  if (std::find(std::begin(kStores), std::end(kStores), name) != std::end(kStores)) return true;
  if (name == "objects" && parent.ends_with("/.git")) return true;
  return safety::is_reclaimed_cache(path, home);
}

// Walks the home without following links, collecting credential places by path and by name.
// A folder found to be one is hidden whole and not entered.
void search(HomeSearch& s, int dir_fd, const std::string& path, int depth) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++s.seen > kMaxHomeEntriesSearched) {
      s.too_large = true;
      break;
    }
    const std::string child = path + "/" + std::string(name);
    if (hide_by_name(name, child, s.home)) {
      s.found.push_back(child);
      continue;
    }
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir || depth >= 64 || is_software_store(name, path, child, s.home)) continue;
    const int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    search(s, fd, child, depth + 1);
    if (s.too_large) break;
  }
  ::closedir(dir);
}

// Entries of a private folder looked at for a file with a second name, at most.
constexpr std::size_t kMaxPrivateFolderEntries = 10'000;

// A file of a private folder of the home (a key folder, the data folder) that has another
// name on disk: hiding the folder does not hide that name. A folder too large to look
// through counts as holding one.
std::optional<std::string> hard_linked_file_in(const std::string& folder) {
  std::size_t seen = 0;
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = dir + "/" + std::string(name);
      if (++seen > kMaxPrivateFolderEntries) {
        ::closedir(d);
        return folder;
      }
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(child);
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        ::closedir(d);
        return child;
      }
    }
    ::closedir(d);
  }
  return std::nullopt;
}

// The `.git` of the work tree a file lies in, when there is one below `/`.
std::optional<std::string> work_tree_git(const std::string& file) {
  std::string dir = file;
  while (true) {
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    dir.resize(slash);
    const std::string git = dir + "/.git";
    struct stat st{};
    if (::lstat(git.c_str(), &st) == 0) return git;
  }
}

BoxPlaces search_box_places(const std::string& home, const BoxKnown& known) {
  BoxPlaces out;
  std::vector<std::string> wanted;  // as found; resolved below
  const std::string home_real = home.empty() ? std::string() : real_or_empty(home);

  if (!home_real.empty() && home_real != "/") {
    HomeSearch s{home, 0, false, {}};
    const int fd = ::open(home_real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) search(s, fd, home, 0);
    if (s.too_large) {
      out.unavailable = "the home folder holds more than " + std::to_string(kMaxHomeEntriesSearched) +
                        " entries, too many to find every private file in it";
      return out;
    }
    wanted = std::move(s.found);
    for (std::string_view rel : safety::startup_files_and_histories()) wanted.push_back(home + "/" + std::string(rel));
  }
  for (std::string_view p : kSystemSecrets) wanted.emplace_back(p);
  // Host keys: every private key file of the SSH server.
  if (DIR* ssh = ::opendir("/etc/ssh")) {
    while (const dirent* e = ::readdir(ssh)) {
      const std::string_view name = e->d_name;
      if (name.starts_with("ssh_host_") && name.ends_with("_key")) wanted.push_back("/etc/ssh/" + std::string(name));
    }
    ::closedir(ssh);
  }
  for (const std::string& other : *account_homes()) {
    const std::string real = real_or_empty(other);
    if (real.empty() || real == "/" || is_system_folder(real)) continue;
    // The user's own home, and a home that holds it, stay; only the rest of it is hidden
    // by what lies in it.
    if (!home_real.empty() && within(home_real, real)) continue;
    wanted.push_back(real);
  }
  for (const char* top : {"/home", "/Users"}) {
    DIR* dir = ::opendir(top);
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || name == "Shared") continue;
      const std::string real = real_or_empty(std::string(top) + "/" + std::string(name));
      if (real.empty() || (!home_real.empty() && within(home_real, real))) continue;
      wanted.push_back(real);
    }
    ::closedir(dir);
  }
  if (!known.data_dir.empty()) wanted.push_back(known.data_dir);
  for (const std::string& file : known.private_files) {
    wanted.push_back(file);
    const std::string real = real_or_empty(file);
    if (auto git = work_tree_git(real.empty() ? file : real)) wanted.push_back(*git);
  }

  // Hidden by what they are, not by the name they were found under: a link's target. (The
  // box itself hides every other mount that shows the same folder.)
  std::set<std::string> hidden;
  for (const std::string& path : wanted) {
    const std::string real = real_or_empty(path);
    if (real.empty() || real == "/") continue;
    // The user's own home is never hidden whole: only what lies in it.
    if (!home_real.empty() && within(home_real, real)) continue;
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0) continue;
    std::optional<std::string> linked;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) linked = path;
    else if (S_ISDIR(st.st_mode) && ((!home_real.empty() && within(real, home_real)) || path == known.data_dir))
      linked = hard_linked_file_in(real);
    if (linked) {
      out.unavailable = "a private file (" + *linked + ") has another name on disk that the box cannot hide";
      return out;
    }
    hidden.insert(real);
  }
  out.hidden.assign(hidden.begin(), hidden.end());
  return out;
}

// The last search, which the run of a call takes over from its decision moments before.
struct LastSearch {
  std::mutex mu;
  std::string key;
  BoxPlaces places;
  std::chrono::steady_clock::time_point at;
};
LastSearch& last_search() {
  static LastSearch last;
  return last;
}

std::string search_key(const std::string& home, const BoxKnown& known) {
  std::string key = home + '\0' + known.data_dir;
  for (const std::string& f : known.private_files) key += '\0' + f;
  return key;
}

}  // namespace

BoxPlaces box_places(const std::string& home, const BoxKnown& known) {
  BoxPlaces found = search_box_places(home, known);
  LastSearch& last = last_search();
  std::lock_guard lock(last.mu);
  last.key = search_key(home, known);
  last.places = found;
  last.at = std::chrono::steady_clock::now();
  return found;
}

BoxPlaces recent_box_places(const std::string& home, const BoxKnown& known) {
  {
    LastSearch& last = last_search();
    std::lock_guard lock(last.mu);
    if (last.key == search_key(home, known) && std::chrono::steady_clock::now() - last.at < kBoxPlacesReuse) {
      last.key.clear();  // taken over once
      return last.places;
    }
  }
  return box_places(home, known);
}

std::optional<std::string> box_unavailable(const std::string& home, const BoxKnown& known) {
  BoxFor box = box_for(home, known);
  if (box.spec) return std::nullopt;
  return box.why;
}

BoxFor box_for(const std::string& home, const BoxKnown& known) {
  const BoxSupport support = box_support();
  if (!support.ready) return {std::nullopt, support.why};
  BoxPlaces places = recent_box_places(home, known);
  if (places.unavailable) return {std::nullopt, *places.unavailable};
  BoxSpec spec;
  spec.home = home;
  spec.hidden = std::move(places.hidden);
  return {std::move(spec), {}};
}

CallBox call_box(const nlohmann::json& input, const std::vector<int>& more_ports) {
  CallBox box;
  box.approved = get_bool(input, kHarnessApprovedKey).value_or(false);
  if (box.approved) return box;
  BoxFor made = box_for(home_dir(), box_known_of(input));
  box.why = std::move(made.why);
  box.spec = std::move(made.spec);
  if (box.spec) box.spec->tcp_ports.insert(box.spec->tcp_ports.end(), more_ports.begin(), more_ports.end());
  return box;
}

BoxKnown box_known_of(const nlohmann::json& input) {
  BoxKnown known;
  if (!input.is_object()) return known;
  const auto it = input.find(std::string(kHarnessBoxKey));
  if (it == input.end() || !it->is_object()) return known;
  if (auto dir = get_string(*it, "data_dir")) known.data_dir = *dir;
  if (const auto files = it->find("private_files"); files != it->end() && files->is_array()) {
    for (const auto& f : *files)
      if (f.is_string()) known.private_files.push_back(f.get<std::string>());
  }
  return known;
}

nlohmann::json box_known_json(const BoxKnown& known) {
  return nlohmann::json{{"data_dir", known.data_dir}, {"private_files", known.private_files}};
}

}  // namespace tolk::platform::macos
