#pragma once
// The questions about the computer that only system tools answer, behind two interfaces the
// scan, discovery and the removal receive as parameters:
// - `PkgUtil`: installer package receipts (which exist, which files one installed, which own
//   a path), answered by "pkgutil";
// - `BundleProbe`: what an app bundle says about itself (signing team, app groups, whether it
//   runs), answered by "codesign", "plutil" and "ps".
// And two small readers others use directly: `plist_string` (one text value of a property
// list) and `stdout_of` (a command's standard output).
//
// The promises:
// - Nothing here fails loudly. A tool that cannot start, fails, or prints something unusable
//   gives an absent answer (the empty list for `app_groups`, false for `running`).
// - Commands go through the process runner, argv only, stdin from nothing unless said.
// - Every command has a deadline: never longer than `kProbeCommandLimit`, and never past the
//   deadline the probe was made with (the scan's budget). A probe whose deadline has passed
//   starts nothing and answers absent, so one hung tool cannot hold a scan past its budget.
// - The real implementations have no state and may be used from several threads at once.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/time.hpp"

namespace tolk::uninstall {

// The longest any one probe command may run.
inline constexpr std::chrono::seconds kProbeCommandLimit{8};

class PkgUtil {
 public:
  virtual ~PkgUtil() = default;
  // Every installer receipt id on the computer.
  virtual std::optional<std::vector<std::string>> pkgs() const = 0;
  // The receipt ids whose receipts list `path`.
  virtual std::optional<std::vector<std::string>> owners_of(const std::string& path) const = 0;
  // The absolute paths the package installed.
  virtual std::optional<std::vector<std::string>> payload(const std::string& package_id) const = 0;
};

class BundleProbe {
 public:
  virtual ~BundleProbe() = default;
  virtual std::optional<std::string> team_id(const std::string& bundle) const = 0;
  virtual std::vector<std::string> app_groups(const std::string& bundle) const = 0;
  virtual bool running(const std::string& bundle) const = 0;
};

// While one is alive on a thread, every probe command started from that thread ends by its
// deadline too, whatever deadline the probe itself was made with. A scan sets its budget's
// end this way on its own thread and on its workers.
class ScopedProbeDeadline {
 public:
  explicit ScopedProbeDeadline(MonoTime deadline);
  ~ScopedProbeDeadline();
  ScopedProbeDeadline(const ScopedProbeDeadline&) = delete;
  ScopedProbeDeadline& operator=(const ScopedProbeDeadline&) = delete;

 private:
  std::optional<MonoTime> prev_;
};

// How long a command may run when it starts now: the limit, cut to what is left before
// `deadline` and before the thread's scoped deadline. None when one of them has passed (the
// command must not start).
[[nodiscard]] std::optional<std::chrono::nanoseconds> command_time(std::optional<MonoTime> deadline);

// The command's standard output (invalid UTF-8 replaced), or none when it could not start,
// did not exit 0, or ran out of time.
[[nodiscard]] std::optional<std::string> stdout_of(ProcessSpec spec);
// The text at `key` of the property list at `plist` ("plutil -extract KEY raw -o - FILE"),
// one trailing line feed removed; none when unreadable, not UTF-8 or empty.
[[nodiscard]] std::optional<std::string> plist_string(const std::string& plist, const std::string& key,
                                                      std::optional<MonoTime> deadline = std::nullopt);

class RealPkgUtil final : public PkgUtil {
 public:
  explicit RealPkgUtil(std::optional<MonoTime> deadline = std::nullopt) : deadline_(deadline) {}
  std::optional<std::vector<std::string>> pkgs() const override;
  std::optional<std::vector<std::string>> owners_of(const std::string& path) const override;
  std::optional<std::vector<std::string>> payload(const std::string& package_id) const override;

 private:
  std::optional<MonoTime> deadline_;
};

class RealBundleProbe final : public BundleProbe {
 public:
  explicit RealBundleProbe(std::optional<MonoTime> deadline = std::nullopt) : deadline_(deadline) {}
  std::optional<std::string> team_id(const std::string& bundle) const override;
  std::vector<std::string> app_groups(const std::string& bundle) const override;
  bool running(const std::string& bundle) const override;

 private:
  std::optional<MonoTime> deadline_;
};

// The ids of the processes whose executable lies inside `path` (the path or its canonical
// form, followed by "/"), leaving out this program's own; in the order the system lists them.
// Read from /proc on Linux.
[[nodiscard]] std::vector<int> pids_inside(const std::string& path);

}  // namespace tolk::uninstall
