#pragma once
// Handing the user over to the desktop itself: settings panes, the Trash window, the share
// sheet and restarting the computer.
//
// What these commands run for each platform call sits in one table, `DesktopCalls`. On a
// Mac the calls are the `open` tool, osascript talking to Finder and System Events, and the
// share picker; this build runs the Linux stand-ins (`linux_desktop_calls`): the desktop's
// opener (`gio open`) for URLs, folders and the Trash, a restart only where explicitly
// allowed, and no share sheet. Every child started here is waited for or reaped.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace tolk::commands {

// One platform call: the program, its arguments and how error texts name it.
struct PlatformCall {
  std::string program;  // absolute, or a name looked up on PATH
  std::vector<std::string> args;
  std::string label;  // "osascript", "gio"
};

struct DesktopCalls {
  // `spawn_open` with the arguments of the macOS `open` tool.
  std::function<PlatformCall(const std::vector<std::string>&)> open;
  // One attempt at showing the Trash window.
  PlatformCall trash_window;
  // Starting the file manager before the Trash window is tried again; none where there is
  // nothing to start.
  std::optional<PlatformCall> launch_file_manager;
  // Opening a folder, waited for.
  std::function<PlatformCall(const std::string&)> open_folder;
  // The Trash folder to open, given the home folder. Where the platform's rules say so it is
  // made first when missing; throws tolk::Error when it cannot be made.
  std::function<std::string(const std::string& home)> trash_folder;
  // Restarting the computer; none when this machine does not allow it.
  std::function<std::optional<PlatformCall>()> restart;
  // Showing the share sheet for a text, on the main thread; true when shown.
  std::function<bool(app::AppHandle&, const std::string&)> share;
};

DesktopCalls mac_desktop_calls();
// The home Trash of the freedesktop rules: "$XDG_DATA_HOME/Trash" ($XDG_DATA_HOME when it is
// an absolute path, else "<home>/.local/share"), with its "files" and "info" folders; each
// missing folder is made with mode 0700. Gives the "files" folder; throws tolk::Error
// "could not create the Trash folder <path>: <reason>".
std::string freedesktop_trash_files(const std::string& home);
// Restarting is allowed only with TOLK_ALLOW_SYSTEM_RESTART=1 and never in a test run
// (TOLK_TEST set).
DesktopCalls linux_desktop_calls();

// The calls in use (the Linux stand-ins unless a test swapped them), with the program
// paths as the platform table gives them now.
DesktopCalls desktop_calls();
class ScopedDesktopCalls {
 public:
  explicit ScopedDesktopCalls(DesktopCalls calls);
  ~ScopedDesktopCalls();
  ScopedDesktopCalls(const ScopedDesktopCalls&) = delete;
  ScopedDesktopCalls& operator=(const ScopedDesktopCalls&) = delete;

 private:
  const DesktopCalls* prev_;
  DesktopCalls calls_;
};

// Every pause of these commands goes through here, so tests take no real time.
using PauseFn = std::function<void(std::chrono::milliseconds)>;
void pause_for(std::chrono::milliseconds d);
class ScopedPause {
 public:
  explicit ScopedPause(PauseFn fn);
  ~ScopedPause();
  ScopedPause(const ScopedPause&) = delete;
  ScopedPause& operator=(const ScopedPause&) = delete;

 private:
  PauseFn prev_;
};

// Waits until every child started without the caller waiting (openers, the restart) has
// been reaped; false when `limit` passed first.
bool wait_for_detached_children(std::chrono::milliseconds limit);

namespace settings_links {

struct SettingsPane {
  const char* id;         // what the frontend sends
  const char* extension;  // the System Settings extension that opens it
  const char* bundle;     // the extension bundle whose presence says the Mac has it
};
extern const std::array<SettingsPane, 10> kSettingsPanes;

// "root", then the ids of the panes whose bundle is in `folder` (any kind of entry).
std::vector<std::string> scan_settings_panes(const std::filesystem::path& folder);
// The scan of this Mac's extension folder, made once per process.
const std::vector<std::string>& resolvable();

// Starts `open ARGS` and returns at once (the child is reaped in the background). Throws
// tolk::Error "Failed to open settings: ..." when it cannot be started.
void spawn_open(const DesktopCalls& calls, const std::vector<std::string>& args);
// The command's body against a given pane list. Throws tolk::Error.
void open_settings_pane_in(const DesktopCalls& calls, const std::string& pane,
                           const std::function<const std::vector<std::string>&()>& available);

CommandAnswer open_settings_pane(const Context& ctx, const Args& args);
CommandAnswer available_settings_panes(const Context& ctx, const Args& args);

}  // namespace settings_links

namespace system {

inline constexpr std::chrono::seconds kTrashWindowTimeout{30};
inline constexpr std::array<std::chrono::milliseconds, 3> kTrashRetryPauses{std::chrono::milliseconds(250),
                                                                           std::chrono::milliseconds(500),
                                                                           std::chrono::milliseconds(750)};
inline constexpr std::chrono::seconds kRestartDelay{2};

struct OpenTrashResult {
  std::string method;  // "finder" or "folder"
  bool automation_blocked = false;
  std::optional<std::string> detail;
};
ojson to_json(const OpenTrashResult& r);

// One attempt at the Trash window; throws tolk::Error with the attempt's text.
void finder_open_trash(const DesktopCalls& calls);
// The Trash window, with retries and the folder fallback. Throws tolk::Error.
OpenTrashResult open_trash_with(const DesktopCalls& calls);

CommandAnswer open_trash(const Context& ctx, const Args& args);
CommandAnswer share_text(const Context& ctx, const Args& args);
CommandAnswer system_restart(const Context& ctx, const Args& args);

}  // namespace system
}  // namespace tolk::commands
