#pragma once
// What the removal tools set aside instead of deleting: integrity facts of one item, and the
// staging clean-up that deletes staging folders and cache backups once they are more than 14
// days old (compared with each entry's own modification time).
//
// The clean-up reaps, under the home folder it is given, only what the change journal (in the
// data folder) says Tolk put there:
// - entries of Library/.tolk_staged_remove (run folders of the journal's set-aside items) and
//   of Library/.tolk_uninstall_backup (which nothing writes today);
// - entries of Library/Caches whose name begins with ".tolk_backup_", except a backup of an
//   application's recovery tree (unsaved documents), which stays however old it is;
// an old entry no journal row backs stays, and is reported;
// and, outside it, every entry of the root-owned folder of staged /Library items
// (`root_staging_folder`) that the user may remove. What root owns there is reaped by the next
// administrator step of the staged removal (`root_staging_reap_steps`), never by a prompt of
// its own. (The uninstaller's root-owned run folders are reaped by its own administrator batch.)
// It never follows a link (a link is removed as the link), never fails and logs nothing; an
// entry it cannot remove is tried again next time.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace tolk::platform::macos::apps {

inline constexpr std::int64_t kStagingMaxAgeSeconds = 1'209'600;  // 14 days
inline constexpr std::string_view kCacheBackupPrefix = ".tolk_backup_";

// {"gid", "is_symlink", "mode", "sha256", "size", "uid"} from the item's own metadata and
// content (hashed as a stream); JSON null when its metadata cannot be read.
nlohmann::json staged_integrity(const std::string& path);

// What a change left at the path, for its journal row (tools::kRecordedItemKey): {"device",
// "inode"} of the item itself (a link is itself); null when it cannot be read. An undo that
// finds another item there is not the undo of that change.
nlohmann::json recorded_item(const std::string& path);

// The items the change journal says Tolk set aside in the home (what its staged removals and
// cache clears left, as their undo moves name them), each with the identity its row recorded
// (none for rows written before rows recorded one). A journal that is missing or cannot be
// read backs nothing.
using SetAsideItems = std::map<std::string, nlohmann::json>;
SetAsideItems journaled_set_aside(const std::optional<std::filesystem::path>& database);

struct StagingCleanUp {
  std::size_t removed = 0;
  // Old entries of the home's staging places that no journal row backs, left where they are.
  std::vector<std::string> unbacked;
};
// The clean-up. In the home it removes only what the journal backs: a run folder of the staged
// removal whose every entry is an item the journal names (an empty one too), a cache backup the
// journal names, still the item its row recorded, and links (removed as links).
StagingCleanUp gc_staging_backups(const std::string& home, const SetAsideItems& backed,
                                  const Clock& clock = tolk::clock());

// The root-owned folder that holds /Library items set aside by the staged removal
// (<dir:library>/Application Support/Tolk/StagedRemove).
std::string root_staging_folder();
// Shell steps for root that remove the entries of `root_staging_folder` older than the age
// limit, each a single `rm -rf` of one quoted path whose failure changes nothing else.
std::vector<std::string> root_staging_reap_steps(const Clock& clock = tolk::clock());

// The cache folder a backup entry was taken from ("Caches/.tolk_backup_<name>" or
// "Caches/.tolk_backup_<name> (<n>)"), or none for an empty or odd rest.
std::optional<std::string> cache_folder_of_backup(const std::string& caches, std::string_view entry_name);

// The start-up run: the clean-up with $HOME and the journal's items, one log line for the old
// entries it left because no journal row backs them, then one log line per uninstall undo
// record a removal left incomplete; nothing when HOME is unset or not text.
// Returns whether it ran.
bool staging_gc_at_start(const std::optional<std::filesystem::path>& database);
// Starts the thread "tolk-staging-gc" that runs `staging_gc_at_start` once and ends; it asks
// `database` for the journal's file itself, so start-up need not wait for the data folder.
void start_staging_gc_thread(std::function<std::optional<std::filesystem::path>()> database);

}  // namespace tolk::platform::macos::apps
