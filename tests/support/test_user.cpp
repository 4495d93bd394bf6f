/*
 * Switches one test thread between root and the fixture user. The ScopedTestUser constructor hands
 * over the trees while still root, drops groups and ids, and sets t_dropped. While that flag is
 * set, as_root can swap the ids back around a callback, which AdminRunner uses for osascript.
 */
#include "tests/support/test_user.hpp"

#include <ftw.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace tolk::testing {

namespace {

// The raw system calls change the calling thread only (the C library's wrappers would change
// every thread of the process).
bool set_thread_ids(uid_t uid, gid_t gid, uid_t saved) {
  // Going back to root, the uid comes first, since only then may the gids be set freely; when
  // dropping, the gids go first, while the thread is still root.
  if (uid == 0) {
    if (::syscall(SYS_setresuid, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_setresgid, gid, gid, 0) == 0;
  }
  if (::syscall(SYS_setresgid, gid, gid, 0) != 0) return false;
  return ::syscall(SYS_setresuid, uid, uid, saved) == 0;
}

thread_local bool t_dropped = false;

int give_to_fixture(const char* path, const struct stat*, int, struct FTW*) {
  (void)::lchown(path, kFixtureUid, kFixtureGid);
  return 0;
}

}  // namespace

ScopedTestUser::ScopedTestUser(const std::vector<std::filesystem::path>& trees) {
  if (::geteuid() != 0 || t_dropped) return;
  // FTW_PHYS reports symbolic links instead of following them, and lchown changes the link itself,
  // so targets outside the tree keep their owner.
  for (const auto& tree : trees) (void)::nftw(tree.c_str(), give_to_fixture, 16, FTW_PHYS);
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    groups_.resize(static_cast<std::size_t>(n));
    if (::getgroups(n, groups_.data()) != n) groups_.clear();
  }
  const gid_t none[1] = {kFixtureGid};
  if (::syscall(SYS_setgroups, 1, none) != 0) return;
  if (!set_thread_ids(kFixtureUid, kFixtureGid, 0)) {
    (void)::syscall(SYS_setgroups, groups_.size(), groups_.data());
    return;
  }
  dropped_ = true;
  t_dropped = true;
}

ScopedTestUser::~ScopedTestUser() {
  if (!dropped_) return;
  if (!set_thread_ids(0, 0, 0)) std::terminate();  // a test thread left as another user is worse
  (void)::syscall(SYS_setgroups, groups_.size(), groups_.data());
  t_dropped = false;
}

bool foreign_owners_possible() { return t_dropped; }

bool as_root(const std::function<void()>& fn) {
  if (!t_dropped) return false;
  if (!set_thread_ids(0, 0, 0)) throw std::runtime_error("could not take root back");
  try {
    fn();
  } catch (...) {
    set_thread_ids(kFixtureUid, kFixtureGid, 0);
    throw;
  }
  if (!set_thread_ids(kFixtureUid, kFixtureGid, 0)) std::terminate();
  return true;
}

ProcessResult AdminRunner::run(const ProcessSpec& spec) {
  RealProcessRunner real;
  if (std::filesystem::path(spec.program).filename() != "osascript") return real.run(spec);
  ++admin_calls;
  if (before_admin) before_admin();
  ProcessResult r;
  // as_root returns false without having called the lambda, so the program runs exactly once
  // either way.
  if (!as_root([&] { r = real.run(spec); })) r = real.run(spec);
  return r;
}

}  // namespace tolk::testing
