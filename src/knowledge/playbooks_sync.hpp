#pragma once
// The server's playbook catalogue on this Mac: fetched with an entity tag, each entry's
// content hash checked, applied to the registry, and cached in "playbook_catalog.json" so
// the next fetch is conditional. Also the provenance summary of the playbook folder for the
// machine facts. No state in memory between calls.
//
// The promise: an entry whose hash does not match is never written, neither now nor later
// from the cache; the cache is replaced whole (temporary sibling, then rename).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/client.hpp"
#include "core/json.hpp"
#include "knowledge/playbook_registry.hpp"

namespace tolk::knowledge {

inline constexpr std::string_view kCatalogFile = "playbook_catalog.json";
// A catalogue answer larger than this is refused unread.
inline constexpr std::uint64_t kCatalogBodyCeiling = 16ull << 20;
inline constexpr std::chrono::seconds kCatalogTimeout{15};

struct PlaybookEntry {
  std::string name;
  std::string platform;
  std::string description;
  std::string content;
  std::string content_hash;
  bool retired = false;
  bool operator==(const PlaybookEntry&) const = default;
};

struct PlaybookCatalog {
  std::string version;
  std::vector<PlaybookEntry> playbooks;
  bool operator==(const PlaybookCatalog&) const = default;
};

struct CachedCatalog {
  std::optional<std::string> etag;
  std::string fetched_at;
  PlaybookCatalog catalog;
  bool operator==(const CachedCatalog&) const = default;
};

// Readers skip unknown keys; a missing "name" or "version" (or "catalog") throws
// tolk::Error "missing field `...`".
PlaybookCatalog parse_catalog(const json& v);
ojson to_ojson(const CachedCatalog& c);

struct SyncOutcome {
  enum class Kind { Updated, NotModified };
  Kind kind = Kind::NotModified;
  std::size_t count = 0;  // entries that passed the hash check (Updated only)
  // "Updated(12)" or "NotModified".
  std::string debug_form() const;
  bool operator==(const SyncOutcome&) const = default;
};

// An entry passes when its hash is empty or equals the hash of its content.
bool entry_hash_ok(const PlaybookEntry& e);

// One pass against "{base_url}/playbooks". Throws tolk::Error with the failure's text
// ("playbooks fetch: ...", "playbooks fetch status 500 Internal Server Error", ...).
SyncOutcome fetch_and_sync(const std::filesystem::path& data_dir, const backend::ConsumerAuth& identity,
                           SharedPlaybookRegistry& registry);

std::optional<CachedCatalog> load_cached(const std::filesystem::path& data_dir);
// Throws tolk::Error "write playbook_catalog.json: ...".
void save_cached(const std::filesystem::path& data_dir, const CachedCatalog& cached);

struct PlaybookProvenance {
  std::optional<std::string> catalog_version;
  std::optional<std::string> fetched_at;
  std::map<std::string, std::size_t> counts;
  std::size_t tombstoned = 0;
};
// {"catalog_version"?,"fetched_at"?,"counts","tombstoned"}
ojson to_ojson(const PlaybookProvenance& p);
PlaybookProvenance provenance(const std::filesystem::path& data_dir, const std::filesystem::path& playbook_folder);

}  // namespace tolk::knowledge
