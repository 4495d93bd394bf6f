#pragma once
// The one table of absolute platform locations. Defaults are the macOS paths; tests and
// Linux runs point entries at stand-ins. Code never spells these paths itself.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::sys_paths {

// The path for a key ("sw_vers", "zsh", "applications" ...). Unknown keys throw.
std::string get(std::string_view key);
void set(std::string_view key, std::string path);
// Points every program entry (not folders) at DIR/<basename>, for the stand-in tools.
void redirect_programs(const std::string& dir);
// Every key with its default.
const std::map<std::string, std::string, std::less<>>& defaults();

// Restores the table when it goes out of scope.
class Scoped {
 public:
  Scoped();
  ~Scoped();
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  std::map<std::string, std::string, std::less<>> saved_;
};

}  // namespace tolk::sys_paths
