#include "platform/macos/shell_box.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/env.hpp"
#include "core/host_facts.hpp"
#include "core/text.hpp"
#include "platform/macos/home_index.hpp"
#include "tolk-tools/sensitive_paths.hpp"
#include "tolk-tools/shell_read.hpp"
#include "tolk-tools/startup_files.hpp"

namespace tolk::platform::macos {

namespace {

namespace safety = tools::safety;

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with("/");
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

std::string real_or_empty(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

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

// Entries of the system's configuration places looked through for key files, at most, and how
// deep below each place.
constexpr std::size_t kMaxSystemPlaceEntries = 100'000;
constexpr int kMaxSystemPlaceDepth = 16;

// Certificate files that may hold a key beside the certificate (then private by what they hold).
bool named_like_certificate(std::string_view lower_name) {
  for (std::string_view ending : {".pem", ".crt", ".cer", ".cert"})
    if (lower_name.size() > ending.size() && lower_name.ends_with(ending)) return true;
  return false;
}

// The key files of the system's configuration places: by name, and a certificate file that holds
// a key by what it holds. Links are kept (they are hidden where they lead) and not entered.
// False when the places hold more entries than are looked through.
bool find_system_key_files(std::vector<std::string>& out) {
  std::set<std::pair<dev_t, ino_t>> entered;  // `/etc` and `/private/etc` are one folder on a Mac
  std::size_t seen = 0;
  for (const std::string& place : safety::system_key_places()) {
    std::vector<std::pair<std::string, int>> stack{{place, 0}};
    while (!stack.empty()) {
      auto [dir, depth] = std::move(stack.back());
      stack.pop_back();
      const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat dst {};
      if (::fstat(fd, &dst) != 0 || !entered.insert({dst.st_dev, dst.st_ino}).second) {
        ::close(fd);
        continue;
      }
      DIR* d = ::fdopendir(fd);
      if (d == nullptr) {
        ::close(fd);
        continue;
      }
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (++seen > kMaxSystemPlaceEntries) {
          ::closedir(d);
          return false;
        }
        const std::string child = dir + "/" + std::string(name);
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          if (depth < kMaxSystemPlaceDepth) stack.emplace_back(child, depth + 1);
          continue;
        }
        const std::string lower = ascii_lower(name);
        if (safety::named_like_system_key_file(lower) ||
            (S_ISREG(st.st_mode) && named_like_certificate(lower) && safety::file_holds_private_key(child)))
          out.push_back(child);
      }
      ::closedir(d);
    }
  }
  return true;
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
    HomeSearch found = search_home(home, home_real);
    if (found.too_large) {
      out.unavailable = "the home folder holds more than " + std::to_string(kMaxHomeEntriesSearched) +
                        " entries, too many to find every private file in it";
      return out;
    }
    wanted = std::move(found.paths);
    for (std::string_view rel : safety::startup_files_and_histories()) wanted.push_back(home + "/" + std::string(rel));
    // What the start-up files load, read from them now (never by running a shell).
    const safety::ShellStartup startup = safety::shell_startup_files(home);
    wanted.insert(wanted.end(), startup.files.begin(), startup.files.end());
    wanted.insert(wanted.end(), startup.folders.begin(), startup.folders.end());
  }
  for (std::string_view p : safety::system_secrets()) wanted.emplace_back(p);
  // Keys where the servers and tools of the whole machine keep theirs.
  if (!find_system_key_files(wanted)) {
    out.unavailable = "the system's configuration folders hold more than " + std::to_string(kMaxSystemPlaceEntries) +
                      " entries, too many to find every key file in them";
    return out;
  }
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
    if (real.empty() || real == "/" || safety::is_service_home(real)) continue;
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
  // A file with more names than were found private has one the box would leave in view.
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, std::set<std::string>>> names;
  for (const std::string& path : wanted) {
    const std::string real = real_or_empty(path);
    if (real.empty() || real == "/") continue;
    // The user's own home is never hidden whole: only what lies in it.
    if (!home_real.empty() && within(home_real, real)) continue;
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0) continue;
    std::optional<std::string> linked;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      auto& [count, seen] = names[{st.st_dev, st.st_ino}];
      count = st.st_nlink;
      seen.insert(path);
    } else if (S_ISDIR(st.st_mode) && ((!home_real.empty() && within(real, home_real)) || path == known.data_dir))
      linked = hard_linked_file_in(real);
    if (linked) {
      out.unavailable = "a private file (" + *linked + ") has another name on disk that the box cannot hide";
      return out;
    }
    hidden.insert(real);
  }
  for (const auto& [id, named] : names) {
    const auto& [count, seen] = named;
    if (seen.size() >= count) continue;
    const std::string& path = *seen.begin();
    // A certificate or key store named like a key, whose other name is in a package store
    // (pnpm links its files): only a private key's other name is worth refusing the box for.
    const std::string name = ascii_lower(path.substr(path.rfind('/') + 1));
    if (safety::named_like_key_file(name) && !safety::may_name_a_credential_place(name) &&
        !safety::file_holds_private_key(real_or_empty(path)))
      continue;
    out.unavailable = "a private file (" + path + ") has another name on disk that the box cannot hide";
    return out;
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

namespace {

constexpr std::string_view kHiddenWhat = "a private file that read-only checks cannot see";

// The regular files with more than one name in a folder (links not followed), at most
// kMaxPrivateFolderEntries entries; false when the folder holds more.
bool files_with_other_names(const std::string& folder, std::map<std::pair<dev_t, ino_t>, std::string>& out) {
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
      if (++seen > kMaxPrivateFolderEntries) {
        ::closedir(d);
        return false;
      }
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string child = dir + "/" + std::string(name);
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(child);
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        out.emplace(std::pair{st.st_dev, st.st_ino}, child);
      }
    }
    ::closedir(d);
  }
  return true;
}

}  // namespace

PrivateIdentities private_identities(const std::string& home, const BoxKnown& known) {
  PrivateIdentities ids;
  ids.home_ = home;
  ids.home_real_ = home.empty() ? std::string() : real_or_empty(home);
  if (!known.data_dir.empty()) ids.known_.data_folders.push_back(known.data_dir);
  ids.known_.private_files = known.private_files;
  BoxPlaces places = recent_box_places(home, known);
  ids.unavailable_ = std::move(places.unavailable);
  for (const std::string& hidden : places.hidden) {
    struct stat st {};
    if (::stat(hidden.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      ids.files_.emplace(std::pair{st.st_dev, st.st_ino}, hidden);
      ids.some_file_has_other_names_ = ids.some_file_has_other_names_ || st.st_nlink > 1;
    } else if (S_ISDIR(st.st_mode)) {
      ids.folders_.push_back(hidden);
    }
  }
  return ids;
}

std::string PrivateIdentities::what(const std::string& hidden_name) const {
  for (const std::string& h : {home_, home_real_}) {
    if (auto what = safety::private_for_reading(hidden_name, h, known_)) return *what;
  }
  return std::string(kHiddenWhat);
}

const PrivateIdentities::OtherNames& PrivateIdentities::other_names() const {
  if (other_names_) return *other_names_;
  OtherNames found;
  // The folders the box itself looks through for other names: those of the home and the data
  // folder (another account's home or the system's secrets are closed by their permissions).
  const std::string data_real = known_.data_folders.empty() ? std::string() : real_or_empty(known_.data_folders[0]);
  for (const std::string& folder : folders_) {
    if (!(!home_real_.empty() && home_real_ != "/" && within(folder, home_real_)) &&
        !(!data_real.empty() && within(folder, data_real)))
      continue;
    std::map<Identity, std::string> in_folder;
    if (!files_with_other_names(folder, in_folder)) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) == 0) found.unsearched.insert(st.st_dev);
    }
    found.files.insert(in_folder.begin(), in_folder.end());
  }
  return other_names_.emplace(std::move(found));
}

std::optional<std::string> PrivateIdentities::of_file(const struct stat& st, const std::string& real_path) const {
  if (const auto it = files_.find({st.st_dev, st.st_ino}); it != files_.end()) return what(it->second);
  for (const std::string& folder : folders_) {
    if (within(real_path, folder)) return what(real_path);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return std::nullopt;
  // Another name of this file may lie in a hidden folder, or among files the search never saw.
  if (unavailable_) return std::string(kUnvouchedHardLink);
  const OtherNames& others = other_names();
  if (const auto it = others.files.find({st.st_dev, st.st_ino}); it != others.files.end()) return what(it->second);
  if (others.unsearched.contains(st.st_dev)) return std::string(kUnvouchedHardLink);
  return std::nullopt;
}

std::optional<std::string> PrivateIdentities::of_folder(const std::string& real) const {
  for (const auto& [id, name] : files_) {
    if (within(name, real)) return what(name);
  }
  for (const std::string& folder : folders_) {
    if (within(folder, real) || within(real, folder)) return what(folder);
  }
  // A file in it may be another name of a private one: only a file with more than one name can,
  // and only when some private file has more than one name.
  if (!unavailable_ && !some_file_has_other_names_) {
    const OtherNames& others = other_names();
    if (others.files.empty() && others.unsearched.empty()) return std::nullopt;
  }
  std::map<Identity, std::string> linked;
  if (!files_with_other_names(real, linked)) return std::string(kUnvouchedHardLink);
  for (const auto& [id, name] : linked) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) continue;
    if (auto what = of_file(st, name)) return what;
  }
  return std::nullopt;
}

std::optional<std::string> PrivateIdentities::of_path(const std::string& path) const {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::string real = real_or_empty(path);
  if (real.empty()) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return of_folder(real);
  return of_file(st, real);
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

namespace {

// The path with its links resolved as far as it exists, the rest as written.
std::string resolved_as_far_as_exists(const std::string& lexical) {
  std::string head = lexical;
  std::string rest;
  while (!head.empty()) {
    const std::string real = real_or_empty(head);
    if (!real.empty()) return rest.empty() ? real : safety::collapse_dot_segments((real == "/" ? "" : real) + rest);
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") break;
    rest = head.substr(slash) + rest;
    head.resize(slash == 0 ? 1 : slash);
  }
  return lexical;
}

// The path-like parts of a command's word: the word, and what follows an `=`, with
// redirection marks and brackets taken off, cut before a pattern's first wildcard (and then
// marked as a pattern's folder).
struct PathPart {
  std::string path;
  bool pattern = false;
};
std::vector<PathPart> path_parts(const std::string& word, bool bare_wildcard) {
  std::vector<PathPart> out;
  auto add = [&](std::string_view s) {
    while (!s.empty() && std::string_view("<>&(`@\"'").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    if (s.starts_with("$(")) s.remove_prefix(2);
    while (!s.empty() && std::string_view(")`\"';").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    if (s.empty() || s.front() == '-' || s.find("://") != std::string_view::npos) return;
    // A quoted wildcard is a plain character: only a bare one makes the shell match names.
    const std::size_t glob = bare_wildcard ? s.find_first_of("*?[") : std::string_view::npos;
    const bool pattern = glob != std::string_view::npos;
    if (pattern) {
      const std::size_t slash = s.substr(0, glob).rfind('/');
      s = slash == std::string_view::npos ? std::string_view(".") : s.substr(0, slash == 0 ? 1 : slash);
    }
    if (s.find_first_of("$`") != std::string_view::npos && !s.starts_with("$HOME") && !s.starts_with("${HOME}")) return;
    out.push_back({std::string(s), pattern});
  };
  add(word);
  // An option's value names a place only when it is spelt as one (`--file=~/.netrc`), not a
  // pattern of names (`--include=*.txt`).
  if (const std::size_t eq = word.find('='); eq != std::string::npos) {
    const std::string_view value = std::string_view(word).substr(eq + 1);
    if (value.starts_with("/") || value.starts_with("~") || value.starts_with("$HOME")) add(value);
  }
  return out;
}

}  // namespace

std::optional<std::string> hidden_places_note(std::string_view command, const std::vector<std::string>& hidden,
                                              const std::string& home, const std::string& data_dir,
                                              const std::string& cwd) {
  if (hidden.empty()) return std::nullopt;
  const std::string home_real = home.empty() ? std::string() : real_or_empty(home);
  const std::string data_real = data_dir.empty() ? std::string() : resolved_as_far_as_exists(data_dir);
  std::vector<std::string> named;
  auto note = [&](const std::string& place) {
    if (std::find(named.begin(), named.end(), place) == named.end()) named.push_back(place);
  };
  for (const std::string& simple : safety::split_pipeline_commands(command)) {
  const safety::ShellWords sw = safety::shell_words(simple);
  const std::vector<std::string>& words = sw.words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The folder a `cd` goes to is not read by going there; what is read in it is named after.
    if (i > 0 && (words[i - 1] == "cd" || words[i - 1] == "pushd")) continue;
    bool bare_wildcard = false;
    for (std::size_t k = 0; k < words[i].size() && k < sw.quoting[i].size(); ++k)
      bare_wildcard = bare_wildcard || (sw.quoting[i][k] == '1' && std::string_view("*?[").find(words[i][k]) !=
                                                                         std::string_view::npos);
    for (const auto& [part, pattern] : path_parts(words[i], bare_wildcard)) {
      std::string written = safety::expand_home(part, home);
      if (written.front() != '/') {
        if (cwd.empty()) continue;
        written = cwd + "/" + written;
      }
      const std::string lexical = safety::collapse_dot_segments(written);
      const std::string real = resolved_as_far_as_exists(lexical);
      if (real == "/" || lexical == "/") continue;  // the root holds everything; naming it says nothing
      for (const std::string& place : hidden) {
        if (within(real, place) || within(lexical, place)) {
          note(place);
        } else if (within(place, real) && place != real) {
          // A pattern matches no name that begins with a dot (zsh's default), so a hidden
          // `.ssh` below its folder is not among what it reads.
          const std::size_t from = real == "/" ? 1 : real.size() + 1;
          if (!pattern || place.compare(from, 1, ".") != 0) note(place);
        }
      }
    }
  }
  }
  if (named.empty()) return std::nullopt;
  auto shown = [&](const std::string& place) {
    if (!data_real.empty() && within(place, data_real)) return std::string("Tolk's own data folder");
    if (!home_real.empty() && within(place, home_real)) return "~" + place.substr(home_real.size());
    return place;
  };
  std::vector<std::string> names;
  for (const std::string& place : named) {
    std::string n = shown(place);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  const std::size_t listed = std::min(names.size(), kMaxHiddenPlacesNamed);
  const std::size_t more = names.size() - listed;
  std::string list;
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) list += (i + 1 == listed && more == 0) ? " and " : ", ";
    list += names[i];
  }
  if (more > 0) list += " and " + std::to_string(more) + " more private place" + (more == 1 ? "" : "s");
  const bool one = names.size() == 1;
  return "\n\n[tolk] " + list + (one ? " is" : " are") + " hidden from read-only checks; " + (one ? "its" : "their") +
         " contents are not shown. Tell the user so: what this result shows of " + (one ? "it" : "them") +
         " (empty, missing, smaller) is not the truth. To look, run the command again with `changes_system: true`, "
         "so the user is asked.";
}

std::string closed_ports_note(std::string_view reached) {
  return "[tolk] This ran as a read-only check, and this machine's own ports are closed to read-only checks, so " +
         std::string(reached) +
         " was not reached; the service there may well be up. Say so to the user rather than calling it down.";
}

tools::safety::PrivateKnown private_known_of(const nlohmann::json& input) {
  BoxKnown known = box_known_of(input);
  tools::safety::PrivateKnown out;
  if (!known.data_dir.empty()) out.data_folders.push_back(std::move(known.data_dir));
  // A read of a file a secret went into asks first (the decision); once approved, it reads.
  if (!get_bool(input, kHarnessApprovedKey).value_or(false)) out.private_files = std::move(known.private_files);
  return out;
}

BoxKnown reader_box_known(const nlohmann::json& input) {
  BoxKnown known = box_known_of(input);
  if (get_bool(input, kHarnessApprovedKey).value_or(false)) known.private_files.clear();
  return known;
}

nlohmann::json box_known_json(const BoxKnown& known) {
  return nlohmann::json{{"data_dir", known.data_dir}, {"private_files", known.private_files}};
}

}  // namespace tolk::platform::macos
