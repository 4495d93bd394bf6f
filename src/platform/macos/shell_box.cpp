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
#include "tolk-tools/home_search_wait.hpp"
#include "tolk-tools/sensitive_paths.hpp"
#include "tolk-tools/shell_read.hpp"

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

// Entries of a private folder looked at for a file with a second name, at most.
constexpr std::size_t kMaxPrivateFolderEntries = 10'000;

// The files of a private folder of the home (a key folder, the data folder) that have more
// than one name on disk: hiding the folder does not hide their other names. A folder too large
// to look through is named in `too_large`.
struct ManyNamed {
  struct File {
    std::string path;
    struct stat st {};
  };
  std::vector<File> files;
  std::optional<std::string> too_large;
};
ManyNamed many_named_files_in(const std::string& folder) {
  ManyNamed out;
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
        out.too_large = folder;
        return out;
      }
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(child);
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        out.files.push_back({child, st});
      }
    }
    ::closedir(d);
  }
  return out;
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
    if (found.pending != SearchPending::None) {
      out.unavailable = std::string(found.pending == SearchPending::FirstSearch ? tools::kHomeFirstSearchWait
                                                                                : tools::kHomeRecheckWait);
      return out;
    }
    if (found.too_large) {
      out.unavailable = "the home folder holds more than " + std::to_string(kMaxHomeEntriesSearched) +
                        " entries, too many to find every private file in it";
      return out;
    }
    wanted = std::move(found.paths);
    for (std::string_view rel : safety::startup_files_and_histories()) wanted.push_back(home + "/" + std::string(rel));
  }
  for (std::string_view p : safety::system_secrets()) wanted.emplace_back(p);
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
  // Every name of a hidden file that has more than one: the names the search found are hidden
  // with it. A name it could not have found (outside what was searched, or in a folder it does
  // not enter) leaves no box, since the box would show the file under that name.
  struct Names {
    nlink_t count = 0;
    std::string first;           // as found
    std::set<std::string> seen;  // real paths
  };
  std::map<std::pair<dev_t, ino_t>, Names> names;
  auto note = [&names](const struct stat& st, const std::string& path, const std::string& real) {
    Names& n = names[{st.st_dev, st.st_ino}];
    n.count = st.st_nlink;
    if (n.first.empty()) n.first = path;
    n.seen.insert(real);
  };
  for (const std::string& path : wanted) {
    const std::string real = real_or_empty(path);
    if (real.empty() || real == "/") continue;
    // The user's own home is never hidden whole: only what lies in it.
    if (!home_real.empty() && within(home_real, real)) continue;
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      note(st, path, real);
    } else if (S_ISDIR(st.st_mode) && ((!home_real.empty() && within(real, home_real)) || path == known.data_dir)) {
      const ManyNamed inside = many_named_files_in(real);
      if (inside.too_large) {
        out.unavailable =
            "a private file (" + *inside.too_large + ") has another name on disk that the box cannot hide";
        return out;
      }
      for (const ManyNamed::File& f : inside.files) note(f.st, f.path, f.path);
    }
    hidden.insert(real);
  }
  for (const auto& [id, named] : names) {
    std::set<std::string> all = named.seen;
    for (const std::string& other : names_found(home, id.first, id.second)) {
      if (const std::string real = real_or_empty(other); !real.empty()) all.insert(real);
    }
    if (all.size() < named.count) {
      // A certificate or key store named like a key, whose other name is in a package store
      // outside what was searched (pnpm links its files): only a private key's other name is
      // worth refusing the box for.
      const std::string name = ascii_lower(named.first.substr(named.first.rfind('/') + 1));
      if (!safety::named_like_key_file(name) || safety::may_name_a_credential_place(name) ||
          safety::file_holds_private_key(real_or_empty(named.first))) {
        out.unavailable = "a private file (" + named.first + ") has another name on disk that the box cannot hide";
        return out;
      }
    }
    hidden.insert(all.begin(), all.end());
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

nlohmann::json box_known_json(const BoxKnown& known) {
  return nlohmann::json{{"data_dir", known.data_dir}, {"private_files", known.private_files}};
}

}  // namespace tolk::platform::macos
