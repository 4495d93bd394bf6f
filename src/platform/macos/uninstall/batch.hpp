#pragma once
// The uninstaller's administrator batch: everything one removal run must do as root, as one
// /bin/sh script behind one password prompt, and the reading of what that script printed.
//
// In one line, in this order, the script: boots out system launchd jobs; gives some items to
// the user; creates the run's root-owned staging folder and reaps old run folders; moves the
// administrator items into it; reports what arrived (size, mode, owner and a SHA-256: of the
// content for a file, of the listing with sizes for a folder); forgets install receipts;
// disables the jobs of plists still in place; prints a done line with the run's marker.
//
// Root acts only on what the run checked:
// - every path and id stands single-quoted in the script itself; nothing is read from a file
//   the user could rewrite while the prompt is open;
// - each item is pinned (canonical parent, device and inode) and checked again by the script
//   just before it is given away or moved (`pinned_step`);
// - the script carries its deadline and runs nothing once the prompt's time is over;
// - run folders whose undo record is still incomplete are never reaped.
// Programs are named through `sys_paths`, so a Linux run uses the stand-ins and shims.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "platform/macos/apps/admin_steps.hpp"

namespace tolk::uninstall::batch {

inline constexpr int kReapDays = 14;

struct RootMove {
  platform::macos::apps::PinnedItem source;
  std::string destination;  // the staging root, the run id and "<n>__<name>", joined
};

struct BatchPlan {
  std::vector<std::string> bootout;                       // "system/<label>"
  std::vector<platform::macos::apps::PinnedItem> chown;   // given to uid:gid
  std::vector<RootMove> moves;
  std::vector<std::string> forget;                        // receipt ids
  std::vector<std::pair<std::string, std::string>> disable;  // (path, target)
  std::string staging;                                    // the staging root
  std::string run_id;
  std::string owner;  // "root:wheel"
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::string> keep_runs;  // run ids whose folders must not be reaped
  SystemTime deadline{};               // nothing runs once this has passed
};

struct Built {
  std::string script;
  std::string marker;  // "TOLK_" and 32 lower-case hexadecimal digits
};

struct StagedFacts {
  std::uint64_t size = 0;
  std::string mode;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> sha256;
  bool operator==(const StagedFacts&) const = default;
};

// The script, or why it was not built (nothing is written either way).
[[nodiscard]] std::variant<Built, std::string> build(const BatchPlan& plan);
// The script printed its done line.
[[nodiscard]] bool ran(std::string_view output, std::string_view marker);
// Exactly `n` entries, the i-th for the i-th move's destination.
[[nodiscard]] std::vector<std::optional<StagedFacts>> parse_staged(std::string_view output, std::string_view marker,
                                                                   std::size_t n);
// None when `value` may stand in the script's quotes, else "the {} is not safe to put in an
// elevated command".
[[nodiscard]] std::optional<std::string> inert(std::string_view description, std::string_view value);

// The SHA-256 the script reports for a folder: of its listing, one line per entry ("." for
// the folder itself, "./<path>" for each entry below, "f <size> ./<path>" for a regular file),
// sorted bytewise. Links are never followed. None when the folder cannot be read.
std::optional<std::string> listing_sha256(const std::string& folder);

}  // namespace tolk::uninstall::batch
