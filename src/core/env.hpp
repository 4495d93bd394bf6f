#pragma once
// Environment reads go through here so tests can override variables per process without
// setenv, which races with every other thread reading the environment.
#include <map>
#include <optional>
#include <string>

namespace tolk {

std::optional<std::string> env_get(const std::string& name);
// Present and valid UTF-8; a value that is not UTF-8 counts as not set.
std::optional<std::string> env_get_text(const std::string& name);
// Present and not empty.
bool env_is_set(const std::string& name);
std::string home_dir();  // $HOME, or "" when unset
// The variables overridden in this process (a value, or none for a hidden one): a child
// process is started with them on top of the real environment, so it sees what env_get sees.
std::map<std::string, std::optional<std::string>> env_overrides();

// Overrides stack; an override of nullopt hides a real variable.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::optional<std::string>>> saved_;
};

}  // namespace tolk
