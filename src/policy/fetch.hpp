#pragma once
// Getting the server policy: one conditional GET of "{base}/policy?caps={manifest}", the
// check of the answer against this application (`validate`), and the save to "policy.json".
//
// Promises:
// - Only an artifact that passes `validate` is ever saved, and it is saved whole; a rejected
//   or unreadable answer leaves the cache exactly as it was.
// - One process-wide fetch lock serialises every fetch from before the URL is built until
//   after the save, so "policy.json" is written by one fetch at a time.
// - Every failure comes back by value (an outcome or an error text); nothing here stops the
//   caller or logs, apart from what the callers print.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/client.hpp"
#include "core/time.hpp"
#include "policy/artifact.hpp"

namespace tolk::policy {

// The capability names the tool router announces: every registered tool, then "ui_done_cta".
using Caps = std::vector<std::string>;

// How long an agent turn lets a missing or invalid policy be fetched before it goes on.
inline constexpr std::chrono::seconds kEnsureFreshTimeout{17};

// Limits of this folder, in one place so tests can shorten them.
struct PolicyLimits {
  std::chrono::milliseconds total{15'000};        // one policy request, body included
  std::uint64_t body_ceiling = 4 * 1024 * 1024;   // a policy body larger than this is refused
  std::chrono::milliseconds clock_check{25};      // how often a bounded wait looks at the clock
};
PolicyLimits limits();
class ScopedPolicyLimits {
 public:
  explicit ScopedPolicyLimits(PolicyLimits l);
  ~ScopedPolicyLimits();
  ScopedPolicyLimits(const ScopedPolicyLimits&) = delete;
  ScopedPolicyLimits& operator=(const ScopedPolicyLimits&) = delete;

 private:
  PolicyLimits prev_;
};

// The result of a fetch that reached an answer.
struct [[nodiscard]] FetchOutcome {
  enum class Kind { Updated, NotModified, Rejected };
  Kind kind;
  std::string reason;  // Rejected only

  static FetchOutcome updated() { return {Kind::Updated, {}}; }
  static FetchOutcome not_modified() { return {Kind::NotModified, {}}; }
  static FetchOutcome rejected(std::string why) { return {Kind::Rejected, std::move(why)}; }
  bool operator==(const FetchOutcome&) const = default;
};
// "Updated", "NotModified", or "Rejected(\"reason\")" with the reason escaped.
std::string to_string(const FetchOutcome& outcome);

// The names sorted by byte order, without repeats, joined with ",".
std::string manifest_csv(const Caps& caps);
// Whether version text `a` >= `b`: each read as three dot-separated numbers (missing parts
// 0; of each part only its leading ASCII digits; none or too large for 64 bits is 0).
bool semver_gte(std::string_view a, std::string_view b);
// None when the artifact fits this application and these capabilities, else the reason:
// "min_app_version {} > current 1.55.0", "missing required tools: {}",
// "missing deferred tools: {}".
[[nodiscard]] std::optional<std::string> validate(const PolicyArtifact& artifact, const Caps& caps);

// The process-wide fetch lock: created on first use, never destroyed.
class FetchLock {
 public:
  void lock();
  // Waits until the program clock (tolk::clock) reaches `deadline`; false when the lock
  // could not be had by then.
  [[nodiscard]] bool try_lock_until(MonoTime deadline);
  void unlock();
  // How many callers wait for it now.
  std::size_t waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::size_t waiters_ = 0;
};
FetchLock& fetch_lock();

// One request, check and save; the caller holds the fetch lock. With a deadline (on the
// program clock) the request ends by then at the latest. Throws tolk::Error with the texts
// "policy fetch: {}", "policy fetch status {}", "policy parse: {}" or the save's own error.
FetchOutcome fetch_and_cache(const std::filesystem::path& data_dir, const Caps& caps,
                             const backend::ConsumerAuth& auth, std::optional<MonoTime> deadline = std::nullopt);
// The same under the fetch lock, waiting for it as long as it takes (the sync loop's poll).
FetchOutcome fetch_and_cache_serialized(const std::filesystem::path& data_dir, const Caps& caps,
                                        const backend::ConsumerAuth& auth);

// An agent turn's refresh with a credential of its choosing: nothing when the cache holds a
// valid policy; otherwise, within `timeout` from now, take the lock, look again (a fetch
// that was in flight may have made it valid) and fetch. None on success (a rejected
// artifact included), else the error text; a wait or request cut off by the time-out gives
// "policy fetch: gave up after {} ms". A save that has begun is never cut off.
std::optional<std::string> ensure_fresh(const std::filesystem::path& data_dir, const Caps& caps,
                                        const backend::ConsumerAuth& credential,
                                        std::chrono::milliseconds timeout = kEnsureFreshTimeout);
// The same choosing the credential itself (the session token when one is stored, else the
// device id, created when missing; neither: no fetch) and dropping every result silently.
void ensure_fresh(const std::filesystem::path& data_dir, const Caps& caps,
                  std::chrono::milliseconds timeout = kEnsureFreshTimeout);

}  // namespace tolk::policy
