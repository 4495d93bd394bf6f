#pragma once
// Small shell scripts as real child processes for the process runner's tests, and ways to
// see what became of the processes they started.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_env.hpp"

namespace tolk::testing {

class ChildScripts {
 public:
  // Writes an executable script NAME running BODY under the platform's sh, from inside
  // dir() so relative files land there; returns its path.
  std::string script(const std::string& name, const std::string& body);
  // A file a script wrote its "$$" or "$!" into; absent until it holds a whole number.
  std::optional<pid_t> read_pid(const std::string& name) const;
  const std::filesystem::path& dir() const { return tmp_.path(); }

 private:
  TempDir tmp_;
};

// The process has been reaped (no /proc entry left).
bool process_gone(pid_t pid);
// The process no longer runs: reaped, or a zombie waiting for a parent other than us.
bool process_dead(pid_t pid);
// Polls `pred` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace tolk::testing
