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
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/env.hpp"
#include "core/host_facts.hpp"
#include "core/text.hpp"
#include "platform/macos/home_index.hpp"
#include "tolk-tools/command_effects.hpp"
#include "tolk-tools/home_search_wait.hpp"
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
    // What the start-up files load, read from them now (never by running a shell).
    const safety::ShellStartup startup = safety::shell_startup_files(home);
    wanted.insert(wanted.end(), startup.files.begin(), startup.files.end());
    wanted.insert(wanted.end(), startup.folders.begin(), startup.folders.end());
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

namespace {

constexpr std::string_view kHiddenWhat = "a private file that read-only checks cannot see";

// The regular files with more than one name in a folder (links not followed), at most
// kMaxPrivateFolderEntries entries; false when the folder holds more.
bool files_with_other_names(const std::string& folder, std::map<std::pair<dev_t, ino_t>, std::string>& out) {
  const ManyNamed found = many_named_files_in(folder);
  if (found.too_large) return false;
  for (const ManyNamed::File& f : found.files) out.emplace(std::pair{f.st.st_dev, f.st.st_ino}, f.path);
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

}  // namespace

namespace {

// Programs whose operands are text, never a file or folder they read.
constexpr std::string_view kTextOnly[] = {"echo",   "printf", "print", "expr", "seq",    "sleep", "true",
                                          "false",  ":",      "which", "type", "whence", "hash",  "alias",
                                          "export", "unset",  "let",   "kill", "exit",   "return"};
// Programs that read every folder they are given whole, with everything below it.
constexpr std::string_view kWholeReaders[] = {"du",    "find", "tar", "bsdtar", "rsync", "zip",
                                              "ditto", "rg",   "ag",  "tree",   "git",   "ncdu"};
// Programs that read the folder they stand in when no path is given.
constexpr std::string_view kReadWhereTheyStand[] = {"ls", "du", "find", "tree", "rg", "ag", "git"};

bool listed(std::string_view program, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), program) != names.end();
}

// A short-option cluster (`-rn`) or a long option sets one of these.
bool sets_option(std::span<const std::string> args, std::string_view letters,
                 std::initializer_list<std::string_view> longs) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a.starts_with("--")) {
      for (std::string_view l : longs)
        if (a == l || a.starts_with(std::string(l) + "=")) return true;
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_of(letters, 1) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The program reads a folder it is given whole: a folder reader, or a lister, searcher or
// copier told to recurse.
bool reads_folders_whole(std::string_view program, std::span<const std::string> args) {
  if (listed(program, kWholeReaders)) return true;
  if (tolk::one_of(program, {"grep", "egrep", "fgrep", "zgrep"}))
    return sets_option(args, "rR", {"--recursive", "--dereference-recursive", "--directories=recurse"}) ||
           std::adjacent_find(args.begin(), args.end(), [](const std::string& a, const std::string& b) {
             return a == "-d" && b == "recurse";
           }) != args.end();
  if (program == "ls") return sets_option(args, "R", {"--recursive"});
  if (tolk::one_of(program, {"cp", "scp"})) return sets_option(args, "rRa", {"--recursive", "--archive"});
  if (tolk::one_of(program, {"diff", "xattr", "chmod", "chown"})) return sets_option(args, "rR", {"--recursive"});
  return false;
}

// Where a word of a command may lead: the word as a path (a pattern by the folder its first
// bare wildcard stands in), or, for a word built from an expansion, the folder its fixed front
// names. An option's value counts when it is spelt as a place (`--file=~/.netrc`).
struct Reach {
  std::string path;
  bool pattern = false;  // what lies below `path` is read only as far as a pattern matches
};
void word_reach(std::string word, std::string quoting, std::vector<Reach>& out) {
  if (quoting.size() != word.size()) quoting.assign(word.size(), '1');
  for (std::string_view home_word : {"${HOME}", "$HOME"}) {
    if (word.starts_with(home_word) && quoting.compare(0, home_word.size(), std::string(home_word.size(), '0')) != 0) {
      word = "~" + word.substr(home_word.size());
      quoting = "1" + quoting.substr(home_word.size());
    }
  }
  if (word.empty() || word.find("://") != std::string::npos) return;
  if (word.front() == '-') {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) return;
    const std::string value = word.substr(eq + 1);
    if (value.starts_with("/") || value.starts_with("~") || value.starts_with("$HOME"))
      word_reach(value, quoting.substr(eq + 1), out);
    return;
  }
  std::size_t cut = std::string::npos;
  bool pattern = false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (quoting[k] == '0') continue;
    const bool expansion = word[k] == '$' || word[k] == '`';
    if (expansion || (quoting[k] == '1' && std::string_view("*?[").find(word[k]) != std::string_view::npos)) {
      cut = k;
      pattern = true;
      if (expansion) {
        // Only a fixed front that names a folder says where an expansion leads.
        const std::size_t slash = word.rfind('/', k);
        if (slash == std::string::npos) return;
      }
      break;
    }
  }
  if (!pattern) {
    out.push_back({word, false});
    return;
  }
  const std::size_t slash = word.rfind('/', cut);
  out.push_back({slash == std::string::npos ? std::string(".") : word.substr(0, slash == 0 ? 1 : slash), true});
}

// The places one simple command of a line reaches, and the folder it leaves the line in (a `cd`
// goes there; a `cd` whose folder cannot be read from the line leaves it unknown, empty).
struct CommandReach {
  std::vector<Reach> paths;
  bool whole = false;  // a folder among `paths` is read with everything below it
};
CommandReach command_reach(std::string_view simple, const std::string& home, std::string& cwd) {
  CommandReach reach;
  const safety::ShellWords sw = safety::shell_words(simple);
  std::vector<std::string> words, quoting;
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    if (!sw.redirect[i]) {
      words.push_back(sw.words[i]);
      quoting.push_back(sw.quoting[i]);
      continue;
    }
    // A redirection's file is reached, whatever the program; a here-string's word is text.
    const std::string& op = sw.words[i];
    const std::size_t mark = op.find_first_not_of("0123456789&");
    const std::size_t end = op.find_first_not_of("<>&|-", mark == std::string::npos ? op.size() : mark);
    const bool here = op.compare(mark == std::string::npos ? op.size() : mark, 2, "<<") == 0;
    if (end != std::string::npos) {
      if (!here) word_reach(op.substr(end), sw.quoting[i].substr(end), reach.paths);
    } else if (i + 1 < sw.words.size()) {
      ++i;
      if (!here && !op.ends_with("&")) word_reach(sw.words[i], sw.quoting[i], reach.paths);
    }
  }
  const std::size_t leader = safety::skip_command_prefixes(words, 0);
  // An assignment's value may name a place (`F=~/.netrc cmd`).
  for (std::size_t i = 0; i < leader && i < words.size(); ++i) {
    if (const std::size_t eq = words[i].find('='); safety::is_assignment(words[i]))
      word_reach(words[i].substr(eq + 1), quoting[i].substr(eq + 1), reach.paths);
  }
  if (leader >= words.size()) return reach;
  const std::string program = to_lower(safety::normalize_leader(words[leader]));
  const std::span<const std::string> args(words.begin() + static_cast<std::ptrdiff_t>(leader) + 1, words.end());
  if (program == "cd" || program == "pushd") {
    std::string to = home;
    for (const std::string& a : args)
      if (!a.starts_with("-") || a == "-") {
        to = a;
        break;
      }
    const std::string expanded = safety::expand_home(to, home);
    if (expanded.empty() || to == "-" || to.find_first_of("$`*?[") != std::string::npos ||
        (expanded.front() != '/' && cwd.empty())) {
      cwd.clear();
    } else {
      cwd = safety::collapse_dot_segments(expanded.front() == '/' ? expanded : cwd + "/" + expanded);
    }
    return reach;
  }
  // A program run from a place reaches it; one found by its name on the search path does not.
  if (words[leader].find('/') != std::string::npos) word_reach(words[leader], quoting[leader], reach.paths);
  if (listed(program, kTextOnly)) return reach;
  // A search program's pattern is what it looks for, not a place.
  const std::optional<std::size_t> pattern = tools::safety::search_pattern_index(program, args);
  const std::size_t before = reach.paths.size();
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (pattern && k == *pattern) continue;
    const std::size_t at = leader + 1 + k;
    word_reach(args[k], quoting[at], reach.paths);
  }
  reach.whole = reads_folders_whole(program, args);
  if (reach.paths.size() == before && (listed(program, kReadWhereTheyStand) || (reach.whole && program != "cp")))
    reach.paths.push_back({".", false});
  return reach;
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
  // What each command the shell runs reaches, read as the shell reads the line: a here-document
  // is its program's input, arithmetic is numbers, and a folder holding a hidden place counts
  // only for a program that reads the folder whole.
  std::string here = cwd;
  const auto line = safety::shared_commands_to_judge(command, safety::AlsoCut::None);
  for (const safety::SimpleCommand& c : line->commands) {
    if (c.arithmetic || !c.expanded_word.empty()) continue;
    const CommandReach reach = command_reach(c.text, home, here);
    for (const auto& [part, pattern] : reach.paths) {
      std::string written = safety::expand_home(part, home);
      if (written.empty()) continue;
      if (written.front() != '/') {
        if (here.empty()) continue;
        written = here + "/" + written;
      }
      const std::string lexical = safety::collapse_dot_segments(written);
      const std::string real = resolved_as_far_as_exists(lexical);
      if (real == "/" || lexical == "/") continue;  // the root holds everything; naming it says nothing
      for (const std::string& place : hidden) {
        if (within(real, place) || within(lexical, place)) {
          note(place);
        } else if (reach.whole && within(place, real) && place != real) {
          // A pattern matches no name that begins with a dot (zsh's default), so a hidden
          // `.ssh` below its folder is not among what it reads.
          const std::size_t from = real == "/" ? 1 : real.size() + 1;
          if (!pattern || place.compare(from, 1, ".") != 0) note(place);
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
