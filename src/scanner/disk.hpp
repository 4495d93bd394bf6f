#pragma once
// The disk scanner: where the space in the home folder goes. It measures the folders directly
// in the home folder, then walks into every folder above a size, one folder per step, and
// stores a row per measured folder. The folders still to measure are kept with the disk
// scan's job row, so a scan stopped by its budget, a pause or a restart goes on where it was.
//
// The privacy-protected folders are never measured: they are left out of the list handed to
// `du`, and `du` is told to skip folders of their names further down.
#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/scanner.hpp"

namespace tolk::scanner {

struct DiskScanState {
  std::deque<std::string> queue;  // folders still to measure, front first
  std::uint64_t total_top_level = 0;
  std::uint64_t completed_top_level = 0;
  std::int64_t generation = 1;
};

// Compact JSON with the keys "queue", "total_top_level", "completed_top_level", "generation".
std::string state_json(const DiskScanState& state);
// None unless all four keys are there with the right kinds; other keys are ignored.
std::optional<DiskScanState> parse_state(std::string_view text);

struct MeasuredFolder {
  std::string path;
  std::uint64_t kb = 0;  // units of 1,024 bytes
};

struct DiskScanLimits {
  CommandLimits command;  // each `du` and `sysctl`
  // Folders above this many KB are walked into.
  std::uint64_t walk_above_kb = 1'048'576;
  // Above this 1-minute load average a tick stops walking.
  double busy_load = 4.0;
};

class DiskScanner final : public Scanner {
 public:
  explicit DiskScanner(DiskScanLimits limits = {}, const std::atomic<bool>* stop = nullptr)
      : limits_(limits), stop_(stop) {}
  std::string_view scan_type() const override { return "disk"; }
  std::string_view display_name() const override { return "Disk Analysis"; }
  // Also stops walking, between folders, once `stop` is set.
  TickOutcome tick(Budget budget, journal::SharedDb& db) override;
  bool is_system_idle() const override;

 private:
  DiskScanLimits limits_;
  const std::atomic<bool>* stop_;
};

// The folders directly in `folder`, measured, largest first (equal sizes keep their listed
// order). Privacy-protected folders are left out before `du` runs. Throws "Failed to run du
// on {}" when the folder cannot be listed or `du` cannot be started.
std::vector<MeasuredFolder> du_children(const std::string& folder, const CommandLimits& limits = {});
// `du` lines "KB<TAB>PATH"; the line of `folder` itself and unreadable lines are skipped.
std::vector<MeasuredFolder> parse_du(std::string_view output, std::string_view folder);
// The `-I` masks that keep `du` out of privacy-protected folders met below the measured ones.
std::vector<std::string> protected_masks();

double load_average(const CommandLimits& limits = {});
double parse_loadavg(std::string_view sysctl_output);
std::string home_dir();
// The folder was last opened more than 90 days ago: worth a look when clearing space. A path
// that cannot be read, or an access time ahead of the clock, is not.
bool is_long_unopened(const std::string& path);
std::string categorize_path(std::string_view path);
std::string size_text(std::uint64_t kb);
journal::ScanRow folder_row(const MeasuredFolder& folder, std::int64_t generation);

// Writes the state (and the tick's progress) into the newest "disk" job row; creates the row
// when there is none, so a scan goes on after a restart. A fresh start sets the row's start
// time. Failures are logged and dropped.
void save_state(journal::Db& db, const DiskScanState& state, const TickOutcome& progress, bool fresh_start);

}  // namespace tolk::scanner
