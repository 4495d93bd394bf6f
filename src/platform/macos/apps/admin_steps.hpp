#pragma once
// Administrator steps that act on a user's items: one script, one password prompt.
//
// Root never acts on what the user can change while the prompt is open:
// - every path stands in the script itself, single-quoted; nothing is read from a list file
//   in a folder the user owns;
// - each item is pinned when the decision is made: its canonical parent folder and its own
//   device and inode number. The script changes into that parent without following links,
//   checks that the folder it reached is still that parent and that the entry there is still
//   the same item, and then acts on "./<name>" only, never following a final link;
// - the script carries its deadline: it runs nothing once the prompt's time (300 s, the
//   approval's) is over, and the prompt itself is stopped at that time.
//
// Programs are named through `sys_paths` ("stat", "date" ...), so tests run the stand-ins.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "platform/macos/apps/removal_rules.hpp"

namespace tolk::platform::macos::apps {

// How long the administrator prompt may stay open.
inline constexpr std::chrono::seconds kAdminPromptLimit{300};
// The exit status of a script whose prompt was answered too late.
inline constexpr int kAdminLateExit = 124;

struct PinnedItem {
  std::string parent;  // canonical, as realpath gave it
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// The item as it is now (its own metadata); none when it cannot be read.
std::optional<PinnedItem> pin_item(const ResolvedPath& path);

// The text in single quotes for a POSIX shell.
std::string sh_quote(std::string_view text);

// One step on a pinned item: `command_before_item`, then "-- './<name>'", then `after_item`,
// run only when the parent and the item are still the pinned ones. A failed check or command
// marks the script as failed; the next steps still run.
std::string pinned_step(const PinnedItem& item, std::string_view command_before_item, std::string_view after_item = "");

// The whole script: the deadline check, `preamble` (which may `exit` to stop everything),
// the steps in order, and an exit status of 0 only when every step succeeded.
std::string admin_script(const std::vector<std::string>& steps, SystemTime deadline, std::string_view preamble = "");

struct AdminRun {
  bool started = false;    // osascript could be started
  bool succeeded = false;  // it ended with status 0
  bool timed_out = false;  // the prompt stayed open past its time and was stopped
};

// Runs the script with administrator privileges (osascript through `sys_paths`), stopping the
// prompt at `limit`.
AdminRun run_admin_script(const std::string& script, std::chrono::milliseconds limit);

}  // namespace tolk::platform::macos::apps
