#include "platform/macos/home_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "tolk-tools/key_content.hpp"
#include "tolk-tools/sensitive_paths.hpp"

namespace tolk::platform::macos {

namespace {

namespace safety = tools::safety;

std::atomic<std::int64_t>& startup_wait_ms() {
  static std::atomic<std::int64_t> ms{kStartupSearchWait.count()};
  return ms;
}
std::chrono::milliseconds startup_wait() { return std::chrono::milliseconds(startup_wait_ms().load()); }

constexpr std::uint32_t kNone = UINT32_MAX;
constexpr std::int64_t kSlackNs = std::int64_t{kTimestampSlackSeconds} * 1'000'000'000;

std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
// The program's clock, which tests move: what a listing is compared with later.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().now().time_since_epoch()).count();
}

std::string real_or_empty(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// What a mark says of an entry of a folder.
enum MarkKind : std::uint32_t {
  kPrivateName = 1,  // private by its name and place
  kKeyContent = 2,   // a file that holds a private key
  kManyNames = 4,    // a regular file with more than one name
};

// One folder as it was listed. The kept search is a tree of these in one vector: a folder's
// own folders lie together, sorted by name, after it, so a search that brings it up to date
// finds a folder's old self by its parent's and its name.
struct Node {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t mtime_ns = 0;   // the folder's time when listed
  std::int64_t listed_ns = 0;  // when it was listed (0: it could not be)
  std::uint32_t parent = 0;
  std::uint32_t name = 0;  // offset of its name in the tree's names
  std::uint32_t first_child = 0, children = 0;
  std::uint32_t first_mark = 0, marks = 0;
  std::uint32_t first_id = 0, ids = 0;  // the files read for a key (their inode numbers, sorted)
  std::uint32_t entries = 0;
  std::uint32_t unused = 0;
};
static_assert(sizeof(Node) == 72, "Node is kept as its bytes");

// An entry of a folder that is private, or a file with more than one name.
struct Mark {
  std::uint64_t dev = 0, ino = 0;  // of a regular file (0: not looked at)
  std::uint32_t name = 0;
  std::uint32_t kind = 0;
};
static_assert(sizeof(Mark) == 24, "Mark is kept as its bytes");

// One searched tree: the home, or one configuration place.
struct Tree {
  std::string root;  // the path its results are given under: the HOME given, a place's real path
  bool config = false;
  bool too_large = false;
  std::size_t entries = 0;
  std::vector<Node> nodes;  // nodes[0] is the root
  std::string names;        // each name ends with a NUL
  std::vector<Mark> marks;
  std::vector<std::uint64_t> ids;

  std::string_view name(std::uint32_t at) const { return std::string_view(names.c_str() + at); }
  std::uint32_t intern(std::string_view n) {
    const auto at = static_cast<std::uint32_t>(names.size());
    names.append(n);
    names.push_back('\0');
    return at;
  }
  std::string path_of(std::uint32_t n) const {
    std::vector<std::uint32_t> chain;
    for (; n != 0; n = nodes[n].parent) chain.push_back(n);
    std::string p = root;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) (p += '/') += name(nodes[*it].name);
    return p;
  }
  std::size_t bytes() const {
    return nodes.capacity() * sizeof(Node) + names.capacity() + marks.capacity() * sizeof(Mark) +
           ids.capacity() * sizeof(std::uint64_t) + root.capacity() + sizeof(Tree);
  }
};
using TreePtr = std::shared_ptr<const Tree>;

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

bool holds_key_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  // The entry was a regular file a moment ago. Whatever took its place since cannot block the
  // reading (a FIFO opened without waiting gives nothing to read, a folder or socket fails).
  const bool key = safety::read_file_holds_private_key(fd);
  ::close(fd);
  return key;
}

// One search of a tree, brought up to date from the one before (`old`) or made afresh.
class Builder {
 public:
  Builder(Tree& out, const Tree* old, bool recheck, const std::string& home, std::size_t cap,
          const std::function<bool()>* cancelled)
      : out_(out), old_(old), recheck_(recheck), home_(home), cap_(cap), cancelled_(cancelled) {
    if (old_) {
      // About the size of the last search: the vectors hold what they need and no more.
      out_.nodes.reserve(old_->nodes.size() + 64);
      out_.names.reserve(old_->names.size() + 1024);
      out_.marks.reserve(old_->marks.size() + 64);
      out_.ids.reserve(old_->ids.size() + 1024);
    }
  }

  // Searches the tree whose root folder is `real` (results given under out.root).
  void run(const std::string& real) {
    out_.nodes.emplace_back();
    out_.nodes[0].name = out_.intern("");
    path_ = out_.root;
    const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) walk(0, fd, old_ && !old_->nodes.empty() ? 0 : kNone, 0, false);
  }
  bool cancelled() const { return cancelled_flag_; }

 private:
  // The folder is as it was listed: same identity, same time, and that time well before the
  // listing (a change within the file system's clock tick would not show in it).
  static bool unchanged(const Node& old, const struct stat& st) {
    return old.listed_ns != 0 && old.dev == st.st_dev && old.ino == st.st_ino && old.mtime_ns == ns_of(st.st_mtim) &&
           old.mtime_ns < old.listed_ns - kSlackNs;
  }

  bool stop_now() {
    if (stopped_) return true;
    if (cancelled_ && *cancelled_ && (*cancelled_)()) {
      cancelled_flag_ = true;
      stopped_ = true;
    }
    return stopped_;
  }

  void walk(std::uint32_t n, int fd, std::uint32_t old_n, int depth, bool in_store) {
    struct stat st {};
    if (stop_now() || ::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    const Node* o = old_n == kNone ? nullptr : &old_->nodes[old_n];
    // A folder that is another one now is listed afresh, and nothing it held is trusted.
    if (o && (o->dev != st.st_dev || o->ino != st.st_ino)) o = nullptr;
    out_.nodes[n].dev = st.st_dev;
    out_.nodes[n].ino = st.st_ino;
    out_.nodes[n].mtime_ns = ns_of(st.st_mtim);
    const bool kept = !recheck_ && o && unchanged(*o, st);
    std::vector<std::string> listed;
    if (kept) {
      copy_folder(n, *o);
    } else {
      list(n, fd, o, in_store, listed);
    }
    out_.entries += out_.nodes[n].entries;
    if (out_.entries > cap_) {
      out_.too_large = true;
      stopped_ = true;
    }
    const std::uint32_t count = depth >= kMaxHomeDepth ? 0
                                : kept                 ? o->children
                                                       : static_cast<std::uint32_t>(listed.size());
    const auto first = static_cast<std::uint32_t>(out_.nodes.size());
    out_.nodes[n].first_child = first;
    out_.nodes[n].children = count;
    for (std::uint32_t i = 0; i < count; ++i) {
      Node child;
      child.parent = n;
      child.name = out_.intern(kept ? old_->name(old_->nodes[o->first_child + i].name) : std::string_view(listed[i]));
      out_.nodes.push_back(child);
    }
    std::vector<std::string>().swap(listed);  // not held through the folders below
    const std::size_t path_size = path_.size();
    for (std::uint32_t i = 0; i < count && !stop_now(); ++i) {
      const std::string name(out_.name(out_.nodes[first + i].name));
      std::uint32_t old_child = kNone;
      if (o) old_child = kept ? o->first_child + i : find_child(*o, name);
      path_.resize(path_size);
      (path_ += '/') += name;
      if (!recheck_) {
        // An unchanged folder with no folder in it is taken as it was, without opening it.
        struct stat cst {};
        if (::fstatat(fd, name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(cst.st_mode)) continue;
        if (old_child != kNone && old_->nodes[old_child].children == 0 && unchanged(old_->nodes[old_child], cst)) {
          Node& c = out_.nodes[first + i];
          c.dev = cst.st_dev;
          c.ino = cst.st_ino;
          c.mtime_ns = ns_of(cst.st_mtim);
          copy_folder(first + i, old_->nodes[old_child]);
          out_.entries += c.entries;
          if (out_.entries > cap_) {
            out_.too_large = true;
            stopped_ = true;
          }
          continue;
        }
      }
      const int cfd = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd >= 0)
        walk(first + i, cfd, old_child, depth + 1, in_store || (!out_.config && is_software_store(name, path_, home_)));
    }
    path_.resize(path_size);
    ::close(fd);
  }

  std::uint32_t find_child(const Node& o, const std::string& name) const {
    std::uint32_t lo = o.first_child, hi = o.first_child + o.children;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const std::string_view m = old_->name(old_->nodes[mid].name);
      if (m == name) return mid;
      if (m < name) lo = mid + 1;
      else hi = mid;
    }
    return kNone;
  }

  void copy_folder(std::uint32_t n, const Node& o) {
    const auto first_mark = static_cast<std::uint32_t>(out_.marks.size());
    for (std::uint32_t k = 0; k < o.marks; ++k) {
      Mark m = old_->marks[o.first_mark + k];
      m.name = out_.intern(old_->name(m.name));
      out_.marks.push_back(m);
    }
    const auto first_id = static_cast<std::uint32_t>(out_.ids.size());
    out_.ids.insert(out_.ids.end(), old_->ids.begin() + o.first_id, old_->ids.begin() + o.first_id + o.ids);
    Node& node = out_.nodes[n];
    node.listed_ns = o.listed_ns;
    node.entries = o.entries;
    node.first_mark = first_mark;
    node.marks = o.marks;
    node.first_id = first_id;
    node.ids = o.ids;
  }

  // An entry of the folder being listed is private by its name and place.
  bool private_by_name(std::string_view name, bool in_store) const {
    const auto child = [&] { return path_ + "/" + std::string(name); };
    // In a configuration place every name is asked about: the lists say which are private there.
    if (out_.config) return safety::private_place(child(), home_).has_value();
    const std::string lower = ascii_lower(name);
    if (in_store)
      return !safety::private_by_name_anywhere(lower) && safety::credential_place(child(), home_).has_value();
    return safety::may_name_a_private_file(lower) && safety::private_place(child(), home_).has_value();
  }

  // What the last listing said of the file with this identity, when it was read then: whether
  // it held a key. None when it was not read.
  std::optional<bool> read_before(const Node& o, const struct stat& st) const {
    const auto begin = old_->ids.begin() + o.first_id, end = begin + o.ids;
    if (!std::binary_search(begin, end, static_cast<std::uint64_t>(st.st_ino))) return std::nullopt;
    for (std::uint32_t k = 0; k < o.marks; ++k) {
      const Mark& m = old_->marks[o.first_mark + k];
      if ((m.kind & kKeyContent) && m.ino == st.st_ino && m.dev == st.st_dev) return true;
    }
    return false;
  }

  void list(std::uint32_t n, int fd, const Node* o, bool in_store, std::vector<std::string>& folders) {
    const std::int64_t listed = now_ns();
    struct Found {
      std::string name;
      Mark mark;
    };
    std::vector<Found> found;
    std::vector<std::uint64_t> ids;
    std::uint32_t entries = 0;
    const int again = ::dup(fd);
    DIR* dir = again < 0 ? nullptr : ::fdopendir(again);
    if (dir == nullptr) {
      if (again >= 0) ::close(again);
      return;
    }
    ::rewinddir(dir);
    const std::string& path = path_;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ++entries;
      if (out_.entries + entries > cap_) break;
      if (private_by_name(name, in_store)) {
        Found f{std::string(name), {}};
        f.mark.kind = kPrivateName;
        struct stat fst {};
        if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) &&
            ::fstatat(::dirfd(dir), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode)) {
          f.mark.dev = fst.st_dev;
          f.mark.ino = fst.st_ino;
          if (fst.st_nlink > 1) f.mark.kind |= kManyNames;
        }
        found.push_back(std::move(f));
        continue;
      }
      // A repository's objects are compressed: they hold no key as text.
      const bool objects = name == "objects" && path.ends_with("/.git");
      if (e->d_type == DT_DIR) {
        if (!objects) folders.emplace_back(name);
        continue;
      }
      if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
      struct stat fst {};
      if (::fstatat(::dirfd(dir), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(fst.st_mode)) {
        if (!objects) folders.emplace_back(name);
        continue;
      }
      if (!S_ISREG(fst.st_mode)) continue;
      Mark mark;
      mark.dev = fst.st_dev;
      mark.ino = fst.st_ino;
      if (fst.st_nlink > 1) mark.kind |= kManyNames;
      if (fst.st_size >= static_cast<off_t>(kMinKeyFileBytes)) {
        ids.push_back(fst.st_ino);
        // Read before and unchanged since (same identity, both times well before that
        // listing): what it held then, it holds now.
        std::optional<bool> before;
        if (o && ns_of(fst.st_ctim) < o->listed_ns - kSlackNs && ns_of(fst.st_mtim) < o->listed_ns - kSlackNs)
          before = read_before(*o, fst);
        if (before ? *before : holds_key_at(::dirfd(dir), e->d_name)) mark.kind |= kKeyContent;
      }
      if (mark.kind != 0) found.push_back({std::string(name), mark});
    }
    ::closedir(dir);
    std::sort(folders.begin(), folders.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const auto first_mark = static_cast<std::uint32_t>(out_.marks.size());
    for (Found& f : found) {
      f.mark.name = out_.intern(f.name);
      out_.marks.push_back(f.mark);
    }
    const auto first_id = static_cast<std::uint32_t>(out_.ids.size());
    out_.ids.insert(out_.ids.end(), ids.begin(), ids.end());
    Node& node = out_.nodes[n];
    node.listed_ns = listed;
    node.entries = entries;
    node.first_mark = first_mark;
    node.marks = static_cast<std::uint32_t>(found.size());
    node.first_id = first_id;
    node.ids = static_cast<std::uint32_t>(ids.size());
  }

  Tree& out_;
  const Tree* old_;
  bool recheck_;
  const std::string& home_;
  std::size_t cap_;
  const std::function<bool()>* cancelled_;
  bool stopped_ = false;
  bool cancelled_flag_ = false;
  std::string path_;
};

struct Built {
  TreePtr tree;
  bool cancelled = false;
};

// Searches one tree: `real` is its root folder, `root` the path results are given under.
Built build(const std::string& root, const std::string& real, bool config, const std::string& home, const Tree* old,
            bool recheck, const std::function<bool()>* cancelled = nullptr) {
  auto tree = std::make_shared<Tree>();
  tree->root = root;
  tree->config = config;
  Builder b(*tree, old, recheck, home, config ? kMaxConfigEntriesSearched : kMaxHomeEntriesSearched, cancelled);
  b.run(real);
  return {std::move(tree), b.cancelled()};
}

// The configuration places to search now, as real paths: those that exist, each once, none
// inside another.
std::vector<std::string> config_roots() {
  std::vector<std::string> roots;
  for (const std::string& p : safety::system_key_places()) {
    const std::string real = real_or_empty(p);
    if (real.empty() || real == "/") continue;
    roots.push_back(real);
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<std::string> out;
  for (const std::string& r : roots)
    if (out.empty() || !(r.starts_with(out.back()) && r.size() > out.back().size() && r[out.back().size()] == '/'))
      out.push_back(r);
  return out;
}

std::vector<TreePtr> build_configs(const std::vector<TreePtr>& old, const std::string& home, bool recheck,
                                   const std::function<bool()>* cancelled) {
  std::vector<TreePtr> out;
  for (const std::string& root : config_roots()) {
    const Tree* before = nullptr;
    for (const TreePtr& t : old)
      if (t && t->root == root) before = t.get();
    Built b = build(root, root, true, home, before, recheck, cancelled);
    if (b.cancelled) return {};
    out.push_back(std::move(b.tree));
  }
  return out;
}

void add_private_paths(const Tree& t, std::vector<std::string>& paths) {
  for (std::uint32_t n = 0; n < t.nodes.size(); ++n) {
    const Node& node = t.nodes[n];
    std::string folder;
    for (std::uint32_t k = 0; k < node.marks; ++k) {
      const Mark& m = t.marks[node.first_mark + k];
      if (!(m.kind & (kPrivateName | kKeyContent))) continue;
      if (folder.empty()) folder = t.path_of(n);
      paths.push_back(folder + "/" + std::string(t.name(m.name)));
    }
  }
}

// --- the kept file -----------------------------------------------------------------------------

constexpr char kMagic[8] = {'T', 'o', 'l', 'k', 'H', 'S', 'r', 'c'};
constexpr std::uint32_t kKeptVersion = 1;
constexpr std::size_t kDigestChars = 64;

struct Kept {
  TreePtr home;
  std::vector<TreePtr> configs;
};

template <class T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string& out, std::string_view s) {
  put(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

std::string serialize(const std::string& home, const std::string& home_real, const std::vector<TreePtr>& trees) {
  std::string out(kMagic, sizeof kMagic);
  put(out, kKeptVersion);
  put(out, now_ns());
  put_text(out, home);
  put_text(out, home_real);
  put(out, static_cast<std::uint32_t>(trees.size()));
  for (const TreePtr& t : trees) {
    put_text(out, t->root);
    put(out, static_cast<std::uint32_t>(t->config));
    put(out, static_cast<std::uint64_t>(t->entries));
    put(out, static_cast<std::uint32_t>(t->nodes.size()));
    put(out, static_cast<std::uint32_t>(t->names.size()));
    put(out, static_cast<std::uint32_t>(t->marks.size()));
    put(out, static_cast<std::uint32_t>(t->ids.size()));
    out.append(reinterpret_cast<const char*>(t->nodes.data()), t->nodes.size() * sizeof(Node));
    out.append(t->names);
    out.append(reinterpret_cast<const char*>(t->marks.data()), t->marks.size() * sizeof(Mark));
    out.append(reinterpret_cast<const char*>(t->ids.data()), t->ids.size() * sizeof(std::uint64_t));
  }
  Sha256 digest;
  out += digest.update(out).finish_hex();
  return out;
}

// Reads the kept file's bytes in order; any read past the end fails the whole reading.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <class T>
  bool get(T& v) {
    if (bytes_.size() - at_ < sizeof v) return false;
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return true;
  }
  bool get_bytes(std::size_t n, std::string_view& out) {
    if (bytes_.size() - at_ < n) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool get_text(std::string& s) {
    std::uint32_t n = 0;
    std::string_view v;
    if (!get(n) || !get_bytes(n, v)) return false;
    s.assign(v);
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

bool valid_entry_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

// The tree is whole and consistent: every range inside its vectors, every name a plain name,
// each folder the child of exactly one other, and nothing listed after the file was written.
bool valid_tree(const Tree& t, std::int64_t saved_ns) {
  const auto nodes = static_cast<std::uint64_t>(t.nodes.size());
  if (nodes == 0 || t.names.empty() || t.names.back() != '\0') return false;
  auto name_ok = [&](std::uint32_t at, bool root) {
    if (at >= t.names.size()) return false;
    const std::string_view n = t.name(at);
    return root ? n.empty() : valid_entry_name(n);
  };
  std::vector<bool> reached(t.nodes.size(), false);
  for (std::uint64_t n = 0; n < nodes; ++n) {
    const Node& node = t.nodes[n];
    if (!name_ok(node.name, n == 0) || node.listed_ns > saved_ns) return false;
    if (std::uint64_t{node.first_child} + node.children > nodes || (node.children > 0 && node.first_child <= n))
      return false;
    if (std::uint64_t{node.first_mark} + node.marks > t.marks.size() ||
        std::uint64_t{node.first_id} + node.ids > t.ids.size())
      return false;
    if (!std::is_sorted(t.ids.begin() + node.first_id, t.ids.begin() + node.first_id + node.ids)) return false;
    for (std::uint32_t k = 0; k < node.marks; ++k)
      if (!name_ok(t.marks[node.first_mark + k].name, false)) return false;
    for (std::uint32_t c = node.first_child; c < node.first_child + node.children; ++c) {
      if (reached[c] || t.nodes[c].parent != n) return false;
      reached[c] = true;
    }
  }
  return std::count(reached.begin() + 1, reached.end(), true) == static_cast<std::ptrdiff_t>(nodes - 1);
}

std::optional<Kept> parse_kept(std::string_view bytes, const std::string& home, const std::string& home_real,
                               const std::vector<std::string>& roots) {
  if (bytes.size() < sizeof kMagic + kDigestChars) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - kDigestChars);
  Sha256 digest;
  if (digest.update(body).finish_hex() != bytes.substr(body.size())) return std::nullopt;
  Reader r(body);
  std::string_view magic;
  std::uint32_t version = 0, trees = 0;
  std::int64_t saved_ns = 0;
  std::string kept_home, kept_real;
  if (!r.get_bytes(sizeof kMagic, magic) || magic != std::string_view(kMagic, sizeof kMagic) || !r.get(version) ||
      version != kKeptVersion || !r.get(saved_ns) || !r.get_text(kept_home) || !r.get_text(kept_real) || !r.get(trees))
    return std::nullopt;
  // Kept for another home, or written later than now (a clock set back): searched afresh.
  if (kept_home != home || kept_real != home_real || saved_ns > now_ns() + kSlackNs) return std::nullopt;
  Kept kept;
  for (std::uint32_t i = 0; i < trees; ++i) {
    auto t = std::make_shared<Tree>();
    std::uint32_t config = 0, nodes = 0, names = 0, marks = 0, ids = 0;
    std::uint64_t entries = 0;
    std::string_view raw_nodes, raw_names, raw_marks, raw_ids;
    if (!r.get_text(t->root) || !r.get(config) || !r.get(entries) || !r.get(nodes) || !r.get(names) || !r.get(marks) ||
        !r.get(ids) || !r.get_bytes(std::size_t{nodes} * sizeof(Node), raw_nodes) || !r.get_bytes(names, raw_names) ||
        !r.get_bytes(std::size_t{marks} * sizeof(Mark), raw_marks) ||
        !r.get_bytes(std::size_t{ids} * sizeof(std::uint64_t), raw_ids))
      return std::nullopt;
    t->config = config != 0;
    t->entries = entries;
    t->nodes.resize(nodes);
    std::memcpy(t->nodes.data(), raw_nodes.data(), raw_nodes.size());
    t->names.assign(raw_names);
    t->marks.resize(marks);
    std::memcpy(t->marks.data(), raw_marks.data(), raw_marks.size());
    t->ids.resize(ids);
    std::memcpy(t->ids.data(), raw_ids.data(), raw_ids.size());
    if (!valid_tree(*t, saved_ns)) return std::nullopt;
    if (!t->config) {
      if (i != 0 || t->root != home) return std::nullopt;
      kept.home = std::move(t);
    } else if (std::find(roots.begin(), roots.end(), t->root) != roots.end()) {
      kept.configs.push_back(std::move(t));
    }
  }
  if (!r.done() || !kept.home) return std::nullopt;
  return kept;
}

// The file begins like a kept search of this version and of `home` (whether it is whole is
// found when it is read).
bool looks_kept(const std::filesystem::path& file, const std::string& home) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(sizeof kMagic + sizeof kKeptVersion + sizeof(std::int64_t) + sizeof(std::uint32_t) + home.size(),
                   '\0');
  const bool read_whole = ::read(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  ::close(fd);
  Reader r(head);
  std::string_view magic;
  std::uint32_t version = 0;
  std::int64_t saved_ns = 0;
  std::string kept_home;
  return read_whole && r.get_bytes(sizeof kMagic, magic) && magic == std::string_view(kMagic, sizeof kMagic) &&
         r.get(version) && version == kKeptVersion && r.get(saved_ns) && r.get_text(kept_home) && kept_home == home;
}

// --- the searches of this process ------------------------------------------------------------

class HomeIndex {
 public:
  HomeSearch search(const std::string& home, const std::string& home_real) {
    std::unique_lock lock(mu_);
    if (entry(home).starting != SearchPending::None) {
      // A small home's start-up search is done within the wait; a large one's call asks.
      started_.wait_for(lock, startup_wait(), [&] { return entry(home).starting == SearchPending::None; });
      if (const SearchPending still = entry(home).starting; still != SearchPending::None) return {{}, false, still};
    }
    Home& h = entry(home);
    h.tree = build(home, home_real, false, home, h.tree.get(), false).tree;
    configs_ = build_configs(configs_, home, false, nullptr);
    return result(*h.tree);
  }

  std::vector<std::string> names_of(const std::string& home, dev_t dev, ino_t ino) {
    std::vector<TreePtr> trees;
    {
      std::lock_guard lock(mu_);
      if (auto it = homes_.find(home); it != homes_.end() && it->second.tree) trees.push_back(it->second.tree);
      trees.insert(trees.end(), configs_.begin(), configs_.end());
    }
    std::vector<std::string> out;
    for (const TreePtr& t : trees) {
      for (std::uint32_t n = 0; n < t->nodes.size(); ++n) {
        const Node& node = t->nodes[n];
        for (std::uint32_t k = 0; k < node.marks; ++k) {
          const Mark& m = t->marks[node.first_mark + k];
          if (m.ino == static_cast<std::uint64_t>(ino) && m.dev == static_cast<std::uint64_t>(dev) && m.ino != 0)
            out.push_back(t->path_of(n) + "/" + std::string(t->name(m.name)));
        }
      }
    }
    return out;
  }

  void begin_start(const std::string& home, SearchPending kind) {
    std::lock_guard lock(mu_);
    entry(home).starting = kind;
  }
  void end_start(const std::string& home) {
    {
      std::lock_guard lock(mu_);
      if (auto it = homes_.find(home); it != homes_.end()) it->second.starting = SearchPending::None;
    }
    started_.notify_all();
  }
  void install(const std::string& home, TreePtr tree, std::vector<TreePtr> configs) {
    {
      std::lock_guard lock(mu_);
      Home& h = entry(home);
      h.tree = std::move(tree);
      h.starting = SearchPending::None;
      configs_ = std::move(configs);
    }
    started_.notify_all();
  }
  // What to keep of `home`: none when it is too large to keep.
  std::optional<std::vector<TreePtr>> to_keep(const std::string& home) {
    std::lock_guard lock(mu_);
    auto it = homes_.find(home);
    if (it == homes_.end() || !it->second.tree || it->second.tree->too_large) return std::nullopt;
    std::vector<TreePtr> trees{it->second.tree};
    trees.insert(trees.end(), configs_.begin(), configs_.end());
    return trees;
  }
  // The search of `home` and of the configuration places as they are now.
  Kept snapshot(const std::string& home) {
    std::lock_guard lock(mu_);
    Kept out;
    if (auto it = homes_.find(home); it != homes_.end()) out.home = it->second.tree;
    out.configs = configs_;
    return out;
  }
  HomeSearchSize size(const std::string& home) {
    std::lock_guard lock(mu_);
    HomeSearchSize s;
    if (auto it = homes_.find(home); it != homes_.end() && it->second.tree) {
      s.entries = it->second.tree->entries;
      s.folders = it->second.tree->nodes.size();
      s.bytes = it->second.tree->bytes();
    }
    return s;
  }
  void forget() {
    std::lock_guard lock(mu_);
    std::erase_if(homes_, [](const auto& h) { return h.second.starting == SearchPending::None; });
    configs_.clear();
  }

 private:
  struct Home {
    TreePtr tree;
    SearchPending starting = SearchPending::None;
  };

  Home& entry(const std::string& home) {
    // The homes searched lately: one in the application; tests and benches use several.
    if (!homes_.contains(home) && homes_.size() >= kMaxHomesKept)
      std::erase_if(homes_, [](const auto& h) { return h.second.starting == SearchPending::None; });
    return homes_[home];
  }

  HomeSearch result(const Tree& home) const {
    HomeSearch out;
    out.too_large = home.too_large;
    if (out.too_large) return out;
    add_private_paths(home, out.paths);
    for (const TreePtr& c : configs_) {
      // A configuration place too large to search whole leaves no box either.
      if (c->too_large) out.too_large = true;
      add_private_paths(*c, out.paths);
    }
    return out;
  }

  static constexpr std::size_t kMaxHomesKept = 4;
  std::mutex mu_;
  std::condition_variable started_;  // a start-up search ended
  std::unordered_map<std::string, Home> homes_;
  std::vector<TreePtr> configs_;
};

HomeIndex& home_index() {
  // Never destroyed: a start-up search the application did not wait for at quit may still be
  // finishing when the process ends.
  static HomeIndex* index = new HomeIndex;
  return *index;
}

void keep(const std::filesystem::path& file, const std::string& home, const std::string& home_real,
          const std::vector<TreePtr>& trees) {
  const std::string bytes = serialize(home, home_real, trees);
  if (const std::error_code ec = write_atomic_mode(file, bytes, 0600))
    log_line("box", "could not keep the search of the home: " + ec.message());
}

}  // namespace

ScopedStartupSearchWait::ScopedStartupSearchWait(std::chrono::milliseconds wait)
    : saved_(startup_wait_ms().exchange(wait.count())) {}
ScopedStartupSearchWait::~ScopedStartupSearchWait() { startup_wait_ms().store(saved_); }

HomeSearch search_home(const std::string& home, const std::string& home_real) {
  try {
    return home_index().search(home, home_real);
  } catch (const std::exception& e) {
    // Out of memory: nothing is known, so nothing is boxed.
    log_line("box", std::string("the search of the home failed: ") + e.what());
    HomeSearch out;
    out.too_large = true;
    return out;
  }
}

std::vector<std::string> names_found(const std::string& home, dev_t dev, ino_t ino) {
  return home_index().names_of(home, dev, ino);
}

KeptHomeSearch::KeptHomeSearch(std::string home, std::filesystem::path data_dir, KeptSearchHooks hooks)
    : home_(std::move(home)), file_(data_dir / kKeptSearchFile), hooks_(std::move(hooks)) {
  if (home_.empty()) {
    first_done_ = true;
    return;
  }
  home_index().begin_start(home_, looks_kept(file_, home_) ? SearchPending::Recheck : SearchPending::FirstSearch);
}

KeptHomeSearch::~KeptHomeSearch() {
  if (!first_done_) home_index().end_start(home_);
}

void KeptHomeSearch::pass(const std::function<bool()>& cancelled) {
  if (home_.empty()) return;
  const std::string home_real = real_or_empty(home_);
  const std::function<bool()>* stop = cancelled ? &cancelled : nullptr;
  try {
    if (!first_done_) {
      std::optional<Kept> kept;
      if (!home_real.empty() && home_real != "/") {
        if (const std::optional<std::string> bytes = read_file(file_))
          kept = parse_kept(*bytes, home_, home_real, config_roots());
      }
      if (hooks_.while_first_pass) hooks_.while_first_pass(kept.has_value());
      if (home_real.empty() || home_real == "/") {
        home_index().end_start(home_);
        first_done_ = true;
        return;
      }
      // What was kept is brought up to date by folder times, as a call's search is: that takes a
      // moment, so the first call after start does not wait for a home read anew. A home with
      // nothing kept is searched whole.
      Built home = build(home_, home_real, false, home_, kept ? kept->home.get() : nullptr, false, stop);
      if (home.cancelled) return;
      std::vector<TreePtr> configs = build_configs(kept ? kept->configs : std::vector<TreePtr>{}, home_, false, stop);
      if (stop && (*stop)()) return;
      home_index().install(home_, std::move(home.tree), std::move(configs));
      first_done_ = true;
      if (hooks_.ready) hooks_.ready();
      if (auto trees = home_index().to_keep(home_)) keep(file_, home_, home_real, *trees);
      // A fresh search read every file; a kept one is checked whole below.
      if (!kept) return;
    }
    // Every folder listed again, so that a key written into a file of a folder that did not
    // change (since the last run, or since the last pass) is found too; calls meanwhile use the
    // search as it is.
    if (home_real.empty() || home_real == "/") return;
    const Kept now = home_index().snapshot(home_);
    Built home = build(home_, home_real, false, home_, now.home.get(), true, stop);
    if (home.cancelled) return;
    std::vector<TreePtr> configs = build_configs(now.configs, home_, true, stop);
    if (stop && (*stop)()) return;
    home_index().install(home_, std::move(home.tree), std::move(configs));
    if (auto trees = home_index().to_keep(home_)) keep(file_, home_, home_real, *trees);
  } catch (const std::exception& e) {
    log_line("box", std::string("the start-up search of the home failed: ") + e.what());
    if (!first_done_) {
      home_index().end_start(home_);
      first_done_ = true;
    }
  }
}

HomeSearchSize home_search_size(const std::string& home) { return home_index().size(home); }

void forget_home_searches() { home_index().forget(); }

}  // namespace tolk::platform::macos
