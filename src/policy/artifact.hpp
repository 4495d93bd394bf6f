#pragma once
// The server policy as the backend delivers it (`PolicyArtifact`) and as this computer keeps
// the last accepted one (`CachedPolicy` in "policy.json" in the data directory).
//
// Reading is strict about what the record defines and blind to the rest: unknown keys are
// skipped (and lost on the next save); a defined key twice in one object, a value of the
// wrong type, text that is not JSON or anything but white space after the object makes the
// whole record unreadable. Inside "flags" and "i18n" a repeated name is no error: the last
// one wins. JSON null means "none" only for the optional fields.
//
// The file is replaced whole (write_atomic), so a reader sees the old file or the new one.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::policy {

inline constexpr const char* kPolicyFile = "policy.json";

struct PolicyArtifact {
  std::string version;                           // a label; only logged
  std::optional<std::string> min_app_version;    // the lowest application version it is for
  std::string static_prompt;                     // the client-prompt system block
  std::optional<std::string> learn_prompt;       // added in learn mode
  std::optional<std::map<std::string, bool>> flags;
  std::optional<json> i18n;                      // translation bundles, passed through unread
  std::vector<std::string> requires_tools;       // activated tool names
  std::vector<std::string> deferred_tools;       // offered only through the tool finder
  bool needs_admin_routing = false;
  bool tolk_attributed_elevation = false;

  bool operator==(const PolicyArtifact&) const = default;
};

struct CachedPolicy {
  std::optional<std::string> etag;  // exactly as received; sent back as If-None-Match
  std::string fetched_at;           // RFC 3339 UTC with +00:00; for people only
  PolicyArtifact artifact;

  bool operator==(const CachedPolicy&) const = default;
};

// A response body as an artifact; throws tolk::Error with the reason.
PolicyArtifact parse_artifact(std::string_view body);
// The text of "policy.json" as a cache record; throws tolk::Error with the reason.
CachedPolicy parse_cached_policy(std::string_view text);
// The file's bytes: pretty-printed, keys in declared order, no newline at the end.
std::string cached_policy_text(const CachedPolicy& cached);

// The cache record, or none when the file is missing, unreadable or not a valid record.
// Silent: it logs nothing. The file is read and parsed again only when it is a different file
// than at the last read (replaced, as `save_cached` and the sync loop do, or changed in size or
// time); a turn asks many policy questions, and every turn asks them again.
std::optional<CachedPolicy> load_cached(const std::filesystem::path& data_dir);
// The same, shared and read-only: a turn reads the policy several times, and a copy of the
// whole artifact (its texts and bundles) each time cost more than the reading itself.
std::shared_ptr<const CachedPolicy> load_cached_shared(const std::filesystem::path& data_dir);

// Replaces "policy.json" whole. Throws tolk::Error "write policy.json.tmp: {}" when the new
// file could not be written, or "rename policy.json: {}" when it could not be put in place;
// the old file stays either way.
void save_cached(const std::filesystem::path& data_dir, const CachedPolicy& cached);

}  // namespace tolk::policy
