#pragma once
// The box: what runs without the user's approval runs inside an operating-system sandbox that
// can change nothing outside a size-capped scratch, read no hidden place, reach no other
// process and leave nothing running after it. The process runner builds it when a
// ProcessSpec carries a BoxSpec; this header holds what callers need to ask for one.
//
// Linux: bubblewrap (user, mount, IPC and UTS namespaces; the network and the process table
// shared so diagnostics see every process), then our helper `tolk-box` inside, which applies
// Landlock and a seccomp filter before it runs the command. When the application runs as
// root, the command runs as kBoxIdForRoot, in a user namespace whose ids are the host's own.
// macOS: sandbox-exec with a profile generated from the same BoxSpec.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolk {

// What a boxed command runs as when the application runs as root (Linux), uid and gid alike:
// an id that no account and no file of the machine has, so file permissions give it only what
// they give everyone. Not nobody's 65534, which owns the files of whatever runs as nobody (a
// Tolk run as nobody keeps its data folder under it). It lies outside every range the system
// hands out: system accounts (below 1000), regular ones (1000 to 60000), systemd's home and
// dynamic users (60001 to 65519), nobody, the subordinate ids of rootless containers (from
// 100000 on) and systemd's container ranges (from 524288 on); and above 65535, so nothing that
// keeps owners in 16 bits can hold it. Where an account or group of the machine has it after
// all, the box is not built (box_support says why).
inline constexpr std::uint32_t kBoxIdForRoot = 69632;

// What a boxed run may not see, and its bounds.
struct BoxSpec {
  std::string home;  // the HOME the command sees (same path as outside)
  // Absolute real paths to hide (the caller has already resolved links): an existing folder
  // is covered by an empty read-only tmpfs, an existing file by /dev/null (read-only); paths
  // that do not exist are skipped. Order does not matter; nested entries must work.
  std::vector<std::string> hidden;
  std::vector<int> tcp_ports{53, 80, 443};  // the only TCP ports connect() may reach
  std::size_t scratch_bytes = 64u << 20;    // the scratch tmpfs (TMPDIR) cap
  // The whole run's memory: a memory cgroup's bound where one can be made, else the product of
  // a process bound (at most 16, threads included) and an equal address-space share of each.
  std::uint64_t memory_bytes = 1ull << 30;
  int max_processes = 256;  // pids cgroup where writable, else RLIMIT_NPROC in the run's user namespace
};

struct BoxSupport {
  bool ready = false;
  std::string why;  // when not ready: a short plain reason for the user
};

// Whether a box can be built on this machine (probed once, cached; cheap afterwards).
BoxSupport box_support();

// Replaces the answer of box_support() for the whole process while alive (tests and the
// instruments' fixtures). Scopes nest.
class ScopedBoxSupport {
 public:
  explicit ScopedBoxSupport(BoxSupport s);
  ~ScopedBoxSupport();
  ScopedBoxSupport(const ScopedBoxSupport&) = delete;
  ScopedBoxSupport& operator=(const ScopedBoxSupport&) = delete;

 private:
  bool had_prev_ = false;
  BoxSupport prev_;
};

// Whether the identity a boxed command runs as may read `path` by file permissions alone:
// every folder on the way (links followed) searchable, and the file readable (a folder also
// listable). As root, the box runs as an unprivileged identity (kBoxIdForRoot), so root's own
// places (its 0700 home, a 0600 key) and other accounts' private files are closed to it, and a
// read of one is better asked than run into "Permission denied". Elsewhere the box runs as the
// user, and this is the user's own access. A path that does not exist is as readable as the
// folder it would be in; the places the box hides are a matter of their own. Access control
// lists are not read.
bool box_can_read(const std::string& path);

// The variables a boxed command may see; every other one is dropped. LC_* is a prefix.
bool box_env_allowed(const std::string& name);

// Where the helper program is: $TOLK_BOX_HELPER when set, else `tolk-box` beside the running
// executable, else the one of the build tree this library was built with. Empty when none
// exists.
std::string box_helper_path();

// The sandbox-exec profile for `spec` with `scratch` as the only writable folder: denies by
// default; reads everywhere but the hidden paths, writes only to the scratch (both named by
// the paths they resolve to on macOS), outbound TCP only to the allowed ports, the Mach
// services, IOKit registry reads and process information everyday diagnostics read from; no
// Apple Events, LaunchServices, launchd job changes or preference writes.
// A pure function, compiled everywhere so it is tested on every system.
std::string macos_box_profile(const BoxSpec& spec, const std::string& scratch);

}  // namespace tolk
