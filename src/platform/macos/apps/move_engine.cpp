#include "platform/macos/apps/move_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::platform::macos::safe_move {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr std::uint64_t kMiB = 1024ull * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
constexpr std::uint64_t kMarginFloor = kMiB;
constexpr std::uint64_t kMarginCeiling = 256 * kMiB;
constexpr int kStagingAttempts = 64;
constexpr std::size_t kShownDifferences = 8;
constexpr std::size_t kHashBuffer = 1 << 20;

// Paths as text: invalid UTF-8 replaced, nothing quoted.
std::string shown(std::string_view path) { return decode_lossy(path); }

[[noreturn]] void fail_os(const std::string& message, int err) {
  throw Error(std::system_category().message(err)).context(message);
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Trailing separators and trailing "." components dropped; "" for ".".
std::string_view trimmed(std::string_view p) {
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p == ".") return {};
    if (p.size() >= 2 && p.ends_with("/.")) {
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

std::string join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

char type_letter(mode_t mode) {
  if (S_ISLNK(mode)) return 'l';
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  return '?';
}

std::uint64_t entry_hash(std::string_view rel, char type, std::uint64_t size) {
  std::uint64_t h = kFnvOffset;
  auto feed = [&h](unsigned char byte) {
    h ^= byte;
    h *= kFnvPrime;
  };
  for (char c : rel) feed(static_cast<unsigned char>(c));
  feed(static_cast<unsigned char>(type));
  for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(size >> (8 * i)));
  return h;
}

struct Snapshot {
  Measurement measurement;
  Manifest manifest;
};

// One lstat per entry over an explicit stack; links counted, never followed; a different
// device anywhere inside is refused.
Snapshot snapshot(const std::string& root, bool with_manifest) {
  struct stat root_st {};
  if (has_nul(root)) fail_os("cannot read '" + shown(root) + "'", EINVAL);
  if (::lstat(root.c_str(), &root_st) != 0) fail_os("cannot read '" + shown(root) + "'", errno);
  Snapshot out;
  std::vector<std::pair<std::string, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [path, rel] = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail_os("cannot read '" + shown(path) + "'", errno);
    if (st.st_dev != root_st.st_dev)
      throw Error("'" + shown(path) + "' is a different volume mounted inside '" + shown(root) +
                  "' \u2014 move it separately");
    const char type = type_letter(st.st_mode);
    const std::uint64_t size = type == 'f' ? static_cast<std::uint64_t>(st.st_size) : 0;
    out.measurement.entries += 1;
    out.measurement.bytes += size;
    out.measurement.fingerprint += entry_hash(rel, type, size);
    if (with_manifest) {
      ManifestEntry e{rel, type, size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, {}};
      if (type == 'l') {
        std::error_code ec;
        e.link = std::filesystem::read_symlink(path, ec).string();
      }
      out.manifest.push_back(std::move(e));
    }
    if (type != 'd') continue;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) fail_os("cannot list '" + shown(path) + "'", errno);
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) {
        const int err = errno;
        ::closedir(dir);
        if (err != 0) fail_os("cannot list '" + shown(path) + "'", err);
        break;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      stack.emplace_back(join(path, name), rel.empty() ? std::string(name) : rel + "/" + std::string(name));
    }
  }
  std::sort(out.manifest.begin(), out.manifest.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.rel < b.rel; });
  return out;
}

const ManifestEntry* find_entry(const Manifest& m, std::string_view rel) {
  auto it = std::lower_bound(m.begin(), m.end(), rel,
                             [](const ManifestEntry& e, std::string_view r) { return e.rel < r; });
  return it != m.end() && it->rel == rel ? &*it : nullptr;
}

std::string type_name(char type) {
  switch (type) {
    case 'f': return "file";
    case 'd': return "folder";
    case 'l': return "link";
    default: return "special file";
  }
}

// Every way `now` differs from `was`, one line each; times are compared only when asked
// (a copy need not keep them, the original must).
std::vector<std::string> differences(const Manifest& was, const Manifest& now, const std::string& root,
                                     bool compare_times) {
  std::vector<std::string> out;
  auto label = [&](const std::string& rel) { return "'" + shown(rel.empty() ? root : rel) + "'"; };
  std::size_t i = 0, j = 0;
  while (i < was.size() || j < now.size()) {
    if (j == now.size() || (i < was.size() && was[i].rel < now[j].rel)) {
      out.push_back(label(was[i++].rel) + " was removed");
      continue;
    }
    if (i == was.size() || now[j].rel < was[i].rel) {
      out.push_back(label(now[j++].rel) + " was added");
      continue;
    }
    const ManifestEntry& a = was[i++];
    const ManifestEntry& b = now[j++];
    if (a.type != b.type) {
      out.push_back(label(a.rel) + " is now a " + type_name(b.type));
    } else if (a.size != b.size) {
      out.push_back(label(a.rel) + " changed size");
    } else if (a.link != b.link) {
      out.push_back(label(a.rel) + " points elsewhere");
    } else if (compare_times && (a.mtime_sec != b.mtime_sec || a.mtime_nsec != b.mtime_nsec)) {
      out.push_back(label(a.rel) + (a.type == 'd' ? " had entries added or removed" : " was modified"));
    }
  }
  return out;
}

std::string describe(const std::vector<std::string>& diffs) {
  std::string text;
  for (std::size_t k = 0; k < diffs.size() && k < kShownDifferences; ++k) {
    if (!text.empty()) text += "; ";
    text += diffs[k];
  }
  if (diffs.size() > kShownDifferences) text += "; and " + std::to_string(diffs.size() - kShownDifferences) + " more";
  return text;
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// The file's content hash, read as a stream; the error text when it cannot be read.
std::variant<Digest, std::string> content_hash(const std::string& path, std::vector<unsigned char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::system_category().message(errno);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::system_category().message(err);
    }
    crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  Digest d{};
  crypto_generichash_final(&state, d.data(), d.size());
  return d;
}

// Each regular file of the plan, original against copy, spread over a few threads.
std::vector<std::string> content_differences(const Plan& plan, const std::string& copy, unsigned threads) {
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  std::vector<const ManifestEntry*> files;
  for (const ManifestEntry& e : *plan.manifest)
    if (e.type == 'f') files.push_back(&e);
  std::mutex mu;
  std::vector<std::string> out;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<unsigned char> buf(kHashBuffer);
    std::vector<std::string> mine;
    for (std::size_t k = next++; k < files.size(); k = next++) {
      const std::string& rel = files[k]->rel;
      const std::string label = "'" + shown(rel.empty() ? plan.source : rel) + "'";
      try {
        auto a = content_hash(join(plan.source, rel), buf);
        auto b = content_hash(join(copy, rel), buf);
        if (const auto* why = std::get_if<std::string>(&a)) {
          mine.push_back(label + " could not be read to compare (" + *why + ")");
        } else if (const auto* why_copy = std::get_if<std::string>(&b)) {
          mine.push_back(label + " could not be compared with its copy (" + *why_copy + ")");
        } else if (std::get<Digest>(a) != std::get<Digest>(b)) {
          mine.push_back(label + " has different content than its copy");
        }
      } catch (const std::exception& e) {
        mine.push_back(label + " could not be compared (" + e.what() + ")");
      }
    }
    std::lock_guard lock(mu);
    for (auto& m : mine) out.push_back(std::move(m));
  };
  const unsigned n = std::min<std::size_t>(std::max(1u, threads), files.size());
  if (n <= 1) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < n; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A reserved staging folder. Released without `keep`, it goes with everything in it.
class Staging {
 public:
  Staging(std::string dir, std::string copy) : dir_(std::move(dir)), copy_(std::move(copy)) {}
  ~Staging() {
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const std::string& dir() const { return dir_; }
  const std::string& copy() const { return copy_; }
  void keep() { keep_ = true; }

 private:
  std::string dir_;
  std::string copy_;
  bool keep_ = false;
};

// Staging folders of processes that no longer run, owned by this user, go.
void sweep_stale(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    const std::string text = shown(name);
    if (text.size() < 11 || !text.starts_with(kStagingPrefix)) continue;
    std::string_view rest = std::string_view(text).substr(kStagingPrefix.size());
    rest = rest.substr(0, rest.find('-'));
    if (rest.starts_with('+')) rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 10) continue;
    const auto value = parse_decimal_u64(rest);
    if (!value || *value > static_cast<std::uint64_t>(INT32_MAX)) continue;
    const auto pid = static_cast<pid_t>(*value);
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = join(folder, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    stale.push_back(path);
  }
  ::closedir(dir);
  for (const auto& path : stale) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

std::chrono::milliseconds copy_deadline(std::uint64_t bytes, const CopyLimits& limits) {
  const std::uint64_t gib = bytes / kGiB + (bytes % kGiB != 0 ? 1 : 0);
  return limits.base + limits.per_gib * static_cast<std::int64_t>(std::min<std::uint64_t>(gib, 1u << 20));
}

std::string last_lines(std::string_view err, std::size_t count) {
  std::vector<std::string_view> all;
  for (std::string_view line : lines(err)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (!line.empty()) all.push_back(line);
  }
  std::string out;
  for (std::size_t k = all.size() > count ? all.size() - count : 0; k < all.size(); ++k) {
    if (!out.empty()) out += " / ";
    out += decode_lossy(all[k]);
  }
  return out;
}

// Copies the source into a fresh staging folder beside the target and proves the copy:
// the same names, types, sizes and link targets as planned, the original unchanged since
// planning, and every regular file equal to its copy by content.
std::unique_ptr<Staging> stage_copy(const Plan& plan, const CopyLimits& limits) {
  const std::string folder = parent_or_dot(plan.target);
  const auto name = last_component(plan.target);
  if (!name) throw Error("'" + shown(plan.target) + "' has no file name");
  sweep_stale(folder);

  const std::string pid = std::to_string(::getpid());
  std::unique_ptr<Staging> staging;
  for (int n = 0; n < kStagingAttempts && !staging; ++n) {
    const std::string dir = join(folder, std::string(kStagingPrefix) + pid + "-" + std::to_string(n));
    if (::mkdir(dir.c_str(), 0777) == 0) {
      staging = std::make_unique<Staging>(dir, join(dir, *name));
    } else if (errno != EEXIST) {
      fail_os("cannot create a staging folder in '" + shown(folder) + "'", errno);
    }
  }
  if (!staging) throw Error("could not reserve a staging folder in '" + shown(folder) + "'");

  ProcessSpec ditto;
  ditto.program = sys_paths::get("ditto");
  ditto.args = {"-X", "--rsrc", "--extattr", plan.source, staging->copy()};
  const auto deadline = copy_deadline(plan.bytes, limits);
  ditto.timeout = deadline;
  ditto.max_output = limits.max_output;
  const ProcessResult ran = process_runner().run(ditto);
  const std::string failed = "copy of '" + shown(plan.source) + "' failed, so nothing was moved and the original is untouched: ";
  if (ran.outcome == ProcessOutcome::SpawnFailed) throw Error(ran.error).context("could not run ditto");
  if (ran.outcome == ProcessOutcome::TimedOut)
    throw Error(failed + "ditto did not finish in time and was stopped");
  if (!ran.success()) throw Error(failed + last_lines(ran.err, 3));

  Snapshot copy;
  try {
    copy = snapshot(staging->copy(), true);
  } catch (const Error& e) {
    throw Error("could not verify the copy: " + e.message());
  }
  const Measurement planned{plan.entries, plan.bytes, plan.fingerprint};
  if (copy.measurement != planned || !differences(*plan.manifest, copy.manifest, plan.source, false).empty()) {
    throw Error("the copy does not match the original (" + std::to_string(copy.measurement.entries) + " items / " +
                human_bytes(copy.measurement.bytes) + " vs " + std::to_string(plan.entries) + " items / " +
                human_bytes(plan.bytes) + "), so nothing was moved and the original is untouched");
  }

  std::vector<std::string> diffs;
  try {
    diffs = differences(*plan.manifest, snapshot(plan.source, true).manifest, plan.source, true);
  } catch (const Error& e) {
    diffs.push_back("the original could not be read again (" + e.message() + ")");
  }
  if (diffs.empty()) diffs = content_differences(plan, staging->copy(), limits.hash_threads);
  if (!diffs.empty()) {
    throw Error("'" + shown(plan.source) +
                "' changed while it was being copied, so the copy was discarded and the original is untouched "
                "\u2014 what differed: " +
                describe(diffs));
  }
  return staging;
}

// Puts the verified copy at the target and empties the staging folder.
void put_in_place(const Plan& plan, Staging& staging) {
  if (const auto ec = rename_no_clobber(staging.copy(), plan.target)) {
    throw Error("copied '" + shown(plan.source) + "' but could not put it in place at '" + shown(plan.target) +
                "': " + ec.message());
  }
  staging.keep();
  (void)::rmdir(staging.dir().c_str());
}

// Deletes the tree depth-first without following links or crossing devices. With a manifest,
// only entries that still match it are deleted: an entry added or changed since it was taken
// stops the walk, and a folder that gained an entry cannot be removed.
void remove_tree(const std::string& path, std::int64_t device, const Manifest* expected) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (static_cast<std::int64_t>(st.st_dev) != device)
    throw Error("'" + shown(path) + "' is no longer on the volume it was measured on \u2014 not deleting it");
  auto check = [&](const std::string& item, const std::string& rel, const struct stat& s, bool times) {
    if (!expected) return;
    const ManifestEntry* e = find_entry(*expected, rel);
    if (!e) throw Error("'" + shown(item) + "' appeared after the copy was made \u2014 not deleting it");
    const char type = type_letter(s.st_mode);
    const std::uint64_t size = type == 'f' ? static_cast<std::uint64_t>(s.st_size) : 0;
    if (e->type != type || e->size != size ||
        (times && (e->mtime_sec != s.st_mtim.tv_sec || e->mtime_nsec != s.st_mtim.tv_nsec)))
      throw Error("'" + shown(item) + "' changed after the copy was made \u2014 not deleting it");
  };
  if (!S_ISDIR(st.st_mode)) {
    check(path, "", st, true);
    if (::unlink(path.c_str()) != 0) fail_os("could not remove '" + shown(path) + "'", errno);
    return;
  }
  struct Item {
    std::string path;
    std::string rel;
    bool visited;
  };
  std::vector<Item> stack{{path, "", false}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    struct stat s {};
    if (::lstat(item.path.c_str(), &s) != 0) continue;
    if (static_cast<std::int64_t>(s.st_dev) != device)
      throw Error("'" + shown(item.path) + "' is a different volume mounted inside '" + shown(path) +
                  "' \u2014 not deleting through it");
    if (!S_ISDIR(s.st_mode)) {
      check(item.path, item.rel, s, true);
      if (::unlink(item.path.c_str()) != 0) fail_os("could not remove '" + shown(item.path) + "'", errno);
      continue;
    }
    if (item.visited) {
      if (::rmdir(item.path.c_str()) != 0) fail_os("could not remove '" + shown(item.path) + "'", errno);
      continue;
    }
    check(item.path, item.rel, s, true);
    stack.push_back({item.path, item.rel, true});
    DIR* dir = ::opendir(item.path.c_str());
    if (!dir) fail_os("cannot list '" + shown(item.path) + "'", errno);
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir);
      if (!d) {
        const int err = errno;
        ::closedir(dir);
        if (err != 0) fail_os("cannot list '" + shown(item.path) + "'", err);
        break;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      stack.push_back({join(item.path, name), item.rel.empty() ? std::string(name) : item.rel + "/" + std::string(name),
                       false});
    }
  }
}

}  // namespace

std::optional<std::string> last_component(const std::string& path) {
  const std::string_view t = trimmed(path);
  if (t.empty() || t == "/") return std::nullopt;
  const std::size_t slash = t.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? t : t.substr(slash + 1);
  if (name == "..") return std::nullopt;
  return std::string(name);
}

std::string parent_or_dot(const std::string& path) {
  const std::string_view t = trimmed(path);
  if (t.empty() || t == "/") return ".";
  const std::size_t slash = t.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = t.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

Measurement measure(const std::string& root) { return snapshot(root, false).measurement; }

Plan plan(const std::string& source, const std::string& destination, const PlanOptions& options) {
  struct stat src {};
  if (has_nul(source)) fail_os("source '" + shown(source) + "' does not exist", EINVAL);
  if (::lstat(source.c_str(), &src) != 0) fail_os("source '" + shown(source) + "' does not exist", errno);

  Plan p;
  p.source = source;
  const auto name = last_component(source);
  struct stat dest {};
  const bool dest_is_dir = !has_nul(destination) && ::stat(destination.c_str(), &dest) == 0 && S_ISDIR(dest.st_mode);
  if (dest_is_dir && options.exact_target) {
    throw Error("'" + shown(destination) + "' is now a different folder, so '" + shown(source) +
                "' was not put back inside it \u2014 move or rename that folder first, then put the item back");
  }
  if (dest_is_dir) {
    if (!name) throw Error("source '" + shown(source) + "' has no file name");
    if (last_component(destination) == name)
      throw Error("'" + shown(destination) + "' already exists \u2014 refusing to put '" + shown(*name) + "' inside it");
    p.target = join(destination, *name);
  } else {
    p.target = destination;
  }

  const std::string folder = parent_or_dot(p.target);
  struct stat folder_st {};
  if (::stat(folder.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode))
    throw Error("destination folder '" + shown(folder) + "' does not exist \u2014 create it first, then move");

  // A folder copied into itself never ends; moved into itself it would vanish from its place.
  if (S_ISDIR(src.st_mode)) {
    char* real_src = ::realpath(source.c_str(), nullptr);
    char* real_folder = ::realpath(folder.c_str(), nullptr);
    bool inside = false;
    if (real_src && real_folder) {
      const std::string_view s(real_src), f(real_folder);
      inside = s == "/" || f == s || (f.starts_with(s) && f[s.size()] == '/');
    }
    std::free(real_src);
    std::free(real_folder);
    if (inside)
      throw Error("'" + shown(p.target) + "' lies inside '" + shown(source) +
                  "' \u2014 a folder is never moved or copied into itself");
  }

  struct stat there {};
  if (::lstat(p.target.c_str(), &there) == 0)
    throw Error("'" + shown(p.target) + "' already exists \u2014 refusing to overwrite it");

  if (const std::string_view t = trimmed(source); !t.empty() && t != "/") {
    struct stat parent {};
    if (::stat(parent_or_dot(source).c_str(), &parent) == 0 && parent.st_dev != src.st_dev)
      throw Error("'" + shown(source) + "' is a mounted volume, not a folder on one \u2014 move its contents instead");
  }

  Snapshot snap;
  try {
    snap = snapshot(source, true);
  } catch (const Error& e) {
    throw Error("source '" + shown(source) + "' is not fully readable: " + e.message());
  }

  struct stat folder_again {};
  if (::stat(folder.c_str(), &folder_again) != 0) fail_os("cannot read '" + shown(folder) + "'", errno);
  p.device = static_cast<std::int64_t>(src.st_dev);
  p.inode = static_cast<std::uint64_t>(src.st_ino);
  p.entries = snap.measurement.entries;
  p.bytes = snap.measurement.bytes;
  p.fingerprint = snap.measurement.fingerprint;
  p.cross_volume = folder_again.st_dev != src.st_dev;
  p.manifest = std::make_shared<const Manifest>(std::move(snap.manifest));

  // A copy fills its own volume as surely as another: the tool promises to refuse a
  // destination short of space, whichever volume it is on.
  if (p.cross_volume || options.copy) {
    if (const auto available = available_bytes(folder)) {
      const std::uint64_t needed = space_needed(p.bytes);
      if (*available < needed)
        throw Error("'" + shown(folder) + "' has " + human_bytes(*available) + " free, and the " +
                    (options.copy ? "copy" : "move") + " needs " + human_bytes(needed) + " \u2014 free up space first");
    }
  }
  return p;
}

void execute_move(const Plan& plan, const CopyLimits& limits) {
  if (!plan.cross_volume) {
    if (const auto ec = rename_no_clobber(plan.source, plan.target))
      throw Error(ec.message()).context("could not move '" + shown(plan.source) + "' to '" + shown(plan.target) + "'");
    return;
  }
  const auto staging = stage_copy(plan, limits);
  put_in_place(plan, *staging);

  struct stat now {};
  if (::lstat(plan.source.c_str(), &now) != 0) fail_os("cannot re-read '" + shown(plan.source) + "'", errno);
  const std::string reconcile = "'" + shown(plan.source) +
                                "' changed while it was being copied, so the original was left alone \u2014 the copy is at '" +
                                shown(plan.target) + "' and the two must be reconciled by hand";
  if (static_cast<std::int64_t>(now.st_dev) != plan.device || static_cast<std::uint64_t>(now.st_ino) != plan.inode)
    throw Error(reconcile);
  const std::string kept = "'" + shown(plan.source) + "' is now at '" + shown(plan.target) +
                           "', but the original could not be removed \u2014 the data is safe in both places";
  std::vector<std::string> late;
  try {
    late = differences(*plan.manifest, snapshot(plan.source, true).manifest, plan.source, true);
  } catch (const Error& e) {
    throw e.context(kept);
  }
  if (!late.empty()) throw Error(reconcile + " \u2014 what differed: " + describe(late));
  try {
    remove_planned_source(plan);
  } catch (const Error& e) {
    throw e.context(kept);
  }
}

void execute_copy(const Plan& plan, const CopyLimits& limits) {
  const auto staging = stage_copy(plan, limits);
  put_in_place(plan, *staging);
}

void remove_tree_on_one_device(const std::string& path, std::int64_t device) { remove_tree(path, device, nullptr); }

void remove_planned_source(const Plan& plan) { remove_tree(plan.source, plan.device, plan.manifest.get()); }

std::error_code rename_no_clobber(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return std::make_error_code(std::errc::invalid_argument);
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
#endif
  const int err = errno;
  if (err == EINVAL || err == ENOTSUP || err == ENOSYS) return rename_no_clobber_fallback(from, to);
  return {err, std::system_category()};
}

std::error_code rename_no_clobber_fallback(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return std::make_error_code(std::errc::invalid_argument);
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (errno != ENOENT) return {errno, std::system_category()};
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
  return {};
}

std::optional<std::uint64_t> available_bytes(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(vfs.f_bavail), static_cast<std::uint64_t>(vfs.f_frsize),
                             &product))
    return std::nullopt;
  return product;
}

std::uint64_t space_needed(std::uint64_t bytes) {
  const std::uint64_t margin = std::clamp(bytes / 20, kMarginFloor, kMarginCeiling);
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(bytes, margin, &needed)) return UINT64_MAX;
  return needed;
}

std::string human_bytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " bytes";
  const char* unit = "KB";
  double value = static_cast<double>(n) / 1024.0;
  if (n >= kGiB) {
    unit = "GB";
    value = static_cast<double>(n) / static_cast<double>(kGiB);
  } else if (n >= kMiB) {
    unit = "MB";
    value = static_cast<double>(n) / static_cast<double>(kMiB);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, unit);
  return buf;
}

}  // namespace tolk::platform::macos::safe_move
