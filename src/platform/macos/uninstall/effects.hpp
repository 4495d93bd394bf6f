#pragma once
// Everything the uninstaller does to the running system goes through `Effects`: asking the app
// to quit, finding its processes, the Trash, opening a vendor's uninstaller, launchd, and the
// one administrator step. The removal run knows nothing else, so tests drive it with scripted
// effects and never touch the machine.
//
// The promises of `RealEffects`:
// - No process is ever signalled: an app is only asked to quit, politely, and may refuse to
//   (it may hold unsaved work).
// - Every command has a deadline: the administrator prompt `kElevateLimit` (the script itself
//   carries the same deadline, so a prompt answered late runs nothing), every other command
//   `kStatusLimit`. A cancelled turn stops the prompt at once (the process runner's cancel).
// - The test guard: while TOLK_TEST_NO_AUTH is set (any value), every operation that would
//   prompt, run a command, ask launchd or look at processes refuses first. While it or
//   TOLK_TEST is set, the Trash refuses anything inside the account's own home folder and the
//   desktop opener never runs, so no test can reach the developer's files or desktop.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "platform/macos/apps/trash_mover.hpp"

namespace tolk::uninstall {

using apps_trash_outcome = platform::macos::apps::TrashOutcome;

inline constexpr std::chrono::seconds kElevateLimit{300};
inline constexpr std::chrono::seconds kStatusLimit{60};
inline constexpr std::chrono::milliseconds kPollInterval{250};

// Success, or the error text.
struct [[nodiscard]] EffectStatus {
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

struct [[nodiscard]] LoadedAnswer {
  bool loaded = false;
  std::optional<std::string> error;
};

struct [[nodiscard]] ElevateAnswer {
  std::string output;  // the script's standard output, as it printed it
  std::optional<std::string> error;
};

class Effects {
 public:
  virtual ~Effects() = default;
  virtual EffectStatus terminate_app(const std::string& bundle_id) = 0;
  virtual std::vector<int> pids_inside(const std::string& path) = 0;
  virtual std::vector<apps_trash_outcome> trash(const std::vector<std::string>& paths) = 0;
  // Puts an item the run trashed back where it was (a cancelled turn takes its moves back),
  // never over anything that took its place meanwhile: then it stays in the Trash.
  virtual EffectStatus put_back(const std::string& landed_at, const std::string& original) = 0;
  virtual EffectStatus open(const std::string& path) = 0;
  virtual EffectStatus launchctl(const std::string& verb, const std::string& target) = 0;
  virtual LoadedAnswer loaded(const std::string& target) = 0;
  virtual ElevateAnswer elevate(const std::string& script) = 0;
  virtual std::chrono::milliseconds poll_interval() const { return kPollInterval; }
  // Sleeps one poll interval (tests advance their own clock instead).
  virtual void sleep(std::chrono::milliseconds d) = 0;
};

class RealEffects final : public Effects {
 public:
  EffectStatus terminate_app(const std::string& bundle_id) override;
  std::vector<int> pids_inside(const std::string& path) override;
  std::vector<apps_trash_outcome> trash(const std::vector<std::string>& paths) override;
  EffectStatus put_back(const std::string& landed_at, const std::string& original) override;
  EffectStatus open(const std::string& path) override;
  EffectStatus launchctl(const std::string& verb, const std::string& target) override;
  LoadedAnswer loaded(const std::string& target) override;
  ElevateAnswer elevate(const std::string& script) override;
  void sleep(std::chrono::milliseconds d) override;
};

// Runs a prepared command (with `kStatusLimit` unless it has its own) and says whether it
// ended with status 0: "{} could not run: {}" or "{} failed: {}" with `name`.
EffectStatus status(ProcessSpec command, std::string_view name);

// The guard's refusal for the operation `name`, or none when TOLK_TEST_NO_AUTH is unset.
std::optional<std::string> test_guard(std::string_view name);

}  // namespace tolk::uninstall
