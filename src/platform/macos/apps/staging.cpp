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
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/sys_paths.hpp"
#include "core/tasks.hpp"
#include "journal/changes.hpp"
#include "journal/db.hpp"
#include "platform/macos/apps/admin_steps.hpp"
#include "platform/macos/uninstall/undo_record.hpp"
#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/tool.hpp"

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

SetAsideItems journaled_set_aside(const std::optional<std::filesystem::path>& database) {
  SetAsideItems out;
  struct stat st {};
  if (!database || ::lstat(database->c_str(), &st) != 0) return out;
  try {
    journal::Db db = journal::Db::open_read_only(database->string());
    for (const journal::UndoRow& row : journal::rows_undone_by(db, {"mac_move_file"})) {
      if (row.tool_name != "mac_staged_remove" && row.tool_name != "mac_clear_app_cache") continue;
      const auto source = get_string(row.undo_input, "source");
      if (!source || source->empty()) continue;
      const auto item = row.undo_input.find(std::string(tools::kRecordedItemKey));
      out[*source] = item != row.undo_input.end() && item->is_object() ? *item : nlohmann::json();
    }
  } catch (const Error& e) {
    log_line("staging", "the change journal could not be read: " + e.message());
  }
  return out;
}

namespace {

// The journal names the item, and it is still the item its row recorded (where one was).
bool backed_item(const std::string& path, const SetAsideItems& backed) {
  const auto it = backed.find(path);
  if (it == backed.end()) return false;
  return !it->second.is_object() || recorded_item(path) == it->second;
}

// A staged removal's run folder holds nothing but items the journal names.
bool backed_run_folder(const std::string& run, const SetAsideItems& backed) {
  for (const std::string& name : entry_names(run))
    if (!backed_item(run + "/" + name, backed)) return false;
  return true;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

StagingCleanUp gc_staging_backups(const std::string& home, const SetAsideItems& backed, const Clock& c) {
  const std::int64_t now = now_secs(c);
  StagingCleanUp out;
  std::vector<Candidate> candidates;
  std::vector<bool> is_backed;
  for (const char* place : {"/Library/.tolk_staged_remove", "/Library/.tolk_uninstall_backup"}) {
    for (Candidate& cand : entries_of_place(home + place)) {
      const bool run = place == std::string_view("/Library/.tolk_staged_remove") && real_dir(cand.path);
      is_backed.push_back(is_link(cand.path) || (run && backed_run_folder(cand.path, backed)));
      candidates.push_back(std::move(cand));
    }
  }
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
      if (auto m = own_mtime(entry)) {
        is_backed.push_back(is_link(entry) || backed_item(entry, backed));
        candidates.push_back({entry, *m});
      }
    }
  }

  // Only Tolk's own staging entries are ever removed: a name that says so and a journal row
  // that backs it, or an entry of the root-owned staging folder.
  const std::string root_place = root_staging_folder();
  const std::size_t home_places = candidates.size();
  for (Candidate& cand : entries_of_place(root_place)) candidates.push_back(std::move(cand));

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& cand = candidates[i];
    if (!expired(cand.mtime, now)) continue;
    if (i < home_places && cand.path.find("/.tolk_") == std::string::npos) continue;
    if (i < home_places && !is_backed[i]) {
      out.unbacked.push_back(cand.path);
      continue;
    }
    struct stat st {};
    if (::lstat(cand.path.c_str(), &st) != 0) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      std::filesystem::remove_all(cand.path, ec);  // links inside are removed as links
      if (!ec) ++out.removed;
    } else if (::unlink(cand.path.c_str()) == 0) {
      ++out.removed;
    }
  }
  return out;
}

bool staging_gc_at_start(const std::optional<std::filesystem::path>& database) {
  const auto home = env_get_text("HOME");
  if (!home || home->empty() || home->front() != '/') return false;
  const StagingCleanUp done = gc_staging_backups(*home, journaled_set_aside(database));
  if (!done.unbacked.empty())
    log_line("staging", "kept " + std::to_string(done.unbacked.size()) +
                            " old set-aside entries that no journal row says Tolk put there");
  // A removal that died before its end left its undo record open: say so once per start.
  (void)uninstall::undo::report_incomplete_runs_at_start();
  return true;
}

void start_staging_gc_thread(std::function<std::optional<std::filesystem::path>()> database) {
  spawn_detached("tolk-staging-gc", [database = std::move(database)] {
    try {
      (void)staging_gc_at_start(database ? database() : std::nullopt);
    } catch (const std::exception& e) {
      log_line("staging", std::string("clean-up stopped: ") + e.what());
    }
  });
}

}  // namespace tolk::platform::macos::apps
