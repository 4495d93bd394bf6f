#pragma once
// The playbook folder on disk and the registry over it: the files of the four origins
// (shipped, server, fleet, local), which copy of a name is visible, the seeding of the
// shipped set, and bringing the folder in line with the server's catalogue.
//
// The promise: a file whose front matter says it belongs to the user or a fleet is never
// overwritten or deleted here; a name from a file or the server forms a path only after
// `is_safe_slug`; no write or deletion goes through a symbolic link.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/playbooks.hpp"

namespace tolk::knowledge {

namespace fs = std::filesystem;

inline constexpr std::string_view kPlaybookPlatform = "macos";
inline constexpr std::string_view kTombstoneFile = ".retired.json";

// One name a file or the server may give a path: not "", ".", "..", no NUL, no "/" or "\",
// no leading ".".
bool is_safe_slug(std::string_view name);
// A catalogue name: lower-case ASCII letters, digits, "_" and "-", not empty, no "..".
bool is_safe_catalog_name(std::string_view name);

// The source of the playbook file at the path; none when it cannot be read as UTF-8 or is
// no playbook. A symbolic link is never a file of ours: none.
std::optional<PlaybookSource> existing_file_source(const fs::path& path);
// The slug a destination inside the folder belongs to: the flat file's name without ".md",
// or the subfolder's name; none outside the folder.
std::optional<std::string> slug_for_dest(const fs::path& folder, const fs::path& dest);
// The names in ".retired.json"; empty when missing or not an array of texts.
std::set<std::string> read_tombstones(const fs::path& folder);
// How many playbook files of each origin lie in the folder (files without a valid front
// matter count as "local").
std::map<std::string, std::size_t> source_counts(const fs::path& folder);
// The visible playbooks, one per name, sorted by name; the higher origin wins a name.
std::vector<PlaybookMeta> scan_metas(const fs::path& folder, std::string_view platform);

// Copies the shipped set into the playbook folder: only over shipped copies, never over a
// tombstoned name, and never a playbook for another platform (an installed copy of one is
// removed). Throws tolk::Error when a folder cannot be made or a file cannot be written.
void seed_bundled(const fs::path& folder, const fs::path& shipped, std::string_view platform);

// The content with its front matter's "source" set to "server" (added when missing).
// Expects a content whose front matter `parse_frontmatter` accepted.
std::string stamp_server_source(std::string_view content);

struct CatalogItem {
  std::string name;
  std::string content;
  bool retired = false;
};

class PlaybookRegistry {
 public:
  // Creates the playbook folder, seeds the shipped set and lists the folder. Throws
  // tolk::Error on a folder that cannot be made or a seeding failure.
  static PlaybookRegistry init(const fs::path& knowledge_dir, const fs::path& shipped_dir);

  void reload();
  // Brings the folder in line with the catalogue (see the header's promise). Every failure
  // but re-seeding is logged and passed over; a re-seeding failure throws and leaves the
  // list as it was.
  void apply_server_catalog(const std::vector<CatalogItem>& items);

  const fs::path& folder() const { return folder_; }
  const fs::path& shipped_dir() const { return shipped_; }
  const std::vector<PlaybookMeta>& metas() const { return metas_; }
  std::size_t size() const { return metas_.size(); }

 private:
  fs::path folder_;
  fs::path shipped_;
  std::string platform_{kPlaybookPlatform};
  std::vector<PlaybookMeta> metas_;
};

// The registry as the application shares it: one object behind a reader-writer lock.
struct SharedPlaybookRegistry {
  explicit SharedPlaybookRegistry(PlaybookRegistry r) : registry(std::move(r)) {}
  mutable std::shared_mutex mu;
  PlaybookRegistry registry;
};

}  // namespace tolk::knowledge
