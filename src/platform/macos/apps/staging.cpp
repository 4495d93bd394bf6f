#include "platform/macos/apps/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/env.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/sys_paths.hpp"
#include "core/tasks.hpp"
#include "platform/macos/apps/admin_steps.hpp"
#include "platform/macos/uninstall/undo_record.hpp"
#include "tolk-tools/deletion_gate.hpp"

namespace tolk::platform::macos::apps {

namespace {

std::optional<std::string> sha256_of_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

bool real_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Candidate {
  std::string path;
  std::int64_t mtime;
};

std::optional<std::int64_t> own_mtime(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

bool expired(std::int64_t mtime, std::int64_t now) {
  const std::int64_t age = mtime > now ? 0 : now - mtime;
  return age > kStagingMaxAgeSeconds;
}

std::int64_t now_secs(const Clock& c) { return std::max<std::int64_t>(0, unix_secs(c.now())); }

// Entries of a real folder (a link to one is not listed), with their own modification times.
std::vector<Candidate> entries_of_place(const std::string& dir) {
  std::vector<Candidate> out;
  if (!real_dir(dir)) return out;
  for (const std::string& name : entry_names(dir)) {
    const std::string entry = dir + "/" + name;
    if (auto m = own_mtime(entry)) out.push_back({entry, *m});
  }
  return out;
}

}  // namespace

std::string root_staging_folder() {
  std::string library = sys_paths::get("dir:library");
  while (library.size() > 1 && library.back() == '/') library.pop_back();
  return library + "/Application Support/Tolk/StagedRemove";
}

std::vector<std::string> root_staging_reap_steps(const Clock& c) {
  const std::int64_t now = now_secs(c);
  const std::string rm = sh_quote(sys_paths::get("rm"));
  std::vector<std::string> steps;
  for (const Candidate& cand : entries_of_place(root_staging_folder()))
    if (expired(cand.mtime, now)) steps.push_back(rm + " -rf -- " + sh_quote(cand.path) + " >/dev/null 2>&1");
  return steps;
}

nlohmann::json staged_integrity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  nlohmann::json sha = nullptr;
  if (S_ISREG(st.st_mode)) {
    if (auto digest = sha256_of_file(path)) sha = *digest;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return {{"gid", static_cast<std::uint32_t>(st.st_gid)},
          {"is_symlink", S_ISLNK(st.st_mode)},
          {"mode", mode},
          {"sha256", sha},
          {"size", static_cast<std::uint64_t>(st.st_size)},
          {"uid", static_cast<std::uint32_t>(st.st_uid)}};
}

nlohmann::json recorded_item(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  return {{"device", static_cast<std::uint64_t>(st.st_dev)}, {"inode", static_cast<std::uint64_t>(st.st_ino)}};
}

std::optional<std::string> cache_folder_of_backup(const std::string& caches, std::string_view entry_name) {
  if (!entry_name.starts_with(kCacheBackupPrefix)) return std::nullopt;
  const std::string_view rest = entry_name.substr(kCacheBackupPrefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest == "." || rest == "..") return std::nullopt;
  return caches + "/" + std::string(rest);
}

std::size_t gc_staging_backups(const std::string& home, const Clock& c) {
  const std::int64_t now = now_secs(c);
  std::vector<Candidate> candidates;
  for (const char* place : {"/Library/.tolk_staged_remove", "/Library/.tolk_uninstall_backup"})
    for (Candidate& cand : entries_of_place(home + place)) candidates.push_back(std::move(cand));
  const std::string caches = home + "/Library/Caches";
  if (real_dir(caches)) {
    for (const std::string& name : entry_names(caches)) {
      if (!std::string_view(name).starts_with(kCacheBackupPrefix)) continue;
      if (auto folder = cache_folder_of_backup(caches, name)) {
        // A numbered backup ("<name> (2)") is judged for the folder it names too.
        bool recovery = tools::safety::recovery_tree_hit(*folder, home) != nullptr;
        const auto open = folder->rfind(" (");
        if (!recovery && open != std::string::npos && folder->back() == ')')
          recovery = tools::safety::recovery_tree_hit(folder->substr(0, open), home) != nullptr;
        if (recovery) continue;
      }
      const std::string entry = caches + "/" + name;
      if (auto m = own_mtime(entry)) candidates.push_back({entry, *m});
    }
  }

  // Only Tolk's own staging entries are ever removed: a name that says so, or an entry of the
  // root-owned staging folder.
  const std::string root_place = root_staging_folder();
  const std::size_t home_places = candidates.size();
  for (Candidate& cand : entries_of_place(root_place)) candidates.push_back(std::move(cand));

  std::size_t removed = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& cand = candidates[i];
    if (!expired(cand.mtime, now)) continue;
    if (i < home_places && cand.path.find("/.tolk_") == std::string::npos) continue;
    struct stat st {};
    if (::lstat(cand.path.c_str(), &st) != 0) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      std::filesystem::remove_all(cand.path, ec);  // links inside are removed as links
      if (!ec) ++removed;
    } else if (::unlink(cand.path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

bool staging_gc_at_start() {
  const auto home = env_get_text("HOME");
  if (!home || home->empty() || home->front() != '/') return false;
  (void)gc_staging_backups(*home);
  // A removal that died before its end left its undo record open: say so once per start.
  (void)uninstall::undo::report_incomplete_runs_at_start();
  return true;
}

void start_staging_gc_thread() {
  spawn_detached("tolk-staging-gc", [] {
    try {
      (void)staging_gc_at_start();
    } catch (const std::exception& e) {
      log_line("staging", std::string("clean-up stopped: ") + e.what());
    }
  });
}

}  // namespace tolk::platform::macos::apps
