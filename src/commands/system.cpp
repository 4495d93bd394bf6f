/*
 * Hands work to the desktop through child processes: a command takes a copy of the current call
 * table, turns an entry into a process spec and gives it to the process runner. Settings openers
 * and the restart run on counted background threads, so their commands do not wait for the child,
 * while the Trash attempts run one after another on the calling thread. Failures travel as Error
 * up to the command, which makes a failure answer of them; once the restart thread runs, it can
 * only log. The call table, the pause function and the thread count are process-wide, each behind
 * its own mutex.
 */
#include "commands/system.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "platform/console_text.hpp"

namespace fs = std::filesystem;

namespace tolk::commands {

using platform::console_text::decode_console;

// --- The platform calls. ---

DesktopCalls mac_desktop_calls() {
  // Paths outside the lambdas are read once, while the table is built; those inside are read again
  // at each call.
  DesktopCalls c;
  // A bare name, so spawn_open looks it up on PATH; the other programs here come from the platform
  // table.
  c.open = [](const std::vector<std::string>& args) { return PlatformCall{"open", args, "open"}; };
  c.trash_window = {sys_paths::get("osascript"),
                    {"-e", "tell application \"Finder\"\nopen trash\nactivate\nend tell"},
                    "osascript"};
  c.launch_file_manager = PlatformCall{sys_paths::get("open"), {"-a", "Finder"}, "open"};
  c.open_folder = [](const std::string& folder) { return PlatformCall{sys_paths::get("open"), {folder}, "open"}; };
  c.trash_folder = [](const std::string& home) { return home + "/.Trash"; };
  c.restart = []() -> std::optional<PlatformCall> {
    return PlatformCall{sys_paths::get("osascript"), {"-e", "tell application \"System Events\" to restart"},
                        "osascript"};
  };
  c.share = [](app::AppHandle&, const std::string&) { return false; };  // the AppKit picker
  return c;
}

namespace {

// Makes each missing folder of `path` with mode 0700 (existing ones are left as they are).
void make_private_dirs(const fs::path& path) {
  // Grows by one component per round: for "/a/b" the loop tries "/", "/a" and "/a/b".
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    // Making the folder first and reading errno afterwards leaves no gap between a check and the
    // creation: a folder that someone else makes meanwhile just counts as existing.
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err == EEXIST) continue;
    throw Error("could not create the Trash folder " + path.string() + ": " + std::strerror(err));
  }
  // mkdir also gives EEXIST for a plain file, so a file in the last place passes the loop and is
  // caught only here. A file further up already fails there, with ENOTDIR for the component below
  // it.
  std::error_code ec;
  if (!fs::is_directory(path, ec))
    throw Error("could not create the Trash folder " + path.string() + ": " + std::strerror(ENOTDIR));
}

}  // namespace

std::string freedesktop_trash_files(const std::string& home) {
  auto data_home = env_get("XDG_DATA_HOME");
  // The empty check has to stand before front(), which is undefined on an empty string.
  fs::path base = data_home && !data_home->empty() && data_home->front() == '/' ? fs::path(*data_home)
                                                                                : fs::path(home) / ".local/share";
  const fs::path trash = base / "Trash";
  make_private_dirs(trash / "files");
  make_private_dirs(trash / "info");
  return (trash / "files").string();
}

DesktopCalls linux_desktop_calls() {
  DesktopCalls c;
  // The desktop's opener takes one location: the URL or the name the Mac form ends with.
  c.open = [](const std::vector<std::string>& args) {
    // Only the last argument survives: {"-b", "com.apple.systempreferences"} becomes "gio open
    // com.apple.systempreferences". An empty list gives an empty location instead of reading
    // back() of nothing.
    return PlatformCall{sys_paths::get("gio"), {"open", args.empty() ? std::string() : args.back()}, "gio"};
  };
  c.trash_window = {sys_paths::get("gio"), {"open", "trash:///"}, "gio"};
  c.launch_file_manager = std::nullopt;  // the opener starts the file manager itself
  c.open_folder = [](const std::string& folder) { return PlatformCall{sys_paths::get("gio"), {"open", folder}, "gio"}; };
  c.trash_folder = freedesktop_trash_files;
  c.restart = []() -> std::optional<PlatformCall> {
    // Read when the restart is due, not when the table is built. A value such as "true" does not
    // count, and a set TOLK_TEST wins over the switch.
    if (env_get("TOLK_ALLOW_SYSTEM_RESTART") != "1" || env_is_set("TOLK_TEST")) return std::nullopt;
    return PlatformCall{sys_paths::get("systemctl"), {"reboot"}, "systemctl"};
  };
  c.share = [](app::AppHandle&, const std::string&) {
    log_line("info", "share_text: this desktop has no share sheet");
    return false;
  };
  return c;
}

namespace {

std::mutex g_calls_mu;
// Points into the innermost ScopedDesktopCalls, or is null when the Linux table applies. Read and
// written only under g_calls_mu.
const DesktopCalls* g_calls = nullptr;

std::mutex g_pause_mu;
// Empty means that pause_for really sleeps.
PauseFn g_pause;

// Children that are reaped on a thread of their own.
std::mutex g_detached_mu;
std::condition_variable g_detached_cv;
// Bodies handed to run_detached that have not finished yet.
int g_detached = 0;

// Runs `body` on a detached thread counted by wait_for_detached_children. Throws
// std::system_error when the thread cannot be created.
void run_detached(std::string name, std::function<void()> body) {
  {
    // Counted before the thread exists, so a wait that starts right after run_detached returns
    // cannot see zero while the body has still to run.
    std::lock_guard l(g_detached_mu);
    ++g_detached;
  }
  auto done = [] {
    {
      std::lock_guard l(g_detached_mu);
      --g_detached;
    }
    g_detached_cv.notify_all();
  };
  try {
    spawn_detached(std::move(name), [body = std::move(body), done] {
      try {
        body();
      } catch (...) {
        // The count has to drop on this path too, or one throwing body would make every later wait
        // run to its limit.
        done();
        throw;  // spawn_detached logs it
      }
      done();
    });
  } catch (...) {
    // The body will not run, so the count taken above is given back here.
    done();
    throw;
  }
}

// The program's path, or the reason it cannot be started.
std::string resolve_program(const std::string& program) {
  // A name with a slash is a path and is not searched for. For such a path the errno of access()
  // gives the reason, for example a missing file or a missing execute right.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) throw Error(std::strerror(errno));
    return program;
  }
  const std::string path = env_get("PATH").value_or("");
  for (auto dir : split(path, ':')) {
    // An empty PATH entry, which a shell reads as the current folder, is passed over.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(std::string(dir)) / program;
    std::error_code ec;
    // Folders can pass X_OK as well, so the candidate must also be a regular file.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw Error(std::strerror(ENOENT));
}

// "Some(1)" for an exit code, "None" for a child ended by a signal.
std::string exit_form(const ProcessResult& r) {
  return r.outcome == ProcessOutcome::Exited ? "Some(" + std::to_string(r.exit_code) + ")" : "None";
}

// Leaves the timeout and the capture flags at their defaults; callers change them on the result.
ProcessSpec spec_of(const PlatformCall& call) {
  ProcessSpec spec;
  spec.program = call.program;
  spec.args = call.args;
  return spec;
}

}  // namespace

// Gives a copy made under the lock, so the caller may go on using it after the override has ended.
DesktopCalls desktop_calls() {
  {
    std::lock_guard l(g_calls_mu);
    if (g_calls) return *g_calls;
  }
  return linux_desktop_calls();
}

// The global gets the address of the member, so the object must stay where it is until its
// destructor runs. Overrides nest like a stack: each puts back the one it found, which works only
// when they end in reverse order.
ScopedDesktopCalls::ScopedDesktopCalls(DesktopCalls calls) : calls_(std::move(calls)) {
  std::lock_guard l(g_calls_mu);
  prev_ = g_calls;
  g_calls = &calls_;
}

ScopedDesktopCalls::~ScopedDesktopCalls() {
  // The old pointer is back before calls_ is destroyed, as members go only after this body.
  std::lock_guard l(g_calls_mu);
  g_calls = prev_;
}

void pause_for(std::chrono::milliseconds d) {
  // Copied out so that the pause itself runs without the lock; otherwise one long sleep would hold
  // up every other pause and each ScopedPause.
  PauseFn fn;
  {
    std::lock_guard l(g_pause_mu);
    fn = g_pause;
  }
  if (fn) fn(d);
  else std::this_thread::sleep_for(d);
}

ScopedPause::ScopedPause(PauseFn fn) {
  std::lock_guard l(g_pause_mu);
  prev_ = std::exchange(g_pause, std::move(fn));
}

ScopedPause::~ScopedPause() {
  std::lock_guard l(g_pause_mu);
  g_pause = std::move(prev_);
}

bool wait_for_detached_children(std::chrono::milliseconds limit) {
  std::unique_lock l(g_detached_mu);
  // The count is checked before any waiting, so zero answers true at once, even with a limit of
  // zero. The result is the state of the count at the end, not whether a wakeup came.
  return g_detached_cv.wait_for(l, limit, [] { return g_detached == 0; });
}

// --- Settings panes. ---

namespace settings_links {

// The scan walks this table, so its order is also the order of the list that the frontend gets.
const std::array<SettingsPane, 10> kSettingsPanes = {{
    {"login-items", "com.apple.LoginItems-Settings.extension", "LoginItems.appex"},
    {"software-update", "com.apple.Software-Update-Settings.extension", "SoftwareUpdateSettingsExtension.appex"},
    {"privacy-security", "com.apple.settings.PrivacySecurity.extension", "SecurityPrivacyExtension.appex"},
    {"printers", "com.apple.Print-Scan-Settings.extension", "PrinterScannerSettings.appex"},
    {"internet-accounts", "com.apple.Internet-Accounts-Settings.extension", "InternetAccountsSettingsExtension.appex"},
    {"date-time", "com.apple.Date-Time-Settings.extension", "DateAndTime Extension.appex"},
    {"wifi", "com.apple.wifi-settings-extension", "Wi-Fi.appex"},
    {"network", "com.apple.Network-Settings.extension", "Network.appex"},
    {"storage", "com.apple.settings.Storage", "Storage.appex"},
    {"time-machine", "com.apple.Time-Machine-Settings.extension", "TimeMachineSettings.appex"},
}};

std::vector<std::string> scan_settings_panes(const fs::path& folder) {
  std::vector<std::string> out{"root"};
  for (const auto& pane : kSettingsPanes) {
    std::error_code ec;
    // Does not follow links, so a dangling link counts as present. A missing entry, or a missing
    // folder, just leaves the pane out.
    auto st = fs::symlink_status(folder / pane.bundle, ec);
    if (!ec && fs::exists(st)) out.emplace_back(pane.id);
  }
  return out;
}

const std::vector<std::string>& resolvable() {
  // The first call scans and later calls reuse the list, so a pane added while the process runs
  // stays unseen. Initialising a local static is thread-safe by the language.
  static const std::vector<std::string> panes = scan_settings_panes(sys_paths::get("dir:settings_extensions"));
  return panes;
}

void spawn_open(const DesktopCalls& calls, const std::vector<std::string>& args) {
  PlatformCall call = calls.open(args);
  ProcessSpec spec = spec_of(call);
  try {
    // Resolved on the caller's thread, because a failure found in the background could no longer
    // reach the caller.
    spec.program = resolve_program(call.program);
  } catch (const Error& e) {
    throw Error("Failed to open settings: " + e.message());
  }
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  // Not waited for here, but never left unreaped: a thread of its own waits for it.
  ProcessRunner* runner = &process_runner();
  try {
    // The runner is chosen on the caller's thread and held by pointer, so it has to live until
    // this child is done. The spec is copied.
    run_detached("tolk-open", [runner, spec] { (void)runner->run(spec); });
  } catch (const std::system_error& e) {
    throw Error(std::string("Failed to open settings: ") + e.what());
  }
}

void open_settings_pane_in(const DesktopCalls& calls, const std::string& pane,
                           const std::function<const std::vector<std::string>&()>& available) {
  // Answered before `available` is called, so the root pane needs no scan.
  if (pane == "root") return spawn_open(calls, {"-b", "com.apple.systempreferences"});
  const auto& list = available();
  if (std::find(list.begin(), list.end(), pane) != list.end()) {
    for (const auto& row : kSettingsPanes) {
      if (pane == row.id) return spawn_open(calls, {std::string("x-apple.systempreferences:") + row.extension});
    }
  }
  // Also reached when the list holds an id that has no row in the table.
  throw Error("No settings pane available for: " + pane);
}

CommandAnswer open_settings_pane(const Context&, const Args& args) {
  try {
    open_settings_pane_in(desktop_calls(), args.text("pane"), resolvable);
  } catch (const Error& e) {
    return CommandAnswer::failure(e.message());
  }
  return CommandAnswer::success(nullptr);
}

CommandAnswer available_settings_panes(const Context&, const Args&) {
  ojson list = ojson::array();
  for (const auto& id : resolvable()) list.push_back(id);
  return CommandAnswer::success(std::move(list));
}

}  // namespace settings_links

// --- The Trash, the share sheet and the restart. ---

namespace system {

ojson to_json(const OpenTrashResult& r) {
  ojson out = ojson::object();
  out["method"] = r.method;
  out["automationBlocked"] = r.automation_blocked;
  // The key is written in either case, as null when there is no detail.
  out["detail"] = r.detail ? ojson(*r.detail) : ojson(nullptr);
  return out;
}

void finder_open_trash(const DesktopCalls& calls) {
  const PlatformCall& call = calls.trash_window;
  ProcessSpec spec = spec_of(call);
  // Without a limit, an attempt that hangs would keep the retries and the folder fallback from
  // ever being reached.
  spec.timeout = kTrashWindowTimeout;
  ProcessResult r = process_runner().run(spec);
  switch (r.outcome) {
    case ProcessOutcome::SpawnFailed: throw Error("failed to launch " + call.label + ": " + r.error);
    case ProcessOutcome::WaitFailed: throw Error(call.label + " failed to wait: " + r.error);
    case ProcessOutcome::TimedOut:
      throw Error(call.label + " timed out after " + std::to_string(kTrashWindowTimeout.count()) + "s");
    case ProcessOutcome::Exited:
    // Both are judged by success() below; a child killed by a signal ends in the text "exited
    // None: ...".
    case ProcessOutcome::Signaled: break;
  }
  if (r.success()) return;
  throw Error(call.label + " exited " + exit_form(r) + ": " + std::string(trim(decode_console(r.err))));
}

// Makes one attempt, then, unless automation was refused, starts the file manager and makes up to
// three more, with pauses of 250, 500 and 750 ms before them. Only when these fail too is the
// folder opened.
OpenTrashResult open_trash_with(const DesktopCalls& calls) {
  std::string first;
  try {
    finder_open_trash(calls);
    return {"finder", false, std::nullopt};
  } catch (const Error& e) {
    first = e.message();
  }

  // Either the number or the wording is enough. A refusal skips the launch and the retries and
  // goes straight to the folder.
  bool blocked = first.find("-1743") != std::string::npos ||
                 first.find("Not authorized to send Apple events") != std::string::npos;
  if (!blocked) {
    if (calls.launch_file_manager) {
      ProcessSpec launch = spec_of(*calls.launch_file_manager);
      (void)process_runner().run(launch);  // its outcome does not matter
    }
    for (auto pause : kTrashRetryPauses) {
      pause_for(pause);
      try {
        finder_open_trash(calls);
        return {"finder", false, std::nullopt};
      } catch (const Error&) {
        // Only the first attempt's text is kept.
      }
    }
  }

  auto home = env_get("HOME");
  // A home path that lossy decoding would change is treated like an unset one.
  if (!home || decode_lossy(*home) != *home)
    throw Error(first + "; and $HOME is unset, so the folder fallback is unavailable");
  std::string folder;
  try {
    // On Linux this may create folders, so it runs only after the window attempts have failed.
    folder = calls.trash_folder(*home);
  } catch (const Error& e) {
    throw Error(first + "; folder fallback also failed: " + e.message());
  }
  ProcessResult r = process_runner().run(spec_of(calls.open_folder(folder)));
  if (r.outcome == ProcessOutcome::SpawnFailed) throw Error(first + "; folder fallback also failed to launch: " + r.error);
  if (!r.success()) {
    // A child that finished gives its reason on stderr; for one that did not, the runner's own
    // error is used.
    std::string why = r.finished() ? std::string(trim(decode_console(r.err))) : r.error;
    throw Error(first + "; folder fallback also failed: " + why);
  }
  // The call counts as a success, and `first` still tells why the window could not be shown.
  return {"folder", blocked, first};
}

CommandAnswer open_trash(const Context&, const Args&) {
  try {
    return CommandAnswer::success(to_json(open_trash_with(desktop_calls())));
  } catch (const Error& e) {
    return CommandAnswer::failure(e.message());
  }
}

CommandAnswer share_text(const Context& ctx, const Args& args) {
  auto& app = ctx.app();
  if (!app->has_window(app::kMainWindow)) return CommandAnswer::success(false);
  // std::promise cannot be copied; behind a shared_ptr the lambda that holds it can.
  auto answer = std::make_shared<std::promise<bool>>();
  auto shown = answer->get_future();
  auto share = desktop_calls().share;
  // The task owns the only promise, so a task that is dropped unrun closes the channel.
  app->post_to_main([app, answer = std::move(answer), share, text = args.text("text")] {
    bool ok = false;
    // An exception from the share function counts as not shown, and the promise is still
    // fulfilled.
    try {
      ok = share(*app, text);
    } catch (...) {
    }
    answer->set_value(ok);
  });
  try {
    // Blocks the calling thread until the task has run or has been dropped.
    return CommandAnswer::success(shown.get());
  } catch (const std::future_error&) {
    return CommandAnswer::success(false);
  }
}

CommandAnswer system_restart(const Context&, const Args&) {
  // Only the function is taken now. It is called after the delay, so what it allows is decided
  // then.
  auto restart = desktop_calls().restart;
  ProcessRunner* runner = &process_runner();
  try {
    run_detached("tolk-restart", [restart, runner] {
      pause_for(kRestartDelay);
      auto call = restart();
      if (!call) {
        log_line("info", "system_restart: restarting the computer is not allowed here "
                         "(TOLK_ALLOW_SYSTEM_RESTART=1 allows it outside tests)");
        return;
      }
      ProcessResult r = runner->run(spec_of(*call));
      if (r.outcome == ProcessOutcome::SpawnFailed) {
        log_line("warn", "system_restart: failed to launch " + call->label + ": " + r.error);
      } else if (!r.success()) {
        // Not trimmed, unlike the Trash errors, so a final newline from the child stays in the log
        // line.
        std::string err = r.finished() ? decode_console(r.err) : r.error;
        log_line("warn", "system_restart: " + call->label + " exited " + exit_form(r) + ": " + err);
      }
    });
  } catch (const std::system_error& e) {
    // The one failure the caller hears of; what goes wrong later ends up in the log.
    return CommandAnswer::failure(std::string("Failed to start the restart: ") + e.what());
  }
  return CommandAnswer::success(nullptr);
}

}  // namespace system
}  // namespace tolk::commands
