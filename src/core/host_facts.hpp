#pragma once
// Facts of this machine and this process that more than one part needs, each read in one
// place: where the running program lives, which folders are people's homes, and where the
// shell tool's shell looks commands up.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolk {

// The running program's own file; empty when the system does not say.
[[nodiscard]] std::filesystem::path current_executable_path();
// The folder it lives in, which holds the program's own files; empty when not known.
[[nodiscard]] std::filesystem::path application_folder();

// Every home folder of the password database (read once per process), with root's home in
// both its Linux and its macOS spelling. Absolute folders only, "/" never among them. The
// list never changes while held, so a caller may keep what it derives from it per list.
[[nodiscard]] std::shared_ptr<const std::vector<std::string>> account_homes();

// Tests: the homes `account_homes` gives while this lives (root's are added as always).
class ScopedAccountHomes {
 public:
  explicit ScopedAccountHomes(std::vector<std::string> homes);
  ~ScopedAccountHomes();
  ScopedAccountHomes(const ScopedAccountHomes&) = delete;
  ScopedAccountHomes& operator=(const ScopedAccountHomes&) = delete;

 private:
  std::shared_ptr<const std::vector<std::string>> saved_;
};

// The folders, in order, in which the shell tool's shell looks up a command's name: on
// Linux the stand-in folder first when one is set (TOLK_STANDIN_DIR), then $PATH. Empty and
// relative entries of $PATH are kept as they are; callers that judge paths skip them.
[[nodiscard]] std::vector<std::string> command_search_path();

}  // namespace tolk
