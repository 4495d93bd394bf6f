/*
 * Carries out the uninstaller's side effects as child processes, Trash moves and renames, and
 * reports failures as text in the answer. Operations that would prompt, start a command or look at
 * processes ask `test_guard` first, before anything is prepared. `open` and `launchctl` then go
 * through `status`, which treats a nonzero exit as a failure. `loaded` and `elevate` read the
 * process result themselves, since for one a nonzero exit is an answer and for the other the
 * output matters. `RealEffects` holds no state, so the calls depend on each other only through the
 * system.
 */
#include "platform/macos/uninstall/effects.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/apps/move_engine.hpp"
#include "platform/macos/shell_run.hpp"
#include "platform/macos/uninstall/probe.hpp"

namespace tolk::uninstall {

namespace {

using Kind = apps_trash_outcome::Kind;

// Compares whole path components: "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc", because the
// character after the prefix must be a slash. A trailing slash on `folder` is dropped first, and
// an empty `folder` holds nothing.
bool within(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Set with any value, an empty one included.
bool present(const char* name) { return env_get(name).has_value(); }

// Wider than `test_guard`, which looks at TOLK_TEST_NO_AUTH alone; either variable is enough here.
bool in_tests() { return present("TOLK_TEST_NO_AUTH") || present("TOLK_TEST"); }

// The account's own home folder from the password database, whatever HOME says.
std::optional<std::string> account_home() {
  // The record lives in storage owned by the C library and may be overwritten by a later lookup,
  // so the path is copied out.
  const struct passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') return std::nullopt;
  std::string home = pw->pw_dir;
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(home, ec);
  // Links are resolved where possible so that later comparisons use the real folder; when that
  // fails, the path stays as the database gives it.
  if (!ec && canonical.string() != "/") home = canonical.string();
  return home == "/" ? std::nullopt : std::optional<std::string>(home);
}

std::string trimmed_err(const ProcessResult& r) { return std::string(trim(decode_lossy(r.err))); }

}  // namespace

std::optional<std::string> test_guard(std::string_view name) {
  if (!present("TOLK_TEST_NO_AUTH")) return std::nullopt;
  return "TOLK_TEST_NO_AUTH: refused to run " + std::string(name) + " (no prompt, launchd or process call in tests)";
}

EffectStatus status(ProcessSpec command, std::string_view name) {
  // Filled in before the run, so the timeout message below can read the limit without checking
  // that there is one.
  if (!command.timeout) command.timeout = kStatusLimit;
  command.input.reset();
  const ProcessResult r = process_runner().run(command);
  if (r.outcome == ProcessOutcome::SpawnFailed) return {std::string(name) + " could not run: " + r.error};
  if (r.outcome == ProcessOutcome::TimedOut) {
    // Whole seconds as such; a shorter limit in milliseconds, never as "0 seconds".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*command.timeout).count();
    // 60000 ms reads "60 seconds", while 1500 ms stays "1500 ms" because it is not a whole number
    // of seconds.
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
    return {std::string(name) + " failed: it did not end within " + limit};
  }
  if (!r.success()) return {std::string(name) + " failed: " + trimmed_err(r)};
  return {};
}

EffectStatus RealEffects::terminate_app(const std::string& bundle_id) {
  if (auto refusal = test_guard("NSRunningApplication.terminate")) return {*refusal};
  // This build has no running-application registry to ask, so the polite request has no one
  // to reach; nothing stronger is ever sent in its place.
  (void)bundle_id;
  return {};
}

std::vector<int> RealEffects::pids_inside(const std::string& path) {
  if (test_guard("proc_listallpids")) return {};
  // The namespace is needed: a plain `pids_inside` would find this method and call itself forever.
  return uninstall::pids_inside(path);
}

std::vector<apps_trash_outcome> RealEffects::trash(const std::vector<std::string>& paths) {
  if (in_tests()) {
    const auto home = account_home();
    const auto env_home = env_get_text("HOME");
    for (const std::string& p : paths) {
      // Refuses when a path lies in the account's home, or when HOME is that home or a folder
      // above it. With the account at /Users/a, HOME=/Users/a refuses every path, while
      // HOME=/tmp/t lets /tmp/t/x through. One bad path refuses the whole batch before anything
      // moves, with one outcome for each path.
      if ((home && within(p, *home)) || (home && env_home && within(*home, *env_home))) {
        std::vector<apps_trash_outcome> refused;
        for (const std::string& q : paths)
          refused.push_back({Kind::Refused, q, "", "a test may not touch the account's own home folder"});
        return refused;
      }
    }
  }
  return platform::macos::apps::move_paths_to_trash(paths);
}

EffectStatus RealEffects::put_back(const std::string& landed_at, const std::string& original) {
  // The rename itself refuses a taken place, so an item that appears there meanwhile is
  // never replaced.
  if (const std::error_code ec = platform::macos::safe_move::rename_no_clobber(landed_at, original)) {
    // Both codes mean the place is occupied; the second can come from a folder that has content.
    if (ec.value() == EEXIST || ec.value() == ENOTEMPTY) return {original + " is taken, so it was left in the Trash"};
    return {"could not put it back from the Trash: " + ec.message()};
  }
  // The restore entry of the freedesktop Trash goes with it.
  const std::filesystem::path landed(landed_at);
  // For example Trash/files/a.txt has its entry at Trash/info/a.txt.trashinfo. This runs only
  // after the rename succeeded, and a failed unlink is ignored because the item is already back.
  if (landed.parent_path().filename() == "files") {
    const auto info = landed.parent_path().parent_path() / "info" / (landed.filename().string() + ".trashinfo");
    ::unlink(info.c_str());
  }
  return {};
}

EffectStatus RealEffects::open(const std::string& path) {
  if (auto refusal = test_guard("open")) return {*refusal};
  // Comes before the test check, so a bad path gets its own message in tests too. The leading
  // slash also keeps `open` from reading the path as an option.
  if (path.empty() || path.front() != '/') return {"not an absolute path: " + path};
  if (in_tests()) return {"open is not run in tests"};
  ProcessSpec spec;
  spec.program = sys_paths::get("open");
  spec.args = {path};
  return status(std::move(spec), "open");
}

EffectStatus RealEffects::launchctl(const std::string& verb, const std::string& target) {
  if (auto refusal = test_guard("launchctl")) return {*refusal};
  ProcessSpec spec;
  spec.program = sys_paths::get("launchctl");
  spec.args = {verb, target};
  return status(std::move(spec), "launchctl " + verb);
}

LoadedAnswer RealEffects::loaded(const std::string& target) {
  if (auto refusal = test_guard("launchctl print")) return {false, *refusal};
  ProcessSpec spec;
  spec.program = sys_paths::get("launchctl");
  spec.args = {"print", target};
  spec.timeout = kStatusLimit;
  const ProcessResult r = process_runner().run(spec);
  if (r.outcome == ProcessOutcome::SpawnFailed) return {false, r.error};
  if (r.outcome == ProcessOutcome::TimedOut) return {false, "launchctl print did not answer in time"};
  // A nonzero exit means the target is not loaded and is no error. When `error` is set, `loaded`
  // is false only by default and says nothing about the job.
  return {r.success(), std::nullopt};
}

ElevateAnswer RealEffects::elevate(const std::string& script) {
  if (auto refusal = test_guard("osascript (admin prompt)")) return {"", *refusal};
  ProcessSpec spec;
  spec.program = sys_paths::get("osascript");
  spec.args = {"-e", platform::macos::build_admin_osascript(script)};
  spec.timeout = kElevateLimit;
  spec.new_session = true;
  const ProcessResult r = process_runner().run(spec);
  if (r.outcome == ProcessOutcome::SpawnFailed) return {"", "the admin step could not start: " + r.error};
  if (r.outcome == ProcessOutcome::TimedOut)
    return {"", "the admin step was declined or failed: the password prompt was not answered within " +
                    std::to_string(kElevateLimit.count()) + " seconds"};
  // A declined prompt and a failing script both end in a nonzero exit, so the message names both
  // and leaves the detail to the error output.
  if (!r.success()) return {"", "the admin step was declined or failed: " + trimmed_err(r)};
  return {decode_lossy(r.out), std::nullopt};
}

void RealEffects::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace tolk::uninstall
