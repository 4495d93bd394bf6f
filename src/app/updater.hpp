#pragma once
// Updates: the updater facility (feed check, verified download, install), the application's
// own layer around it (what the last check found, the download with its progress events,
// the install sequence), and the relaunch marker that brings the window forward after an
// update the user asked for.
//
// An update replaces the whole folder of the installation, so it is only ever done where
// that folder is the application's own (see install_dir_refusal); an executable in a shared
// or system folder such as /usr/bin is never updated this way. Archives stream through a
// private temporary file and are never held whole in memory.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/archive_install.hpp"
#include "core/http_client.hpp"

namespace tolk::app {

using namespace std::chrono_literals;

// --- The updater facility. ---

// A release the feed announced.
struct Release {
  std::string version;    // semantic version text
  std::string url;        // where the archive is
  std::string signature;  // the archive's minisign signature (file text or base64 of it)
};

// Called after each piece of a download: its length and the length the response announced.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// A downloaded archive, verified as it arrived.
using ArchivePtr = std::shared_ptr<const archive_install::ArchiveFile>;

// The plugin that does the work; every failure is a tolk::Error whose text goes to the
// frontend unchanged.
class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;
  // The release announced at `feed_url` when it is newer than the running version.
  virtual std::optional<Release> check(const std::string& feed_url) = 0;
  // The archive, only once its signature verified.
  virtual ArchivePtr download(const Release& release, const ChunkCallback& on_chunk) = 0;
  // Puts the release in place of the installed application.
  virtual void install(const Release& release, const archive_install::ArchiveFile& archive) = 0;
};

// True when `candidate` is a later semantic version than `current` (build metadata
// ignored, pre-releases before their release). Throws tolk::Error when either does not
// parse.
bool is_newer_version(std::string_view candidate, std::string_view current);

// The platform key of this build in the feed: "linux-x86_64", "linux-aarch64".
std::string update_target();

// Why an update may not replace `dir`, or none when it may: only the application's own
// installation folder is replaced, that is a real folder (not a link) owned by `user` that
// holds the install marker every release carries, inside a folder that can be written (the
// new version is unpacked beside it). A system folder owned by root is refused with the
// advice to update through the system's package manager.
std::optional<std::string> install_dir_refusal(const std::filesystem::path& dir, uid_t user);

struct FeedUpdaterConfig {
  std::string current_version;        // the running version
  std::string public_key;             // minisign key: key line, key file, or base64 of the file
  std::string target;                 // the feed's platform key
  std::filesystem::path install_dir;  // the installed application, replaced whole
  uid_t user = ::geteuid();           // who must own it
  std::chrono::milliseconds connect_timeout = 10s;
  std::chrono::milliseconds feed_timeout = 30s;
  std::chrono::milliseconds download_timeout = 30min;
  std::uint64_t max_feed_bytes = 1 << 20;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  // True once the application is quitting: a check or a download in flight ends at once
  // with "update download failed: request cancelled: <url>" instead of holding the quit up.
  std::function<bool()> cancelled;
};

// The feed: a JSON document, read strictly,
//   {"version": "1.56.0", "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// and a tar archive per platform, signed prehashed with minisign. Other keys are ignored.
// Every step first makes sure the installation may be replaced at all (install_dir_refusal),
// so a system installation never offers an update it could not put in place.
class FeedUpdater final : public UpdaterFacility {
 public:
  explicit FeedUpdater(FeedUpdaterConfig config) : config_(std::move(config)) {}
  std::optional<Release> check(const std::string& feed_url) override;
  // Streams the archive into a temporary file beside the installation, hashing it on the way.
  ArchivePtr download(const Release& release, const ChunkCallback& on_chunk) override;
  // Hashes the file again as it is unpacked; nothing is swapped in unless that verifies.
  void install(const Release& release, const archive_install::ArchiveFile& archive) override;
  const FeedUpdaterConfig& config() const { return config_; }

 private:
  void require_replaceable_install() const;
  FeedUpdaterConfig config_;
};

// The application configuration's values: its version and public key, this build's target,
// and the folder of the running executable as the installed application.
FeedUpdaterConfig default_feed_config();

// Where the feed is: the release host of the application configuration; in test and
// development runs the development server on this machine instead, so that no such run
// reaches out for releases.
std::string default_release_origin();

// --- The application's layer. ---

inline constexpr std::string_view kProgressEvent = "updater-progress";
inline constexpr std::uint64_t kProgressStep = 262'144;  // bytes between progress events
inline constexpr std::string_view kRelaunchMarker = "relaunched_after_update";
inline constexpr std::int64_t kRelaunchMarkerMaxAgeSecs = 120;

struct PendingInner {
  std::optional<Release> update;  // what the last successful check found
  ArchivePtr bytes;               // its verified archive, after a download
};

// Managed state: what the last check found, for the download and the install that follow
// as separate commands, and the plugin they work through.
struct PendingUpdate {
  PendingUpdate(std::shared_ptr<UpdaterFacility> facility, std::string release_origin)
      : facility(std::move(facility)), release_origin(std::move(release_origin)) {}

  const std::shared_ptr<UpdaterFacility> facility;
  const std::string release_origin;  // scheme and host of the feed, no path

  // Held through a whole download and through an install, so a check that finishes
  // meanwhile waits and then discards the bytes. Never held together with the database lock.
  std::mutex mu;
  PendingInner inner;  // under `mu`
};

// The feed of the stored channel: "canary" only for exactly "canary", else "desktop".
std::string feed_url(std::string_view release_origin, const std::optional<std::string>& release_channel);

// Each throws tolk::Error whose text is what the frontend gets.
// The version of a newer release, or none; a successful check replaces `update` and drops
// `bytes`.
std::optional<std::string> updater_check(AppState& state, PendingUpdate& pending);
// Downloads `update`, emitting "updater-progress" every 256 KiB and once at the end.
void updater_download(AppHandle& app, PendingUpdate& pending);
// Installs the downloaded update and restarts the application (which does not return in a
// real host). `marker`: write the relaunch marker first (installs the user asked for).
void install_core(AppHandle& app, PendingUpdate& pending, bool marker);

// Writes the relaunch marker (the current Unix seconds) into the data directory; silent.
void mark_relaunch();
// True only when the marker was there, was read and removed, and is at most 120 s old.
bool take_relaunch_marker(const std::filesystem::path& data_dir);


}  // namespace tolk::app
