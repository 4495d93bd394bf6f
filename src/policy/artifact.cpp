/*
 * Turns policy text into records and back, and keeps the last parsed "policy.json" in memory. A
 * response body and the cache file share one artifact reader, so both obey the same field rules.
 * Loading compares the file's present identity with the one stored beside the kept copy and parses
 * again only when they differ; a mutex guards that copy but is not held during file work. Saving
 * drops the copy and then replaces the file.
 */
#include "policy/artifact.hpp"

#include <mutex>

#include <sys/stat.h>

#include <cstdint>
#include <mutex>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "policy/record_reader.hpp"

namespace tolk::policy {

namespace {

// Only the version is required. Other missing keys take the fallback given here or an empty value,
// so {"version":"7"} equals a default artifact with that version set.
PolicyArtifact read_artifact(const json& obj) {
  RecordReader r(obj, "artifact");
  PolicyArtifact a;
  a.version = r.required_text("version");
  a.min_app_version = r.optional_text("min_app_version");
  a.static_prompt = r.text_or("static_prompt", "");
  a.learn_prompt = r.optional_text("learn_prompt");
  a.flags = r.optional_flag_map("flags");
  a.i18n = r.optional_value("i18n");
  a.requires_tools = r.text_list("requires_tools");
  a.deferred_tools = r.text_list("deferred_tools");
  a.needs_admin_routing = r.boolean_or("needs_admin_routing", false);
  a.tolk_attributed_elevation = r.boolean_or("tolk_attributed_elevation", false);
  return a;
}

template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// Keys are written in the order they are assigned here, so moving a line changes the bytes of the
// file.
ojson artifact_value(const PolicyArtifact& a) {
  ojson o = ojson::object();
  o["version"] = a.version;
  o["min_app_version"] = or_null(a.min_app_version);
  o["static_prompt"] = a.static_prompt;
  o["learn_prompt"] = or_null(a.learn_prompt);
  if (a.flags) {
    ojson flags = ojson::object();
    for (const auto& [name, on] : *a.flags) flags[name] = on;
    o["flags"] = std::move(flags);
  } else {
    o["flags"] = nullptr;
  }
  // Through text, so the translations keep their keys in byte order at every depth.
  o["i18n"] = a.i18n ? parse_strict_ordered(to_compact(*a.i18n)) : ojson(nullptr);
  o["requires_tools"] = a.requires_tools;
  // Left out when empty, unlike requires_tools, which is then written as [].
  if (!a.deferred_tools.empty()) o["deferred_tools"] = a.deferred_tools;
  o["needs_admin_routing"] = a.needs_admin_routing;
  o["tolk_attributed_elevation"] = a.tolk_attributed_elevation;
  return o;
}

}  // namespace

PolicyArtifact parse_artifact(std::string_view body) { return read_artifact(parse_strict_record(body, {""})); }

CachedPolicy parse_cached_policy(std::string_view text) {
  // The paths name the objects in which a repeated key is refused: the root and the artifact.
  // "/artifact/flags" and "/artifact/i18n" are not listed, so repeats are let through there.
  json doc = parse_strict_record(text, {"", "/artifact"});
  RecordReader r(doc, "cached policy");
  CachedPolicy c;
  c.etag = r.optional_text("etag");
  c.fetched_at = r.text_or("fetched_at", "");
  c.artifact = read_artifact(r.required("artifact"));
  return c;
}

std::string cached_policy_text(const CachedPolicy& cached) {
  ojson o = ojson::object();
  o["etag"] = or_null(cached.etag);
  o["fetched_at"] = cached.fetched_at;
  o["artifact"] = artifact_value(cached.artifact);
  return to_pretty(o);
}

namespace {

std::optional<CachedPolicy> read_cached(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  try {
    return parse_cached_policy(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Which file a path names now: a replaced file is a new file, even with the same bytes.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// When stat fails, the result is the default identity. Two such results are equal, so a missing
// file is recognised as unchanged like any other.
FileIdentity identity_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  // Whole seconds and the remainder become one number: 2 s and 5 ns give 2'000'000'005.
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

struct ReadCopy {
  std::filesystem::path file;
  FileIdentity identity;
  std::shared_ptr<const CachedPolicy> value;  // null: no readable policy
};
std::mutex g_copy_mu;
std::optional<ReadCopy> g_copy;

}  // namespace

std::shared_ptr<const CachedPolicy> load_cached_shared(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kPolicyFile;
  // The identity is taken before the read: a file replaced in between is read again next time.
  const FileIdentity now = identity_of(file);
  {
    // The lock ends before the file is read, so a slow read does not hold up other threads. Two of
    // them may parse the same file at once; each stores its result with the identity it saw, so an
    // outdated entry fails the next comparison.
    std::lock_guard lock(g_copy_mu);
    // The spelling is compared, not the parts: another spelling of the same file is only
    // read once more.
    if (g_copy && g_copy->file.native() == file.native() && g_copy->identity == now) return g_copy->value;
  }
  std::shared_ptr<const CachedPolicy> value;
  if (now.exists)
    if (auto read = read_cached(file)) value = std::make_shared<const CachedPolicy>(std::move(*read));
  std::lock_guard lock(g_copy_mu);
  // A null value is stored as well, so an absent or malformed file is not tried again until its
  // identity changes. Only one path is remembered; alternating between two directories reads each
  // time.
  g_copy = ReadCopy{file, now, value};
  return value;
}

std::optional<CachedPolicy> load_cached(const std::filesystem::path& data_dir) {
  auto shared = load_cached_shared(data_dir);
  if (!shared) return std::nullopt;
  return *shared;
}

void save_cached(const std::filesystem::path& data_dir, const CachedPolicy& cached) {
  {
    // The copy goes before the write, even if that then fails, so the next load does not depend on
    // old and new file differing in identity.
    std::lock_guard lock(g_copy_mu);
    g_copy.reset();
  }
  const std::string text = cached_policy_text(cached);
  // Set by write_atomic on failure, to tell an unwritten temporary file from one that could not be
  // moved into place.
  AtomicWriteStep step = AtomicWriteStep::Write;
  if (auto ec = write_atomic(data_dir / kPolicyFile, text, &step)) {
    // The fixed file name, never the full path.
    if (step == AtomicWriteStep::Write) throw Error(std::string("write ") + kPolicyFile + ".tmp: " + ec.message());
    throw Error(std::string("rename ") + kPolicyFile + ": " + ec.message());
  }
}

}  // namespace tolk::policy
