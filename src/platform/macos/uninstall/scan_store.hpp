#pragma once
// The uninstaller's scan store: every scan that offered something removable, kept in memory
// under a short random scan id ("s-" and twelve lower-case hexadecimal digits) for 30 minutes,
// keyed by the conversation that made it. A later "remove" acts only on a stored scan of the
// same conversation, and only on rows the customer could pick from it.
//
// The promises:
// - One process-wide mutex guards the list; it is held only inside `put` (prune, evict,
//   append) and `get` (search, copy out). Everything else works on the copy. A thread that
//   failed while holding it leaves the store usable.
// - At most 64 scans are kept; an entry whose age is 1800 s or more counts as expired and is
//   dropped by the next `put`. Reading never renews or removes an entry.
// - Entries of one conversation are invisible to every other: an unknown id, another
//   conversation's id and an expired id get the same refusal text.
// - Nothing is written to disk. The operations that read the time themselves read it from
//   the program's clock (`tolk::clock().mono()`), so tests move it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cards/checklist_rewrite.hpp"
#include "core/time.hpp"
#include "harness/scan_store.hpp"
#include "platform/macos/uninstall/model.hpp"

namespace tolk::uninstall {

// The refusal for a scan id that is unknown, of another conversation, or expired.
std::string unknown_scan_text(std::string_view scan_id);

// True when the reference's first 14 bytes are "s-" and twelve hexadecimal digits (either
// case) and its 15th byte is ":".
bool is_scan_reference(std::string_view reference);

namespace store {

inline constexpr std::chrono::seconds kLifetime{1800};
inline constexpr std::size_t kMostEntries = 64;

// What tells a rebuilt, replaced or updated app from the one that was scanned: device, inode
// and modification time (seconds, nanoseconds) of the bundle folder, then of its
// "Contents/Info.plist", each read without following links.
struct BundleIdentity {
  std::int64_t app_device = 0;
  std::uint64_t app_inode = 0;
  std::int64_t app_mtime_s = 0;
  std::int64_t app_mtime_ns = 0;
  std::int64_t plist_device = 0;
  std::uint64_t plist_inode = 0;
  std::int64_t plist_mtime_s = 0;
  std::int64_t plist_mtime_ns = 0;

  // None when either status cannot be read.
  [[nodiscard]] static std::optional<BundleIdentity> of(const std::filesystem::path& app);
  bool operator==(const BundleIdentity&) const = default;
};

struct Stored {
  Scan scan;
  BundleIdentity identity;
};

// Either the value or the store's refusal text for the model.
using GetResult = std::variant<Stored, std::string>;
using Expansion = std::variant<std::vector<std::string>, std::string>;

// Stores the scan for the conversation and gives its new id; none (nothing stored) when the
// app's bundle identity cannot be read.
[[nodiscard]] std::optional<std::string> put(std::string_view conversation, const Scan& scan, MonoTime now);
// A copy of the stored scan, or the "unknown or has expired" refusal.
[[nodiscard]] GetResult get(std::string_view conversation, std::string_view scan_id, MonoTime now);

// The picked row and group ids as the scan's row ids, in row order and each once, or a
// refusal ("ids is empty: ...", "Refused, nothing was changed: ...").
[[nodiscard]] Expansion expand(const Scan& scan, const std::vector<std::string>& ids);
[[nodiscard]] Expansion expand_for_session(std::string_view conversation, std::string_view scan_id,
                                           const std::vector<std::string>& ids);
// The row ids a checklist pick's option references name in this scan (references of other
// scans ignored), or a refusal when none is of this scan.
[[nodiscard]] harness::PickedRows picked_rows(std::string_view conversation, std::string_view scan_id,
                                              const std::vector<std::string>& refs);
// The approval card's rows for a removal; none when the scan or the ids do not hold.
[[nodiscard]] std::optional<std::vector<harness::ApprovalRow>> approval_rows(std::string_view conversation,
                                                                             std::string_view scan_id,
                                                                             const std::vector<std::string>& ids,
                                                                             std::string_view home);
// The checklist option a reference names: not a scan reference, a refusal, or the record.
[[nodiscard]] cards::ScanRefLookup checklist_item(std::string_view conversation, std::string_view reference,
                                                  std::string_view home);
// One row as the approval card and the checklist show it (the home folder written "~").
[[nodiscard]] harness::ApprovalRow row_card(const Row& row, std::string_view home);

// The store as the tool-call harness reads it.
[[nodiscard]] const harness::ScanStore& harness_view();

}  // namespace store

}  // namespace tolk::uninstall
