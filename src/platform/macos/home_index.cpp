#include "platform/macos/home_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/text.hpp"
#include "tolk-tools/sensitive_paths.hpp"

namespace tolk::platform::macos {

namespace {

namespace safety = tools::safety;

// One folder of the home as it was last listed: what of it is private, and what is entered.
struct FolderState {
  struct timespec mtime {};
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec listed {};               // when it was listed (the file system's clock)
  std::vector<std::string> folders;        // entered, by name
  std::vector<std::string> private_names;  // private by name or by what they hold
  std::vector<std::string> key_names;      // of those, the files private by what they hold
  std::size_t entries = 0;
};

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
// A time this close to a listing may hide a change within the file system's clock tick (a
// second on some), so the folder or file is looked at again.
struct timespec settled(struct timespec t) {
  t.tv_sec -= kTimestampSlackSeconds;
  return t;
}

// Folders that tools fill with software and downloads (installed toolchains and packages,
// caches a reclaim empties): searched for keys by what they hold and for the tools' own token
// files by path, but not for private names, which packages use for code of their own (a
// `cookies` module, a test key named `id_rsa` that is public).
bool is_software_store(std::string_view name, const std::string& path, const std::string& home) {
  static constexpr std::string_view kStores[] = {
      "node_modules", "site-packages", "dist-packages", "__pycache__", ".rustup", ".pyenv",     ".nvm",
      ".rbenv",       ".sdkman",       ".gradle",       ".m2",         ".conda",  "miniconda3", "anaconda3",
      ".deno",        ".bun",          "vendor",        ".venv",       "venv",    ".tox"};
  if (std::find(std::begin(kStores), std::end(kStores), name) != std::end(kStores)) return true;
  return safety::is_reclaimed_cache(path, home);
}

// The home's private files by name and by content, kept between calls: a folder whose time has
// not changed since it was listed is not listed again, and only a small file that is new or
// changed since is opened, for its first bytes. A key written in place into an existing file
// changes the file's time, not its folder's, and is found when that folder next changes.
class HomeIndex {
 public:
  HomeSearch refresh(const std::string& home, const std::string& home_real) {
    std::lock_guard lock(mu_);
    if (!homes_.contains(home) && homes_.size() >= kMaxHomesKept) homes_.clear();
    auto& folders = homes_[home];
    Walk w{home, {}, std::move(folders), {}, 0};
    const int fd = ::open(home_real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(w, fd, home, 0, false);
    folders = std::move(w.next);
    if (w.seen > kMaxHomeEntriesSearched) {
      folders.clear();
      w.found.too_large = true;
    }
    return std::move(w.found);
  }

 private:
  struct Walk {
    const std::string& home;
    HomeSearch found;
    std::unordered_map<std::string, FolderState> prev;
    std::unordered_map<std::string, FolderState> next;
    std::size_t seen;
  };

  // The folder is as it was listed: same identity, same time, and that time well before the
  // listing (a change within the file system's clock tick would not show in it).
  static bool unchanged(const FolderState& old, const struct stat& st) {
    return same_time(old.mtime, st.st_mtim) && old.dev == st.st_dev && old.ino == st.st_ino &&
           before(st.st_mtim, settled(old.listed));
  }

  static void keep(Walk& w, const std::string& path, const FolderState& st) {
    for (const std::string& n : st.private_names) w.found.paths.push_back(path + "/" + n);
  }

  void walk(Walk& w, int dir_fd, const std::string& path, int depth, bool in_store) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) {
      ::close(dir_fd);
      return;
    }
    FolderState state;
    const auto old = w.prev.find(path);
    const bool had = old != w.prev.end();
    if (had && unchanged(old->second, st)) {
      state = std::move(old->second);
      w.seen += state.entries;
      keep(w, path, state);
    } else {
      state = list(w, dir_fd, path, st, in_store, had ? &old->second : nullptr);
    }
    if (w.seen > kMaxHomeEntriesSearched) {
      ::close(dir_fd);
      return;
    }
    const std::vector<std::string> folders = state.folders;
    w.next.emplace(path, std::move(state));
    if (depth < kMaxHomeDepth) {
      for (const std::string& name : folders) {
        const std::string child = path + "/" + name;
        // An unchanged folder with no folder in it is taken as it was, without opening it.
        struct stat cst {};
        if (::fstatat(dir_fd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(cst.st_mode)) continue;
        if (const auto leaf = w.prev.find(child);
            leaf != w.prev.end() && leaf->second.folders.empty() && unchanged(leaf->second, cst)) {
          w.seen += leaf->second.entries;
          keep(w, child, leaf->second);
          w.next.emplace(child, std::move(leaf->second));
          if (w.seen > kMaxHomeEntriesSearched) break;
          continue;
        }
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        walk(w, fd, child, depth + 1, in_store || is_software_store(name, child, w.home));
        if (w.seen > kMaxHomeEntriesSearched) break;
      }
    }
    ::close(dir_fd);
  }

  static FolderState list(Walk& w, int dir_fd, const std::string& path, const struct stat& st, bool in_store,
                          const FolderState* old) {
    FolderState state;
    state.mtime = st.st_mtim;
    state.dev = st.st_dev;
    state.ino = st.st_ino;
    ::clock_gettime(CLOCK_REALTIME, &state.listed);
    const int again = ::dup(dir_fd);
    if (again < 0) return state;
    DIR* dir = ::fdopendir(again);
    if (dir == nullptr) {
      ::close(again);
      return state;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++state.entries;
      if (++w.seen > kMaxHomeEntriesSearched) break;
      const std::string child = path + "/" + std::string(name);
      if (private_by_name(name, child, w.home, in_store)) {
        state.private_names.emplace_back(name);
        continue;
      }
      if (e->d_type == DT_DIR) {
        if (!(name == "objects" && path.ends_with("/.git"))) state.folders.emplace_back(name);
        continue;
      }
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      struct stat fst {};
      if (::fstatat(::dirfd(dir), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(fst.st_mode)) {
        state.folders.emplace_back(name);
        continue;
      }
      if (!S_ISREG(fst.st_mode) || fst.st_size < static_cast<off_t>(kMinKeyFileBytes) ||
          fst.st_size > static_cast<off_t>(safety::kMaxKeyFileBytes))
        continue;
      // Unchanged since the last listing: what it held then, it holds now.
      const bool unchanged =
          old && before(fst.st_ctim, settled(old->listed)) && before(fst.st_mtim, settled(old->listed));
      const bool key = unchanged ? std::find(old->key_names.begin(), old->key_names.end(), name) != old->key_names.end()
                                 : holds_key_at(::dirfd(dir), e->d_name);
      if (key) {
        state.private_names.emplace_back(name);
        state.key_names.emplace_back(name);
      }
    }
    ::closedir(dir);
    keep(w, path, state);
    return state;
  }

  static bool private_by_name(std::string_view name, const std::string& path, const std::string& home, bool in_store) {
    const std::string lower = ascii_lower(name);
    if (in_store) return !safety::private_by_name_anywhere(lower) && safety::credential_place(path, home).has_value();
    return safety::may_name_a_private_file(lower) && safety::private_place(path, home).has_value();
  }

  static bool holds_key_at(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool key = safety::head_starts_like_private_key(fd);
    ::close(fd);
    return key;
  }

  // The homes searched lately (one in the application; tests and benches use several).
  static constexpr std::size_t kMaxHomesKept = 4;
  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, FolderState>> homes_;
};

HomeIndex& home_index() {
  static HomeIndex index;
  return index;
}

}  // namespace

HomeSearch search_home(const std::string& home, const std::string& home_real) {
  return home_index().refresh(home, home_real);
}

}  // namespace tolk::platform::macos
