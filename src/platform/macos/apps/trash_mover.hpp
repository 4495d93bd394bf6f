#pragma once
// The Trash mover: the one place that moves items to a Trash (through `trash()`), one
// `TrashOutcome` per path in input order, and the ownership repair that makes foreign items
// the user's behind one administrator prompt so they can be trashed normally.
//
// The promises:
// - Nothing is reported as trashed that was not: only "no such file" at the old place after
//   the move counts as `Trashed`; any other answer of the status call is a failure.
// - A failure's reason names its real cause (locked, busy, no permission, no Trash on this
//   volume). A volume without a Trash gives `Failed`, never `NeedsOwnership`, and nothing on
//   it is deleted or copied elsewhere instead.
// - The repair refuses the whole batch before any prompt when one path fails the removal
//   deny rules or lies outside the places whose owner may change (/Applications, the home
//   folder, a mounted volume). Its root step acts only on pinned items (admin_steps.hpp).
// - An ownership change that stays behind because the move then failed is reported (and
//   undone first when the user may give the item back), so the caller can journal it.
//
// All functions block and run on the caller's thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "platform/macos/apps/admin_steps.hpp"
#include "tolk-tools/types.hpp"

namespace tolk::platform::macos::apps {

struct TrashOutcome {
  enum class Kind { Trashed, Missing, Failed, Refused, NeedsOwnership };
  Kind kind = Kind::Missing;
  std::string path;       // as the caller passed it
  std::string landed_at;  // Trashed: where it is now, or "the Trash"
  std::string reason;     // Failed, Refused, NeedsOwnership
  bool operator==(const TrashOutcome&) const = default;
};

inline constexpr std::string_view kFolderNotWritable =
    "the containing folder is not writable, so the item cannot be removed from it";

// Trash folders, the home volume's first, then those of the entries of the volumes folder.
std::vector<std::string> trash_roots();
bool volume_has_trash(const std::string& path);

[[nodiscard]] std::vector<TrashOutcome> move_paths_to_trash(const std::vector<std::string>& paths);
// `Failed`, or `NeedsOwnership` when another user owns the item and its volume has a Trash.
[[nodiscard]] TrashOutcome classify_unmoved(const std::string& path, std::string reason);

// None when the system may change the item's owner to the user: inside /Applications, the
// home folder, or a mounted volume (not the volume itself). Otherwise the refusal sentence.
[[nodiscard]] std::optional<std::string> ownership_repair_allowed(std::string_view path, std::string_view home);

// An ownership change the repair made that is still in place after the move failed.
struct OwnershipChange {
  std::string path;  // resolved
  std::uint32_t original_uid = 0;
  std::uint32_t original_gid = 0;
};
// Its journal record: no tool undoes it; the undo input says what an administrator restores.
tools::ChangeRecord ownership_change_record(const OwnershipChange& change);

struct RepairOptions {
  std::chrono::milliseconds prompt_limit = kAdminPromptLimit;
  const Clock* clock = nullptr;  // none: the program's clock
};

struct [[nodiscard]] RepairResult {
  std::vector<TrashOutcome> outcomes;  // one per path, in order
  bool declined = false;               // the prompt was cancelled, failed or answered late
  std::vector<OwnershipChange> owner_changed;
};

// The one-prompt ownership repair, then the move to the Trash of the paths as given.
RepairResult take_ownership_and_trash_status(const std::vector<std::string>& paths, const RepairOptions& options = {});

}  // namespace tolk::platform::macos::apps
