#include "platform/macos/apps/clear_app_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/apps/removal_rules.hpp"
#include "platform/macos/apps/staging.hpp"
#include "tolk-tools/deletion_gate.hpp"

namespace tolk::platform::macos::apps {

namespace {

using nlohmann::json;

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A backup name nothing holds yet.
std::string free_backup_name(const std::string& caches, const std::string& app) {
  const std::string base = caches + "/" + std::string(kCacheBackupPrefix) + app;
  if (!exists_no_follow(base)) return base;
  for (int n = 2;; ++n) {
    const std::string candidate = base + " (" + std::to_string(n) + ")";
    if (!exists_no_follow(candidate)) return candidate;
  }
}

}  // namespace

std::string_view MacClearAppCache::description() const {
  return "Clear cache files for a specific application from ~/Library/Caches/. Requires user approval.";
}

json MacClearAppCache::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"app_name",
             {{"type", "string"}, {"description", "Application name (or bundle identifier) whose caches to clear"}}}}},
          {"required", {"app_name"}}};
}

std::optional<std::string> MacClearAppCache::input_error(const json& input) const {
  const auto app = get_string(input, "app_name");
  if (!app) return "Missing required parameter: app_name";
  if (app->empty() || *app == "." || *app == ".." || app->find('/') != std::string::npos ||
      app->find('\0') != std::string::npos)
    return "app_name must be the name of one folder directly inside ~/Library/Caches, not a path: " + *app;
  return std::nullopt;
}

tools::ToolResult MacClearAppCache::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string app = *get_string(input, "app_name");
  const auto home = env_get_text("HOME");
  if (!home || home->empty() || home->front() != '/')
    throw Error("HOME is not set, so Tolk cannot find the caches folder to clear; nothing was changed.");

  const std::string caches = *home + "/Library/Caches";
  const std::string cache = caches + "/" + app;
  tools::ToolResult result;
  struct stat st {};
  if (::stat(cache.c_str(), &st) != 0) {
    result.output = "Cache directory not found: " + cache;
    result.data = {{"error", "directory_not_found"}, {"path", cache}};
    return result;
  }

  if (const auto* tree = tools::safety::recovery_tree_hit(cache, *home)) {
    if (auto finding = unrecovered_work::walk(cache, tree->folder, 4)) {
      const std::string owner(tree->app);
      result.output = "Not clearing " + app + "'s cache yet \u2014 there is unsaved work in it.\n\n" + owner +
                      " keeps auto-recovery data for documents that were never saved in `" + finding->path +
                      "`, and it is not empty (" + finding->detail + "). Clearing the cache moves that folder aside, and " +
                      owner + " stops offering those documents once it has.\n\nAsk the user to " + std::string(tree->action) +
                      " \u2014 then run this again and it will clear.";
      result.data = {{"entries", finding->entries},
                     {"error", "unrecovered_work"},
                     {"path", cache},
                     {"recovery_dir", finding->path}};
      return result;
    }
  }

  std::string size = "unknown";
  {
    ProcessSpec du;
    du.program = sys_paths::get("du");
    du.args = {"-sh", cache};
    du.timeout = options_.du_limit;
    const ProcessResult r = process_runner().run(du);
    // du's line, even when it also complained about an unreadable entry; a du that said
    // nothing leaves the size unknown rather than blank.
    const std::string line(trim(decode_lossy(r.out)));
    if (r.outcome == ProcessOutcome::Exited && !line.empty()) size = line;
  }

  const std::string backup = free_backup_name(caches, app);
  ProcessSpec mv;
  mv.program = sys_paths::get("mv");
  mv.args = {cache, backup};
  mv.timeout = options_.mv_limit;
  const ProcessResult moved = process_runner().run(mv);
  if (moved.outcome == ProcessOutcome::SpawnFailed) throw Error("could not run mv to clear the cache: " + moved.error);
  if (moved.outcome == ProcessOutcome::TimedOut)
    throw Error("Failed to clear cache for '" + app + "': mv did not finish in time");
  if (!moved.success())
    throw Error("Failed to clear cache for '" + app + "': " + std::string(trim(decode_lossy(moved.err))));

  // Renaming keeps the folder's own time; the clean-up counts the backup's 14 days from now.
  const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  (void)::utimensat(AT_FDCWD, backup.c_str(), now, AT_SYMLINK_NOFOLLOW);

  result.output = "Cleared cache for '" + app + "' (was " + size + ").\nBackup saved to " + backup;
  result.data = {{"app_name", app}, {"backup_dir", backup}, {"before_size", size}, {"cache_dir", cache}};
  json undo = {{"destination", cache}, {"operation", "move"}, {"source", backup}};
  undo[std::string(tools::kRecordedItemKey)] = recorded_item(backup);
  result.changes.push_back({"Cleared cache for '" + app + "' from " + cache, "mac_move_file", std::move(undo)});
  return result;
}

}  // namespace tolk::platform::macos::apps
