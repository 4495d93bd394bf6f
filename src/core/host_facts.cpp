#include "core/host_facts.hpp"

#include <pwd.h>

#include <mutex>
#include <set>

#include "core/env.hpp"
#include "core/text.hpp"

namespace tolk {

namespace {

constexpr const char* kRootHomes[] = {"/root", "/var/root", "/private/var/root"};

std::mutex& homes_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const std::vector<std::string>>& homes_override() {
  static std::shared_ptr<const std::vector<std::string>> homes;
  return homes;
}

std::string trimmed_folder(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Root's homes and the given ones, absolute, without "/" and without repeats.
std::vector<std::string> with_root_homes(const std::vector<std::string>& homes) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string h) {
    h = trimmed_folder(std::move(h));
    if (h.size() < 2 || h.front() != '/' || !seen.insert(h).second) return;
    out.push_back(std::move(h));
  };
  for (const char* root : kRootHomes) add(root);
  for (const std::string& h : homes) add(h);
  return out;
}

std::vector<std::string> read_password_database() {
  std::vector<std::string> homes;
  // getpwent walks one process-wide cursor: one reader at a time.
  static std::mutex cursor;
  std::lock_guard lock(cursor);
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    if (pw->pw_dir) homes.emplace_back(pw->pw_dir);
  }
  ::endpwent();
  return homes;
}

}  // namespace

std::filesystem::path current_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

std::filesystem::path application_folder() {
  const std::filesystem::path exe = current_executable_path();
  return exe.empty() ? exe : exe.parent_path();
}

std::shared_ptr<const std::vector<std::string>> account_homes() {
  {
    std::lock_guard lock(homes_mu());
    if (homes_override()) return homes_override();
  }
  static const auto system =
      std::make_shared<const std::vector<std::string>>(with_root_homes(read_password_database()));
  return system;
}

ScopedAccountHomes::ScopedAccountHomes(std::vector<std::string> homes) {
  auto list = std::make_shared<const std::vector<std::string>>(with_root_homes(homes));
  std::lock_guard lock(homes_mu());
  saved_ = homes_override();
  homes_override() = std::move(list);
}

ScopedAccountHomes::~ScopedAccountHomes() {
  std::lock_guard lock(homes_mu());
  homes_override() = std::move(saved_);
}

std::vector<std::string> command_search_path() {
  std::vector<std::string> out;
#if defined(__linux__)
  // Linux runs find the stand-ins of the macOS programs by name, before anything on $PATH.
  if (auto dir = env_get("TOLK_STANDIN_DIR"); dir && !dir->empty()) out.push_back(*dir);
#endif
  if (auto path = env_get("PATH"); path && !path->empty()) {
    for (std::string_view entry : split(*path, ':')) out.emplace_back(entry);
  }
  return out;
}

}  // namespace tolk
