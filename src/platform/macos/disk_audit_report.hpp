#pragma once
// The answer of the disk audit: one measurement rendered as a text for the model and a data
// object. The text keeps the model honest: it states what was measured, sets it against an
// independent figure (the disk's used space or the inspected folder's own total), names the
// gap, and lists what was not measured and why. Pure functions: nothing runs, nothing is read.
//
// Sizes are KB of 1024 bytes. Sums saturate at the largest 64-bit value instead of wrapping,
// so a huge or bogus size can make a figure too large but never small.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolk-tools/types.hpp"

namespace tolk::platform::macos {

struct DiskEntry {
  std::string label;
  std::string path;
  std::uint64_t size_kb = 0;
};

enum class PrivacySkip { NeedsPermission, PersonalContent, NeedsFullDiskAccess };

struct SkipEntry {
  std::string label;
  PrivacySkip reason = PrivacySkip::PersonalContent;
};

struct VolumeAnchor {
  std::uint64_t used_kb = 0;
  std::uint64_t total_kb = 0;
  std::uint64_t free_kb = 0;
};
struct FolderAnchor {
  std::string path;  // shown as the caller wrote it
  std::uint64_t kb = 0;
};
using Anchor = std::variant<VolumeAnchor, FolderAnchor>;

// "needs_permission", "personal_content", "needs_full_disk_access".
std::string_view privacy_skip_name(PrivacySkip s);
// What the model reads as the reason a location was not measured.
std::string_view privacy_skip_reason(PrivacySkip s);

// a + b, or the largest value when that would overflow.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b);
// The capped sum of the entry sizes.
std::uint64_t measured_kb(const std::vector<DiskEntry>& entries);

// "0 KB", "1023 KB", "1.5 MB", "1.0 GB".
std::string human_kb(std::uint64_t kb);

std::string render_attribution(std::uint64_t measured, const std::optional<Anchor>& anchor);
// Empty for no skips; otherwise begins with a line break (a blank line before the block).
std::string render_skipped(const std::vector<SkipEntry>& skips);
// One listing line: the size right-aligned in ten characters, the label and the path.
std::string entry_line(const DiskEntry& e);

nlohmann::json entries_json(const std::vector<DiskEntry>& entries);
nlohmann::json skipped_json(const std::vector<SkipEntry>& skips);
void attach_anchor(nlohmann::json& data, const Anchor& anchor, std::uint64_t measured);

tools::ToolResult build_output(const std::vector<DiskEntry>& entries,
                               const std::optional<std::string>& mode_label,
                               const std::optional<std::string>& scan_time,
                               const std::vector<SkipEntry>& skips,
                               const std::optional<Anchor>& anchor);

}  // namespace tolk::platform::macos
