/*
 * Finds, downloads and installs a newer release, and handles a short-lived marker for the start
 * that follows. updater_check stores the release it found in PendingUpdate, updater_download
 * fetches the archive for that release, and install_core needs both before it replaces the
 * installation and restarts. The three share PendingUpdate under its mutex, and a completed check
 * drops bytes downloaded earlier, so stored bytes belong to the stored release. FeedUpdater reads
 * the feed and runs the signature check twice: over the bytes as they arrive and again as they are
 * unpacked.
 */
#include "app/updater.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/archive_install.hpp"
#include "app/data_dir.hpp"
#include "app/minisign.hpp"
#include "consumer/app_session.hpp"
#include "backend/client.hpp"
#include "core/host_facts.hpp"
#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "host/app_config.hpp"
#include "journal/db.hpp"

namespace fs = std::filesystem;

namespace tolk::app {

namespace {

// Build text after a plus is not kept, so versions that differ only there compare as equal.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty for a release
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The digit check comes first because the number parser would accept a leading plus. "0" is valid,
// "01" is not.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return parse_decimal_u64(s);
}

// Throws on anything but three numbers with an optional pre-release. The plus is cut before the
// dash is sought, since build text may hold a dash: "1.2.3+a-b" is the plain release 1.2.3. Only
// the first dash splits, so "1.2.3-rc-1.2" has the identifiers "rc-1" and "2".
SemVer parse_semver(std::string_view text) {
  auto bad = [&] { return Error("invalid version \"" + std::string(text) + "\""); };
  std::string_view s = text;
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) throw bad();
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) throw bad();
  SemVer v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = numeric_part(parts[i]);
    if (!n) throw bad();
    *fields[i] = *n;
  }
  if (!pre.empty()) {
    for (const auto& id : split(pre, '.')) {
      if (id.empty()) throw bad();
      for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) throw bad();
      // compare_ids relies on this: without leading zeros, a longer number is a larger one.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') throw bad();
      v.pre.emplace_back(id);
    }
  }
  return v;
}

int compare_ids(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Compares numbers as text, so their size cannot overflow: "9" is below "10" by length, and at
    // equal length text order is number order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort before others
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare(const SemVer& a, const SemVer& b) {
  const std::uint64_t left[] = {a.major, a.minor, a.patch}, right[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i)
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  // With equal numbers a release ranks above its pre-releases: 1.0.0 is newer than 1.0.0-rc.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_ids(a.pre[i], b.pre[i])) return c;
  // All shared identifiers are equal here, so the longer list wins: rc.1 is newer than rc.
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

// A response body up to `limit` bytes; longer is an error.
std::string read_body(HttpResponse& resp, std::uint64_t limit, const std::string& what) {
  std::string body;
  auto total = resp.content_length();
  // A declared length over the limit is refused before reading. The check in the loop covers an
  // answer that declares none or sends more than it said.
  if (total && *total > limit) throw Error(what + " is larger than " + std::to_string(limit) + " bytes");
  while (auto chunk = resp.read_chunk()) {
    if (body.size() + chunk->size() > limit)
      throw Error(what + " is larger than " + std::to_string(limit) + " bytes");
    body += *chunk;
  }
  return body;
}

// Built anew for each request, because the feed and the archive have different total time limits.
HttpClient client(const FeedUpdaterConfig& c, std::chrono::milliseconds total) {
  HttpClientConfig hc;
  hc.timeout = total;
  hc.connect_timeout = c.connect_timeout;
  hc.user_agent = backend::user_agent();
  hc.cancelled = c.cancelled;
  return HttpClient(hc);
}

// The signature check as the install's witness: it sees the file as it is unpacked.
class VerifyingWitness final : public archive_install::ReadWitness {
 public:
  // Keeps only a reference, so the verifier must outlive the witness.
  explicit VerifyingWitness(minisign::StreamVerifier& v) : v_(v) {}
  void update(std::string_view bytes) override { v_.update(bytes); }
  void finish() override { v_.finish(); }

 private:
  minisign::StreamVerifier& v_;
};

// Null stands for a non-object, a missing key and a value that is not a string. The pointer leads
// into `obj` and is valid only while that lives unchanged.
const std::string* string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Equal versions give false, so the running version is never offered again. Throws when either
// text is not a valid version.
bool is_newer_version(std::string_view candidate, std::string_view current) {
  return compare(parse_semver(candidate), parse_semver(current)) > 0;
}

// Must match a key under "platforms" in the feed; check fails for a newer release that has no
// entry for it.
std::string update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Returns the reason why `dir` must not be replaced, or none. Each reason completes the sentence
// begun in require_replaceable_install.
std::optional<std::string> install_dir_refusal(const fs::path& dir, uid_t user) {
  const std::string product(host::kProductName);
  // The root folder is its own parent, and a path ending in a slash has no file name; both are
  // refused.
  if (dir.empty() || !dir.is_absolute() || dir.parent_path() == dir || !dir.has_filename())
    return "the installation folder is unknown";
  struct stat st {};
  // lstat reports on a link itself, where stat would follow it and the link check below could
  // never match.
  if (::lstat(dir.c_str(), &st) != 0) return dir.string() + " cannot be read: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return dir.string() + " is a link, not the installation folder itself";
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != user) {
    // Reached only when the user is not root; for root, a folder owned by root passes.
    if (st.st_uid == 0)
      return dir.string() + " is a system folder owned by root; update " + product +
             " through the system's package manager";
    return dir.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  std::error_code ec;
  // symlink_status does not follow links, so a marker that is a link does not count. An error also
  // reads as not a regular file and refuses the folder.
  if (!fs::is_regular_file(fs::symlink_status(dir / std::string(archive_install::kInstallMarker), ec)))
    return dir.string() + " is not a folder of " + product + "'s own (it has no " +
           std::string(archive_install::kInstallMarker) + "), so it is never replaced";
  // The downloaded archive is created in the parent folder, so write access to the installation
  // alone is not enough.
  if (::access(dir.parent_path().c_str(), W_OK) != 0)
    return dir.parent_path().string() + " cannot be written, so no new version can be put beside " + dir.string();
  return std::nullopt;
}

// Called at the start of check, download and install, since the folder may change between these
// steps.
void FeedUpdater::require_replaceable_install() const {
  if (auto why = install_dir_refusal(config_.install_dir, config_.user)) throw Error("updates are turned off here: " + *why);
}

// None means that the feed's version is not newer; every failure throws.
std::optional<Release> FeedUpdater::check(const std::string& feed_url) {
  require_replaceable_install();
  // The lambda lets the response be initialised in one step while errors from sending still get
  // their prefix.
  HttpResponse resp = [&] {
    try {
      return client(config_, config_.feed_timeout).send(HttpRequest::get(feed_url));
    } catch (const Error& e) {
      throw Error("update check failed: " + e.message());
    }
  }();
  if (!resp.is_success()) throw Error("update check failed: " + resp.status_text());
  std::string body;
  try {
    body = read_body(resp, config_.max_feed_bytes, "the update feed");
  } catch (const Error& e) {
    throw Error("update check failed: " + e.message());
  }

  json feed = with_context("invalid update feed", [&] { return parse_strict(body); });
  const std::string* version = string_at(feed, "version");
  if (!version) throw Error("invalid update feed: no version");
  bool newer = with_context("invalid update feed", [&] { return is_newer_version(*version, config_.current_version); });
  // Returns before the platform entry is read, so a feed lacking this target is an error only when
  // it offers a newer version.
  if (!newer) return std::nullopt;

  const json* platform = nullptr;
  // The key is tested before it is used, because the [] operator of a non-const object would
  // insert a missing one.
  if (feed.contains("platforms") && feed["platforms"].is_object() && feed["platforms"].contains(config_.target))
    platform = &feed["platforms"][config_.target];
  if (!platform) throw Error("invalid update feed: no release for " + config_.target);
  const std::string* url = string_at(*platform, "url");
  const std::string* signature = string_at(*platform, "signature");
  if (!url || url->empty()) throw Error("invalid update feed: no download URL for " + config_.target);
  if (!signature || signature->empty()) throw Error("invalid update feed: no signature for " + config_.target);
  // Copies the texts, as the pointers lead into `feed`, which ends with this call.
  return Release{*version, *url, *signature};
}

// Each chunk goes to the file and the verifier in the same order, so the archive is never held in
// memory as a whole.
ArchivePtr FeedUpdater::download(const Release& release, const ChunkCallback& on_chunk) {
  require_replaceable_install();
  // Created outside the try block, so an error from it is not reported as a failed download and
  // comes before any request.
  minisign::StreamVerifier verifier(config_.public_key, release.signature);
  std::shared_ptr<archive_install::ArchiveFile> file;
  try {
    // Beside the installation: the same filesystem as the unpacked copy, and not the
    // system's temporary folder, which may live in memory.
    file = archive_install::ArchiveFile::create(config_.install_dir.parent_path());
    auto resp = client(config_, config_.download_timeout).send(HttpRequest::get(release.url));
    if (!resp.is_success()) throw Error(resp.status_text());
    const std::string too_large = "the update archive is larger than " + std::to_string(config_.max_archive_bytes) + " bytes";
    auto total = resp.content_length();
    if (total && *total > config_.max_archive_bytes) throw Error(too_large);
    while (auto chunk = resp.read_chunk()) {
      // Tested before the chunk is appended, so the file never grows past the limit even when the
      // declared length was missing or too small.
      if (file->size() + chunk->size() > config_.max_archive_bytes) throw Error(too_large);
      file->append(*chunk);
      verifier.update(*chunk);
      if (on_chunk) on_chunk(chunk->size(), total);
    }
  } catch (const Error& e) {
    throw Error("update download failed: " + e.message());
  }
  // Must follow the last chunk and precede the return: when it throws, the caller gets no archive.
  verifier.finish();
  return file;
}

void FeedUpdater::install(const Release& release, const archive_install::ArchiveFile& archive) {
  require_replaceable_install();
  // Verified when it arrived; checked again on the very bytes that are unpacked, before the
  // new tree is swapped in.
  minisign::StreamVerifier verifier(config_.public_key, release.signature);
  VerifyingWitness witness(verifier);
  archive_install::replace_directory(archive, config_.install_dir, &witness);
}

FeedUpdaterConfig default_feed_config() {
  FeedUpdaterConfig c;
  c.current_version = std::string(host::kVersion);
  c.public_key = std::string(host::kUpdaterPubkey);
  c.target = update_target();
  // When the executable's path is unknown the folder stays empty, which install_dir_refusal turns
  // into a refusal.
  if (auto exe = current_executable_path(); !exe.empty()) c.install_dir = exe.parent_path();
  return c;
}

std::string default_release_origin() {
  // Runs against the stand-in backend point the feed at it, so no run of ours reaches the
  // real release host; a test run that names a feed gets that one, not the development host.
  if (auto v = env_get("TOLK_RELEASE_URL"); v && !v->empty()) return *v;
  // Reached only when the variable is unset or empty; an empty value does not count as an origin.
  if (backend::is_test_build()) return backend::kDevelopmentOrigin;
  return "https://" + std::string(host::kReleaseHost);
}

std::string feed_url(std::string_view release_origin, const std::optional<std::string>& release_channel) {
  // Only the exact text "canary" selects that channel; no value or any other text gives "desktop".
  const char* segment = release_channel && *release_channel == "canary" ? "canary" : "desktop";
  return std::string(release_origin) + "/" + segment + "/latest.json";
}

namespace {

// The URL parser's complaint, or none when `url` is a URL.
std::optional<std::string> url_error(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return "out of memory";
  // With no flags set, the parser refuses a text without a scheme instead of guessing one.
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(h);
  if (rc == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(rc));
}

}  // namespace

// When the request fails, this throws before touching `pending`, so an earlier release and its
// bytes stay.
std::optional<std::string> updater_check(AppState& state, PendingUpdate& pending) {
  std::optional<std::string> channel;
  try {
    // The connection lock ends with the try block, well before the network request.
    auto conn = state.db->lock();
    channel = journal::get_setting(*conn, "release_channel");
  } catch (const std::exception&) {
    // An unreadable channel reads as the default one.
  }
  std::string url = feed_url(pending.release_origin, channel);
  if (auto err = url_error(url)) throw Error("bad updater url: " + *err);

  // The network request runs without the lock.
  auto release = pending.facility->check(url);

  std::lock_guard l(pending.mu);
  // Both fields change under one lock, so old bytes can never be paired with the new release. When
  // nothing newer exists, both end up empty.
  pending.inner.bytes.reset();
  pending.inner.update = release;
  if (!release) return std::nullopt;
  return release->version;
}

void updater_download(AppHandle& app, PendingUpdate& pending) {
  // Held for the whole download: the release cannot be exchanged meanwhile, and a check or install
  // that needs the mutex waits.
  std::lock_guard l(pending.mu);
  if (!pending.inner.update) throw Error("no pending update to download");
  std::uint64_t received = 0, reported = 0;
  ArchivePtr bytes = pending.facility->download(
      *pending.inner.update, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
        received += chunk;
        // Limits the events: one is sent only after at least kProgressStep bytes have arrived
        // since the last.
        if (received - reported < kProgressStep) return;
        reported = received;
        (void)app.emit(kProgressEvent, json{{"downloaded", received}, {"total", total ? json(*total) : json(nullptr)}});
      });
  // Read before the archive is moved away. The closing event gives this size as both values, so
  // listeners see completion even when the last chunks stayed below the step.
  auto n = bytes->size();
  (void)app.emit(kProgressEvent, json{{"downloaded", n}, {"total", n}});
  pending.inner.bytes = std::move(bytes);
}

// Needs a check that found a release and then a download, and throws otherwise. After a failed
// install both stay in `pending`, so a further try needs no new download.
void install_core(AppHandle& app, PendingUpdate& pending, bool marker) {
  std::unique_lock l(pending.mu);
  if (!pending.inner.update) throw Error("no pending update to install");
  if (!pending.inner.bytes) throw Error("update not downloaded yet");
  // The run announces that an update replaces it; a failed install withdraws that again.
  auto dir = try_tolk_app_dir();
  // Without an application folder the announcement is skipped and the install goes ahead.
  if (dir) consumer::app_session::record_update_intent(*dir);
  try {
    pending.facility->install(*pending.inner.update, *pending.inner.bytes);
  } catch (...) {
    if (dir) consumer::app_session::clear_update_intent(*dir);
    throw;
  }
  // Released by hand so that the marker and the restart run without the lock.
  l.unlock();
  // Reached only after a successful install, so a failed one leaves no marker.
  if (marker) mark_relaunch();
  app.restart();
}

// Best effort: with no folder or a failed write there is simply no marker, and the restart is not
// held up.
void mark_relaunch() {
  auto dir = try_tolk_app_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  std::int64_t secs = unix_secs(clock().now());
  (void)write_atomic(*dir / std::string(kRelaunchMarker), std::to_string(secs < 0 ? 0 : secs));
}

// Reading the marker uses it up; true means that it was there and recent enough.
bool take_relaunch_marker(const fs::path& data_dir) {
  fs::path path = data_dir / std::string(kRelaunchMarker);
  auto text = read_file(path);
  if (!text) return false;
  std::error_code ec;
  // A marker that cannot be removed is not honoured, or it would count again at the next start.
  if (!fs::remove(path, ec) || ec) return false;
  // An unreadable time counts as 0, which makes the marker far too old under a normal clock.
  std::uint64_t written = parse_decimal_u64(trim(*text)).value_or(0);
  std::int64_t now = unix_secs(clock().now());
  if (now < 0) return true;
  // A time in the future gives age 0, so the marker counts as fresh and the unsigned subtraction
  // cannot wrap.
  std::uint64_t age = static_cast<std::uint64_t>(now) > written ? static_cast<std::uint64_t>(now) - written : 0;
  return age <= static_cast<std::uint64_t>(kRelaunchMarkerMaxAgeSecs);
}

}  // namespace tolk::app
