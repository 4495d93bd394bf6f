/*
 * Pulls the playbook catalogue from the backend, drops entries whose content does not match their
 * hash, hands the rest to the shared registry and keeps them on disk for the next conditional
 * request. A pass reads the cache, sends its entity tag, then either re-applies the cached entries
 * on a 304 or parses, applies and saves a new catalogue. The registry is shared and is changed
 * under its own mutex. Cache file and network answer go through the same parser, so the keys
 * written here have to match the keys read.
 */
#include "knowledge/playbooks_sync.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "backend/credentials.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace tolk::knowledge {

namespace {

// Null counts as absent: a required key then throws, an optional one reads as "". An empty string
// satisfies `required`, since only presence and type are checked.
std::string field_text(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw Error(std::string("missing field `") + key + "`");
    return {};
  }
  if (!it->is_string()) throw Error(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

// Only "name" has to be there, so a retired entry can be as short as {"name":"x","retired":true};
// its empty content and hash then pass `entry_hash_ok`.
PlaybookEntry parse_entry(const json& v) {
  if (!v.is_object()) throw Error("invalid type for a playbook entry: expected an object");
  PlaybookEntry e;
  e.name = field_text(v, "name", true);
  e.platform = field_text(v, "platform", false);
  e.description = field_text(v, "description", false);
  e.content = field_text(v, "content", false);
  e.content_hash = field_text(v, "content_hash", false);
  if (auto it = v.find("retired"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Error("invalid type for `retired`: expected a boolean");
    e.retired = it->get<bool>();
  }
  return e;
}

// Writes each field even when empty, under the keys `parse_entry` reads, so a saved entry loads
// back equal.
ojson entry_json(const PlaybookEntry& e) {
  ojson j = ojson::object();
  j["name"] = e.name;
  j["platform"] = e.platform;
  j["description"] = e.description;
  j["content"] = e.content;
  j["content_hash"] = e.content_hash;
  j["retired"] = e.retired;
  return j;
}

// Decides whether an entity tag can be kept: it is later sent back as a request header, where
// control bytes such as CR or LF have no place.
bool visible_ascii_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// The registry gets name, content and the retired flag; platform, description and hash stay in the
// cache. Order and duplicates are passed on as they came.
std::vector<CatalogItem> items_of(const std::vector<PlaybookEntry>& entries) {
  std::vector<CatalogItem> items;
  for (const auto& e : entries) items.push_back({e.name, e.content, e.retired});
  return items;
}

std::string catalog_url() {
  std::string base = backend::base_url();
  while (base.ends_with('/')) base.pop_back();
  return base + "/playbooks";
}

}  // namespace

// A missing or null "playbooks" is an empty catalogue, not an error, and applying it clears the
// server's playbooks. One malformed entry throws and so refuses the whole catalogue.
PlaybookCatalog parse_catalog(const json& v) {
  if (!v.is_object()) throw Error("invalid type: expected a catalogue object");
  PlaybookCatalog c;
  c.version = field_text(v, "version", true);
  if (auto it = v.find("playbooks"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) throw Error("invalid type for `playbooks`: expected an array");
    for (const auto& e : *it) c.playbooks.push_back(parse_entry(e));
  }
  return c;
}

ojson to_ojson(const CachedCatalog& c) {
  ojson list = ojson::array();
  for (const auto& e : c.catalog.playbooks) list.push_back(entry_json(e));
  ojson catalog = ojson::object();
  catalog["version"] = c.catalog.version;
  catalog["playbooks"] = std::move(list);
  ojson j = ojson::object();
  // Both branches are wrapped in `ojson` to give the conditional one type. The null is read back
  // by `load_cached` as no tag.
  j["etag"] = c.etag ? ojson(*c.etag) : ojson(nullptr);
  j["fetched_at"] = c.fetched_at;
  j["catalog"] = std::move(catalog);
  return j;
}

std::string SyncOutcome::debug_form() const {
  return kind == Kind::Updated ? "Updated(" + std::to_string(count) + ")" : "NotModified";
}

// The comparison is exact, and `content_hash` gives twelve lower-case digits, so a full digest or
// upper-case digits would fail.
bool entry_hash_ok(const PlaybookEntry& e) {
  return e.content_hash.empty() || e.content_hash == content_hash(e.content);
}

// An unreadable, malformed or incomplete cache reads as no cache at all. The next fetch then
// carries no tag and asks for the full catalogue, which rewrites the file.
std::optional<CachedCatalog> load_cached(const std::filesystem::path& data_dir) {
  auto bytes = read_file(data_dir / kCatalogFile);
  if (!bytes) return std::nullopt;
  auto v = try_parse_strict(*bytes);
  if (!v || !v->is_object()) return std::nullopt;
  try {
    CachedCatalog c;
    if (auto it = v->find("etag"); it != v->end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      c.etag = it->get<std::string>();
    }
    c.fetched_at = field_text(*v, "fetched_at", false);
    auto it = v->find("catalog");
    if (it == v->end()) return std::nullopt;
    c.catalog = parse_catalog(*it);
    return c;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void save_cached(const std::filesystem::path& data_dir, const CachedCatalog& cached) {
  if (std::error_code ec = write_atomic(data_dir / kCatalogFile, to_pretty(to_ojson(cached))))
    throw Error("write " + std::string(kCatalogFile) + ": " + ec.message());
}

SyncOutcome fetch_and_sync(const std::filesystem::path& data_dir, const backend::ConsumerAuth& identity,
                           SharedPlaybookRegistry& registry) {
  HttpClientConfig cfg;
  cfg.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCatalogTimeout);
  cfg.user_agent = "tolk-desktop/" + std::string(backend::kAppVersion) + " (macos)";
  HttpClient client(cfg);

  // Loaded before the request because its tag goes out with it and the same copy is applied if the
  // answer is 304.
  std::optional<CachedCatalog> cached = load_cached(data_dir);

  HttpRequest req = HttpRequest::get(catalog_url());
  if (identity.kind == backend::ConsumerAuth::Kind::Session) {
    req.header("Authorization", "Bearer " + identity.value);
    backend::machine_headers::apply(req);
  } else {
    req.header("X-Device-Id", identity.value);
  }
  if (cached && cached->etag) req.header("If-None-Match", *cached->etag);

  std::optional<HttpResponse> res;
  try {
    res.emplace(client.send(req));
  } catch (const Error& e) {
    throw Error("playbooks fetch: " + std::string(e.what()));
  }

  // Has to come before the success check, which a 304 would not pass. Without a cache there is
  // nothing to re-apply, and the registry is left alone.
  if (res->status() == 304) {
    if (cached) {
      // The cache holds only entries that passed when they arrived; a cache from elsewhere
      // gets the same check here.
      std::vector<PlaybookEntry> ok;
      // Hashing is done before the lock is taken, so other users of the registry do not wait for
      // it.
      for (const auto& e : cached->catalog.playbooks)
        if (entry_hash_ok(e)) ok.push_back(e);
      std::unique_lock lock(registry.mu);
      try {
        registry.registry.apply_server_catalog(items_of(ok));
      } catch (const std::exception&) {
        // A failed re-application waits for the next pass.
      }
    }
    return {SyncOutcome::Kind::NotModified, 0};
  }

  if (!res->is_success()) throw Error("playbooks fetch status " + res->status_text());

  std::optional<std::string> etag = res->header("ETag");
  if (etag && !visible_ascii_or_tab(*etag)) etag.reset();

  PlaybookCatalog catalog;
  // Reading the body is inside the try too, so a failure there is also reported as "playbooks
  // parse: ...".
  try {
    std::string body = backend::read_body_capped(*res, kCatalogBodyCeiling);
    catalog = parse_catalog(parse_strict(body));
  } catch (const std::exception& e) {
    throw Error("playbooks parse: " + std::string(e.what()));
  }

  std::vector<PlaybookEntry> passed;
  for (const auto& e : catalog.playbooks) {
    if (entry_hash_ok(e)) {
      passed.push_back(e);
    } else {
      log_line("playbooks", "dropping '" + e.name + "': content_hash mismatch");
    }
  }

  {
    // Applied before the cache is saved: if this throws, the old tag stays on disk and the new
    // catalogue is not mistaken for one already applied. The inner scope releases the lock before
    // the file is written.
    std::unique_lock lock(registry.mu);
    registry.registry.apply_server_catalog(items_of(passed));
  }

  CachedCatalog fresh;
  fresh.etag = std::move(etag);
  fresh.fetched_at = rfc3339(clock().now(), UtcSuffix::PlusZero);
  fresh.catalog.version = catalog.version;
  // Only entries that passed are cached. With 12 received and one mismatch, 11 are saved and the
  // outcome is "Updated(11)".
  fresh.catalog.playbooks = passed;
  save_cached(data_dir, fresh);
  return {SyncOutcome::Kind::Updated, passed.size()};
}

// Unknown version and time are left out rather than written as null; "counts" and "tombstoned" are
// written even when empty or zero.
ojson to_ojson(const PlaybookProvenance& p) {
  ojson j = ojson::object();
  if (p.catalog_version) j["catalog_version"] = *p.catalog_version;
  if (p.fetched_at) j["fetched_at"] = *p.fetched_at;
  ojson counts = ojson::object();
  for (const auto& [k, n] : p.counts) counts[k] = n;
  j["counts"] = std::move(counts);
  j["tombstoned"] = p.tombstoned;
  return j;
}

PlaybookProvenance provenance(const std::filesystem::path& data_dir, const std::filesystem::path& playbook_folder) {
  PlaybookProvenance p;
  if (auto c = load_cached(data_dir)) {
    p.catalog_version = c->catalog.version;
    p.fetched_at = c->fetched_at;
  }
  p.counts = source_counts(playbook_folder);
  // Length of the array as written, not the distinct names.
  if (auto bytes = read_file(playbook_folder / kTombstoneFile))
    if (auto v = try_parse_strict(*bytes); v && v->is_array()) {
      // One element that is not a string voids the list: ["a","a"] counts 2, ["a",1] leaves 0.
      bool all_text = true;
      for (const auto& x : *v) all_text = all_text && x.is_string();
      if (all_text) p.tombstoned = v->size();
    }
  return p;
}

}  // namespace tolk::knowledge
