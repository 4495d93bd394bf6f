/*
 * Resolves the folder that holds the application's files and moves an older folder's contents into
 * it. Resolution reads the environment on each call and caches nothing, with the test override
 * taking precedence over the platform rules. Migration copies first and removes the old folder
 * only after a copy without errors, reporting each outcome as a log line instead of throwing it to
 * the caller. Links are never followed on either side of the copy, which keeps it inside the two
 * folders and free of cycles.
 */
#include "app/data_dir.hpp"

#include <unistd.h>

#include "core/host_facts.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace tolk::app {

std::optional<fs::path> test_profile_override() {
  auto dir = env_get("TOLK_APP_DIR");
  if (!dir || dir->empty()) return std::nullopt;
  // Both variables are needed, so a leftover TOLK_APP_DIR alone cannot redirect a normal run.
  if (!env_is_set("TOLK_TEST")) return std::nullopt;
  return fs::path(*dir);
}

fs::path platform_data_dir() {
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
  if (auto xdg = env_get("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / kBundleId;
  auto home = env_get("HOME");
  // An empty HOME is refused like an unset one, since joining onto it would give a path relative
  // to the working directory.
  if (!home || home->empty()) throw Error("unable to resolve the data directory: HOME is not set");
  return fs::path(*home) / ".local" / "share" / kBundleId;
}

fs::path tolk_app_dir() {
  if (auto o = test_profile_override()) return *o;
  return platform_data_dir();
}

std::optional<fs::path> try_tolk_app_dir() {
  try {
    return tolk_app_dir();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string debug_quoted(const fs::path& p) { return tolk::debug_quoted(p.string()); }

namespace {

// Looks at the entry itself, so a dangling link counts as existing. A lookup that fails counts as
// absent, and the copy that follows then reports its own error.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// Copies one folder and calls itself for each subfolder, returning the first error all the way up.
// The source itself is depth 0, so depth 64 is still copied and depth 65 is refused.
std::error_code copy_level(const fs::path& source, const fs::path& target, int depth) {
  std::error_code ec;
  if (depth > kMaxCopyDepth) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  // Never write through a link that happens to sit where a folder should go.
  if (fs::is_symlink(fs::symlink_status(target, ec))) return std::make_error_code(std::errc::file_exists);
  // A folder that already exists is no error, which lets old and new contents merge. A regular
  // file in its place is one.
  fs::create_directories(target, ec);
  if (ec) return ec;
  fs::directory_iterator it(source, ec);
  if (ec) return ec;
  // increment(ec) reports a read failure without throwing. Such a failure can also end the
  // iteration, so the check after the loop is needed to tell it from a normal end.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    const fs::directory_entry& entry = *it;
    fs::path to = target / entry.path().filename();
    // The type of the entry itself is read, so a link to a folder is handled as a link and never
    // descended into.
    auto st = entry.symlink_status(ec);
    if (ec) return ec;
    if (st.type() == fs::file_type::directory) {
      if (auto e = copy_level(entry.path(), to, depth + 1)) return e;
      continue;
    }
    if (exists_no_follow(to)) continue;  // an existing entry is never overwritten
    if (st.type() == fs::file_type::symlink) {
      // The link's text is carried over unchanged, so a relative target is resolved from the new
      // location afterwards.
      fs::path link = fs::read_symlink(entry.path(), ec);
      if (ec) return ec;
      fs::create_symlink(link, to, ec);
      if (ec) return ec;
    } else if (st.type() == fs::file_type::regular) {
      fs::copy_file(entry.path(), to, fs::copy_options::none, ec);
      if (ec) return ec;
    } else {
      // Pipes, sockets and devices: reading one could block or never end.
      log_line("migrate", "Skipping special file " + debug_quoted(entry.path()));
    }
  }
  if (ec) return ec;
  return {};
}

}  // namespace

std::error_code copy_dir_recursive(const fs::path& source, const fs::path& target) {
  return copy_level(source, target, 0);
}

void migrate_old_data_dir(const fs::path& data_dir) {
  // A path with no parent, or a root that is its own parent, has no sibling folder to look for.
  if (!data_dir.has_parent_path() || data_dir.parent_path() == data_dir) return;
  fs::path old_dir = data_dir.parent_path() / kOldDataDirName;
  std::error_code ec;
  // A link standing in for the old folder is not followed: only a real folder migrates.
  if (fs::symlink_status(old_dir, ec).type() != fs::file_type::directory) return;
  // journal.db marks the new folder as already in use; other files there do not prevent the merge.
  if (exists_no_follow(data_dir / "journal.db")) {
    log_line("migrate", "New data dir already has journal.db, skipping migration from " +
                            debug_quoted(old_dir));
    return;
  }
  log_line("migrate", "Moving data from " + debug_quoted(old_dir) + " to " + debug_quoted(data_dir));
  // A non-zero error code converts to true, so this branch is the failure.
  if (auto e = copy_dir_recursive(old_dir, data_dir)) {
    log_line("migrate", "Error copying data: " + e.message() + ". Old dir preserved.");
    return;
  }
  // Deletes links as links, leaving what they point to in place.
  fs::remove_all(old_dir, ec);
  if (ec) {
    log_line("migrate", "Could not remove old dir " + debug_quoted(old_dir) + ": " + ec.message());
  } else {
    log_line("migrate", "Migration complete, old dir removed.");
  }
}

void clear_auth_files(const fs::path& data_dir) {
  std::error_code ec;
  // The error code is overwritten on each turn, so a missing or locked file does not keep the
  // others from being deleted.
  for (const char* name : {"api_key.txt", "proxy.json", "session.txt"}) fs::remove(data_dir / name, ec);
}

std::string proc_name() {
  const fs::path exe = current_executable_path();
  if (!exe.has_filename()) return "Tolk";
  return decode_lossy(exe.filename().string());
}

}  // namespace tolk::app
