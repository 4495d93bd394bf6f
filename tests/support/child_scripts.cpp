/*
 * Turns a shell snippet into an executable file in a temporary folder and observes, through pid
 * files and /proc, what became of the processes it started. Each check describes a single moment,
 * so tests can repeat it through the polling helper.
 */
#include "tests/support/child_scripts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/fs.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::testing {

namespace fs = std::filesystem;

std::string ChildScripts::script(const std::string& name, const std::string& body) {
  const fs::path p = tmp_.path() / name;
  // The temporary folder's name holds no quote, so plain single quotes are enough.
  write_file(p, "#!" + sys_paths::get("sh") + "\ncd '" + tmp_.path().string() + "' || exit 99\n" +
                    body + "\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

std::optional<pid_t> ChildScripts::read_pid(const std::string& name) const {
  auto text = read_file(tmp_.path() / name);
  // The final newline marks a finished write: without this check, "12" from a half-written
  // "1234\n" would pass as a pid.
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  try {
    return static_cast<pid_t>(std::stol(std::string(trim(*text))));
  } catch (...) {
    return std::nullopt;
  }
}

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

bool process_dead(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // "pid (comm) S ppid ...": the state follows the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  if (state != 'Z' && state != 'X') return false;
  // In "1234 (sh) Z 1 ..." the last ')' is at 8, so the state is at 10 and the parent's pid starts
  // at 12.
  pid_t ppid = static_cast<pid_t>(std::stol(stat->substr(close + 4)));
  return ppid != ::getpid();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last look, in case the condition came true during the final sleep.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tolk::testing
