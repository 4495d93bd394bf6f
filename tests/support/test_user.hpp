#pragma once
// Tests of permissions and ownership run as an ordinary user, also where the test process is
// root (containers, where chmod 555 stops nobody and every file would be the user's own).
//
// `ScopedTestUser` gives a folder tree to the fixture user (uid/gid 65534) and then changes the
// ids of the calling thread alone to that user's, keeping root as the saved id: the thread then
// meets permissions and foreign owners as a user does, and children it starts run as that user
// too. `as_root` lends root back for a moment (to make a root-owned fixture item, or to play an
// accepted administrator prompt). Where the process is not root nothing changes, and a test
// that needs foreign owners asks `foreign_owners_possible()` and skips.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "core/process.hpp"

namespace tolk::testing {

inline constexpr uid_t kFixtureUid = 65534;
inline constexpr gid_t kFixtureGid = 65534;

class ScopedTestUser {
 public:
  explicit ScopedTestUser(const std::vector<std::filesystem::path>& trees);
  ~ScopedTestUser();
  ScopedTestUser(const ScopedTestUser&) = delete;
  ScopedTestUser& operator=(const ScopedTestUser&) = delete;
  // The thread runs as the fixture user (the process is root underneath).
  bool dropped() const { return dropped_; }

 private:
  bool dropped_ = false;
  std::vector<gid_t> groups_;
};

// Root-owned items can be made: the calling thread runs as the fixture user over root.
bool foreign_owners_possible();
// Runs `fn` with root's ids on this thread when the thread was dropped; false (and `fn` not
// run) otherwise.
bool as_root(const std::function<void()>& fn);

// Runs the administrator stand-in (a program named "osascript") as root when the thread was
// dropped, as an accepted password prompt would; `before_admin` runs first, as the user, to
// play what happens while the prompt is open. Other programs run as they are.
class AdminRunner final : public ProcessRunner {
 public:
  std::function<void()> before_admin;
  ProcessResult run(const ProcessSpec& spec) override;
  int admin_calls = 0;
};

}  // namespace tolk::testing
