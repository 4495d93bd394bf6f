#pragma once
// Landlock's kernel interface, as its documentation fixes it. The system headers of older
// distributions stop at early versions of it (no network rules, no truncate, no scopes), so
// the values and layouts are spelled here, under names of our own, and never taken from
// <linux/landlock.h>.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tolk::landlock {

#ifdef __NR_landlock_create_ruleset
inline constexpr long kSysCreateRuleset = __NR_landlock_create_ruleset;
inline constexpr long kSysAddRule = __NR_landlock_add_rule;
inline constexpr long kSysRestrictSelf = __NR_landlock_restrict_self;
#else
// The same numbers on every architecture that has them (the generic table).
inline constexpr long kSysCreateRuleset = 444;
inline constexpr long kSysAddRule = 445;
inline constexpr long kSysRestrictSelf = 446;
#endif

inline constexpr std::uint32_t kCreateRulesetVersion = 1u << 0;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;  // version 4
  std::uint64_t scoped;              // version 6
};

inline constexpr int kRulePathBeneath = 1;
inline constexpr int kRuleNetPort = 2;

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
};

namespace fs {
inline constexpr std::uint64_t kExecute = 1ull << 0;
inline constexpr std::uint64_t kWriteFile = 1ull << 1;
inline constexpr std::uint64_t kReadFile = 1ull << 2;
inline constexpr std::uint64_t kReadDir = 1ull << 3;
inline constexpr std::uint64_t kRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kMakeChar = 1ull << 6;
inline constexpr std::uint64_t kMakeDir = 1ull << 7;
inline constexpr std::uint64_t kMakeReg = 1ull << 8;
inline constexpr std::uint64_t kMakeSock = 1ull << 9;
inline constexpr std::uint64_t kMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kMakeSym = 1ull << 12;
inline constexpr std::uint64_t kRefer = 1ull << 13;     // version 2
inline constexpr std::uint64_t kTruncate = 1ull << 14;  // version 3
}  // namespace fs

namespace net {
inline constexpr std::uint64_t kBindTcp = 1ull << 0;
inline constexpr std::uint64_t kConnectTcp = 1ull << 1;
}  // namespace net

namespace scope {
inline constexpr std::uint64_t kAbstractUnixSocket = 1ull << 0;
inline constexpr std::uint64_t kSignal = 1ull << 1;
}  // namespace scope

// The oldest version with every part the box relies on: scopes for signals and abstract
// Unix sockets.
inline constexpr int kMinimumAbi = 6;

// The version the running kernel offers, or 0 without Landlock.
inline int abi_version() {
  long v = ::syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

}  // namespace tolk::landlock
