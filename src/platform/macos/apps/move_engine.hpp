#pragma once
// The safe move engine: moves or copies one file or folder tree so that nothing is overwritten
// and nothing is lost.
//
// - `plan` decides every refusal before anything on disk is touched, and takes the tally and
//   the manifest of the source (names, types, sizes, modification times, link targets).
// - Within one volume a move is one rename that refuses an existing target.
// - Every copy, and a move across volumes, first needs the room for it on the destination
//   volume, with a margin; a move within one volume needs none.
// - Across volumes, and for every copy, the item is copied by ditto into a hidden staging
//   folder (".tolk-move-<pid>-<n>") beside the target, checked against the plan, and renamed
//   into place. Before a move deletes the original, the source is measured again and each of
//   its regular files is compared with its copy by a streamed content hash: anything added,
//   removed or changed since planning keeps the original whole, and the error names what
//   differed. The deletion itself deletes only entries that still match the manifest and
//   never crosses a mount point.
// - A folder is never moved or copied into itself, nor nested into a folder of its own name.
//
// Paths are used exactly as given: no "~" expansion. Every operation is blocking file-system
// work; failures are tolk::Error values whose chain carries the operating-system cause.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tolk::platform::macos::safe_move {

struct Measurement {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;      // regular files only
  std::uint64_t fingerprint = 0;  // sum of per-entry FNV-1a hashes: order-independent
  bool operator==(const Measurement&) const = default;
};

// One entry of a tree as the engine remembers it. `rel` is "" for the root.
struct ManifestEntry {
  std::string rel;
  char type = '?';  // 'f' regular file, 'd' folder, 'l' symbolic link, '?' anything else
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  std::string link;  // a link's target
};
using Manifest = std::vector<ManifestEntry>;  // sorted by `rel`

struct Plan {
  std::string source;
  std::string target;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::uint64_t fingerprint = 0;
  bool cross_volume = false;
  std::shared_ptr<const Manifest> manifest;  // the source as planned
};

struct PlanOptions {
  // The destination is the item's own old path (putting a set-aside item back): a folder
  // standing there is refused, never used as a container.
  bool exact_target = false;
  // The plan is for a copy: the copy needs its room on the destination volume whether that is
  // the source's own or another.
  bool copy = false;
};

// The copier's limits: every run of it has a deadline that grows with the bytes to copy, and
// its output is capped.
struct CopyLimits {
  std::chrono::milliseconds base{15 * 60 * 1000};
  std::chrono::milliseconds per_gib{5 * 60 * 1000};
  std::size_t max_output = 64 * 1024;
  // Threads that hash originals and copies side by side.
  unsigned hash_threads = 4;
};

[[nodiscard]] Plan plan(const std::string& source, const std::string& destination, const PlanOptions& options = {});
void execute_move(const Plan& plan, const CopyLimits& limits = {});
void execute_copy(const Plan& plan, const CopyLimits& limits = {});

[[nodiscard]] Measurement measure(const std::string& root);
void remove_tree_on_one_device(const std::string& path, std::int64_t device);
// The original of a verified move: deletes only entries that still match the plan's manifest
// (type, size, modification time); an entry added or changed since stops the walk, and what
// was not yet removed stays.
void remove_planned_source(const Plan& plan);

// Rename that never replaces: EEXIST when `to` exists. Empty on success.
[[nodiscard]] std::error_code rename_no_clobber(const std::string& from, const std::string& to);
// The road taken on a file system without an exclusive rename.
[[nodiscard]] std::error_code rename_no_clobber_fallback(const std::string& from, const std::string& to);

[[nodiscard]] std::optional<std::uint64_t> available_bytes(const std::string& path);
// What a copy of `bytes` needs free on its destination volume (a copy's own, or a move's to
// another volume): the bytes plus a 5 % margin held between 1 MiB and 256 MiB, saturating.
[[nodiscard]] std::uint64_t space_needed(std::uint64_t bytes);
// 1,024-based with one decimal: "0 bytes", "1.2 KB", "1024.0 KB", "1.0 GB".
[[nodiscard]] std::string human_bytes(std::uint64_t n);

// The last component, trailing separators and "." ignored; none for "/", "." or a path
// ending in "..".
[[nodiscard]] std::optional<std::string> last_component(const std::string& path);
// The parent folder; "." when there is none.
[[nodiscard]] std::string parent_or_dot(const std::string& path);

inline constexpr std::string_view kStagingPrefix = ".tolk-move-";

}  // namespace tolk::platform::macos::safe_move
