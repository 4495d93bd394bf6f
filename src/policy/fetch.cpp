/*
 * Asks the backend for the policy with one conditional GET, checks the answer against the running
 * version and the given capabilities, and replaces the cached artifact only when that check
 * passes. A turn enters through ensure_fresh, which looks at the cache, takes the fetch lock
 * within a deadline, looks again, and fetches with what is left of that deadline. The serialized
 * variant waits for the lock without a bound. The fetch itself takes no lock, so its caller must
 * hold it throughout. The limits have their own mutex and are handed out as copies, so one request
 * works with one snapshot.
 */
#include "policy/fetch.hpp"

#include <algorithm>

#include "backend/credentials.hpp"
#include "core/app_info.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "policy/accessors.hpp"

namespace tolk::policy {

namespace {

std::mutex g_limits_mu;
// Returns a reference, so the caller must hold g_limits_mu for as long as it uses the result.
PolicyLimits& limits_slot() {
  static PolicyLimits l;
  return l;
}

struct Triple {
  std::uint64_t a = 0, b = 0, c = 0;
  auto operator<=>(const Triple&) const = default;
};

// Leading ASCII digits only; none, or too many for 64 bits, is 0.
std::uint64_t leading_number(std::string_view part) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    const auto d = static_cast<std::uint64_t>(part[i] - '0');
    // Tested before the multiplication because unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161, the digit 5 still fits and gives 18446744073709551615, while the digit
    // 6 returns 0.
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

Triple version_triple(std::string_view text) {
  auto parts = split(text, '.');
  Triple t;
  if (parts.size() > 0) t.a = leading_number(parts[0]);
  if (parts.size() > 1) t.b = leading_number(parts[1]);
  if (parts.size() > 2) t.c = leading_number(parts[2]);
  return t;
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

// An ETag is kept only when every byte is visible ASCII, a space or a tab.
std::optional<std::string> usable_etag(const std::optional<std::string>& raw) {
  // The tag is later sent back as If-None-Match, so one bad byte drops it whole; a shortened tag
  // would no longer match the server's. Without a tag the next request is unconditional.
  if (!raw) return std::nullopt;
  for (unsigned char c : *raw)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  return raw;
}

std::string policy_user_agent() {
  std::string ua = "tolk-desktop/";
  ua += kAppVersion;
  ua += " (macos)";
  return ua;
}

std::string base_without_trailing_slashes() {
  std::string base = backend::base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Takes over a lock that is already held: the constructor does not lock, it only makes sure that
// unlock runs on return and on exceptions.
class FetchLockGuard {
 public:
  explicit FetchLockGuard(FetchLock& l) : lock_(l) {}
  ~FetchLockGuard() { lock_.unlock(); }
  FetchLockGuard(const FetchLockGuard&) = delete;
  FetchLockGuard& operator=(const FetchLockGuard&) = delete;

 private:
  FetchLock& lock_;
};

std::string gave_up(std::chrono::milliseconds timeout) {
  return "policy fetch: gave up after " + std::to_string(timeout.count()) + " ms";
}

}  // namespace

PolicyLimits limits() {
  std::lock_guard l(g_limits_mu);
  return limits_slot();
}

// Scopes must end in the reverse order of their creation, since each one puts back the value it
// found.
ScopedPolicyLimits::ScopedPolicyLimits(PolicyLimits l) {
  std::lock_guard g(g_limits_mu);
  prev_ = limits_slot();
  limits_slot() = l;
}

ScopedPolicyLimits::~ScopedPolicyLimits() {
  std::lock_guard g(g_limits_mu);
  limits_slot() = prev_;
}

std::string to_string(const FetchOutcome& outcome) {
  switch (outcome.kind) {
    case FetchOutcome::Kind::Updated: return "Updated";
    case FetchOutcome::Kind::NotModified: return "NotModified";
    case FetchOutcome::Kind::Rejected: return "Rejected(" + debug_quoted(outcome.reason) + ")";
  }
  return "Rejected";
}

std::string manifest_csv(const Caps& caps) {
  std::vector<std::string> names = caps;
  // unique removes only neighbouring repeats, so the sort has to come first. It also makes the
  // text independent of the order in which the capabilities were listed.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return joined(names, ",");
}

bool semver_gte(std::string_view a, std::string_view b) { return version_triple(a) >= version_triple(b); }

std::optional<std::string> validate(const PolicyArtifact& artifact, const Caps& caps) {
  if (artifact.min_app_version && !semver_gte(kAppVersion, *artifact.min_app_version))
    return "min_app_version " + *artifact.min_app_version + " > current " + kAppVersion;
  // A few dozen names, asked several times a turn: a plain search beats building a set.
  auto missing = [&](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (std::find(caps.begin(), caps.end(), n) == caps.end()) out.push_back(n);
    return out;
  };
  // The first failing check gives the reason, so missing deferred tools are reported only when no
  // required tool is missing.
  if (auto m = missing(artifact.requires_tools); !m.empty()) return "missing required tools: " + joined(m, ", ");
  if (auto m = missing(artifact.deferred_tools); !m.empty()) return "missing deferred tools: " + joined(m, ", ");
  return std::nullopt;
}

void FetchLock::lock() {
  std::unique_lock l(mu_);
  ++waiters_;
  // The predicate is checked again after each wake-up, so a waiter that loses the race for the
  // lock goes back to sleep.
  cv_.wait(l, [&] { return !held_; });
  --waiters_;
  held_ = true;
}

bool FetchLock::try_lock_until(MonoTime deadline) {
  std::unique_lock l(mu_);
  // The deadline is on the program clock, which tests move by hand: wait in short slices
  // and look at that clock after each.
  ++waiters_;
  while (held_) {
    const MonoTime now = clock().mono();
    if (now >= deadline) {
      --waiters_;
      return false;
    }
    // Never sleeps past the deadline: with 10 ms left and a 25 ms clock check, the slice is 10 ms.
    // An unlock ends the slice early.
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, limits().clock_check);
    cv_.wait_for(l, slice);
  }
  --waiters_;
  held_ = true;
  return true;
}

std::size_t FetchLock::waiters() const {
  std::lock_guard l(mu_);
  return waiters_;
}

void FetchLock::unlock() {
  {
    // held_ changes under mu_, so a waiter cannot miss the change between testing it and going to
    // sleep.
    std::lock_guard l(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

FetchLock& fetch_lock() {
  static FetchLock* lock = new FetchLock;  // never destroyed: a fetch may outlive main's statics
  return *lock;
}

FetchOutcome fetch_and_cache(const std::filesystem::path& data_dir, const Caps& caps,
                             const backend::ConsumerAuth& auth, std::optional<MonoTime> deadline) {
  const PolicyLimits lim = limits();
  const std::string csv = manifest_csv(caps);
  HttpClientConfig cfg;
  cfg.timeout = lim.total;
  cfg.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(backend::connect_timeout());
  cfg.user_agent = policy_user_agent();
  const HttpClient client(std::move(cfg));

  // Read before the request because its ETag makes the GET conditional. The lock held by the
  // caller keeps other fetches from replacing the file meanwhile.
  const std::optional<CachedPolicy> cached = load_cached(data_dir);

  // Not the identity headers of other backend calls: no intent contract, no test marker.
  HttpRequest req = HttpRequest::get(base_without_trailing_slashes() + "/policy?caps=" + csv);
  req.header("X-Tolk-Caps", csv);
  if (auth.kind == backend::ConsumerAuth::Kind::Device) {
    req.header("X-Device-Id", auth.value);
  } else {
    req.header("Authorization", "Bearer " + auth.value);
    backend::machine_headers::apply(req);
  }
  // Even when the cached artifact no longer validates: a 304 then keeps it as it is.
  if (cached && cached->etag) req.header("If-None-Match", *cached->etag);
  if (deadline) {
    // The cast rounds toward zero, so less than a whole millisecond counts as no time left and is
    // never passed on as a zero time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock().mono());
    if (left <= std::chrono::milliseconds::zero()) throw Error("policy fetch: no time left");
    // If the lock wait used 5 s of a 17 s bound, the 12 s left win over the usual 15 s total.
    req.timeout = std::min(lim.total, left);
  }

  std::optional<HttpResponse> res;
  try {
    res.emplace(client.send(req));
  } catch (const std::exception& e) {
    throw Error(std::string("policy fetch: ") + e.what());
  }
  if (res->status() == 304) return FetchOutcome::not_modified();
  if (!res->is_success()) throw Error("policy fetch status " + res->status_text());

  const std::optional<std::string> etag = usable_etag(res->header("ETag"));
  PolicyArtifact artifact;
  try {
    // The body is read inside this try, so a body that is too large or breaks off is reported as a
    // parse error, not as a fetch error.
    artifact = parse_artifact(backend::read_body_capped(*res, lim.body_ceiling));
  } catch (const std::exception& e) {
    throw Error(std::string("policy parse: ") + e.what());
  }
  if (auto why = validate(artifact, caps)) return FetchOutcome::rejected(std::move(*why));

  // A blank prompt never replaces a real one: the agent could not talk without it.
  if (trim(artifact.static_prompt).empty()) {
    // Only the prompts are carried over; the version, the ETag and the rest come from the new
    // answer. With no real prompt in the cache, the blank one is saved.
    if (auto now_cached = load_cached(data_dir); now_cached && !trim(now_cached->artifact.static_prompt).empty()) {
      artifact.static_prompt = now_cached->artifact.static_prompt;
      if (!artifact.learn_prompt) artifact.learn_prompt = now_cached->artifact.learn_prompt;
    }
  }
  // Outside both try blocks, so a failed save reaches the caller with its own text.
  save_cached(data_dir, CachedPolicy{etag, rfc3339(clock().now()), std::move(artifact)});
  return FetchOutcome::updated();
}

FetchOutcome fetch_and_cache_serialized(const std::filesystem::path& data_dir, const Caps& caps,
                                        const backend::ConsumerAuth& auth) {
  fetch_lock().lock();
  FetchLockGuard held(fetch_lock());
  return fetch_and_cache(data_dir, caps, auth);
}

std::optional<std::string> ensure_fresh(const std::filesystem::path& data_dir, const Caps& caps,
                                        const backend::ConsumerAuth& credential, std::chrono::milliseconds timeout) {
  if (cached_is_valid(data_dir, caps)) return std::nullopt;
  // One deadline covers both the wait for the lock and the request, so time spent waiting shortens
  // the request.
  const MonoTime deadline = clock().mono() + timeout;
  if (!fetch_lock().try_lock_until(deadline)) return gave_up(timeout);
  FetchLockGuard held(fetch_lock());
  // The fetch this one waited for may have made the cache valid: no second request then.
  if (cached_is_valid(data_dir, caps)) return std::nullopt;
  try {
    (void)fetch_and_cache(data_dir, caps, credential, deadline);
    // The outcome is dropped, so an empty result means that no error occurred, not that the cache
    // is now valid: a rejected artifact ends here too.
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void ensure_fresh(const std::filesystem::path& data_dir, const Caps& caps, std::chrono::milliseconds timeout) {
  if (cached_is_valid(data_dir, caps)) return;
  std::optional<backend::ConsumerAuth> credential;
  try {
    credential = backend::current_auth(data_dir).credential();
  } catch (const std::exception&) {
  }
  // A failed credential lookup also lands here, and the turn goes on with whatever the cache
  // holds.
  if (!credential) return;
  (void)ensure_fresh(data_dir, caps, *credential, timeout);
}

}  // namespace tolk::policy
