#pragma once
// `mac_clear_caches`: reclaims disk space from a fixed table of five groups — four of data
// its owner rebuilds (package-manager caches, Electron-app caches, Xcode caches, the user's
// ~/Library/Caches) and one deleted for good (old macOS installers).
//
// The promises:
// - Only the table's paths are touched, and in the package managers' cache folders only the
//   entries each manager's own clean command removes (package_caches.hpp). No command that
//   removes installed software runs (Homebrew's download cache is cleared, never `brew
//   cleanup` or `brew autoremove`).
// - No package manager runs: its program, its settings or a module its language loads at
//   start may have been written by a call that ran unasked, and this tool runs unasked. Tolk
//   reads where each keeps its cache from its settings files and empties those folders
//   itself, for each manager whose program is on the search path.
// - Every removal is measured before and checked after; a group's figure counts only what
//   is verifiably gone. The package-manager group is measured folder by folder, on every
//   folder it clears, each counted once, so other changes on the disk never count as
//   reclaimed. The result and the record name each folder that shrank, by how much; a folder
//   that cannot be measured, or a cache whose settings name no folder Tolk can place, is
//   listed as not counted, never shown as a figure of 0.
// - Folders are checked without following links: a symbolic link where a folder is expected
//   is left alone, and links inside a cache are removed as links. A package manager's cache
//   folder that is a link is cleared where it leads, as the manager would, unless it leads to
//   the root, the home folder or above it.
// - Application auto-recovery folders, Tolk's own cache backups and, while Xcode runs, its
//   caches are left alone; the installer group is skipped while an installer runs.
// - Nothing Tolk itself moved or copied into a cache folder is deleted: the journal knows
//   every such place. A candidate that is one, holds one or lies inside one is left alone. A
//   package manager with such an item in one of its folders (as written or as links resolve
//   them), or with one of its folders inside such an item, has its caches left alone, and the
//   group says why.
// - The change record names every path it deleted.
// - Without HOME the tool refuses and touches nothing.
// - `pgrep`, `df` and `tmutil` run through the shared program runner with a deadline and an
//   output cap.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/macos/package_caches.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::platform::macos {

struct MeasureResult {
  enum class Kind { Measured, Unmeasurable, Absent };
  Kind kind = Kind::Absent;
  std::uint64_t bytes = 0;
  bool partial = false;
};

enum class RunState { NotRunning, Running, Unknown };

// The reclaim groups' keys in table order.
inline constexpr std::string_view kReclaimKeys[] = {"package_managers", "app_caches", "xcode", "user_caches",
                                                    "old_installers"};

// The requested group keys (the recoverable ones when none are asked for), or the reason the
// input is refused.
struct RequestedKeys {
  std::vector<std::string> keys;
  std::string error;  // empty when the keys are good
};
RequestedKeys requested_keys(const nlohmann::json& input);

// "~" and "~/..." under `home`; other paths unchanged.
std::string expand_home(std::string_view path, std::string_view home);
// Allocated bytes of a tree, never following links, hard links counted once.
MeasureResult measure(const std::string& path);
struct ReclaimLimits {
  std::chrono::milliseconds program{10'000};  // pgrep, df and tmutil
  std::size_t program_output = 64 * 1024;     // bytes kept of each of their streams
};

// `pgrep FLAG PATTERN`; a pgrep that does not answer in time is Unknown.
RunState process_state(const std::string& flag, const std::string& pattern, const ReclaimLimits& limits = {});
// The available KiB of `df -k` output (second line, fourth field).
std::optional<std::uint64_t> parse_df_avail_kb(std::string_view df_output);
// The unit that fits, 1,024-based: "0 bytes", "512 bytes", "1.5 KB", "12.0 MB", "1.5 GB".
std::string size_text(std::uint64_t bytes);

class MacClearCaches final : public tools::Tool {
 public:
  // `journal`: the journal file, read for the places Tolk moved or copied items to.
  explicit MacClearCaches(ReclaimLimits limits = {}, std::optional<std::filesystem::path> journal = std::nullopt)
      : limits_(limits), journal_(std::move(journal)) {}
  std::string_view name() const override { return "mac_clear_caches"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  tools::SafetyTier safety_tier_for_input(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  ReclaimLimits limits_;
  std::optional<std::filesystem::path> journal_;
};

}  // namespace tolk::platform::macos
