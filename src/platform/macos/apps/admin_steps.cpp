/*
 * Builds a shell script that acts on pinned items and runs it with administrator rights through
 * osascript. pin_item records an item's device and inode, pinned_step writes a subshell that
 * compares them again before its command, and admin_script puts the steps behind a deadline check.
 * A failing step sets the shell variable failed, which becomes the exit status.
 */
#include "platform/macos/apps/admin_steps.hpp"

#include <sys/stat.h>

#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "platform/macos/shell_run.hpp"

namespace tolk::platform::macos::apps {

std::optional<PinnedItem> pin_item(const ResolvedPath& path) {
  // A parent of "/" is handled apart, which gives "/name" and not "//name".
  const std::string full = path.canonical_parent == "/" ? "/" + path.name : path.canonical_parent + "/" + path.name;
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  return PinnedItem{path.canonical_parent, path.name, static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino), st.st_uid, st.st_gid};
}

std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens them:
    // it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

std::string pinned_step(const PinnedItem& item, std::string_view command_before_item, std::string_view after_item) {
  const std::string parent = sh_quote(item.parent);
  const std::string entry = sh_quote("./" + item.name);
  const std::string identity = std::to_string(item.device) + ":" + std::to_string(item.inode);
  // The parentheses keep the cd inside this step, so the next one starts from the original folder.
  std::string s = "( cd -P -- " + parent + " && [ \"$(pwd -P)\" = " + parent + " ] && [ \"$(" +
                  sh_quote(sys_paths::get("stat")) + " -f %d:%i -- " + entry + ")\" = " + identity + " ] && ";
  // Both command parts go in as shell text, so the caller quotes their arguments.
  s += command_before_item;
  s += " -- " + entry;
  if (!after_item.empty()) {
    s += " ";
    s += after_item;
  }
  s += " ) || failed=1";
  return s;
}

std::string admin_script(const std::vector<std::string>& steps, SystemTime deadline, std::string_view preamble) {
  std::string s = "[ \"$(" + sh_quote(sys_paths::get("date")) + " +%s)\" -lt " + std::to_string(unix_secs(deadline)) +
                  " ] || exit " + std::to_string(kAdminLateExit) + "; failed=0; ";
  if (!preamble.empty()) {
    s += preamble;
    s += "; ";
  }
  for (const std::string& step : steps) s += step + "; ";
  s += "exit $failed";
  return s;
}

AdminRun run_admin_script(const std::string& script, std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.program = sys_paths::get("osascript");
  spec.args = {"-e", build_admin_osascript(script)};
  spec.timeout = limit;
  spec.new_session = true;
  const ProcessResult r = process_runner().run(spec);
  AdminRun run;
  run.started = r.outcome != ProcessOutcome::SpawnFailed;
  run.succeeded = r.success();
  run.timed_out = r.outcome == ProcessOutcome::TimedOut;
  return run;
}

}  // namespace tolk::platform::macos::apps
