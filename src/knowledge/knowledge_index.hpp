#pragma once
// The full-text index of the knowledge notes: the FTS5 table `knowledge_fts` in journal.db,
// rebuilt whole from the note files (which stay the truth) and searched by words. The
// caller holds the database lock for every call.
//
// A query never reaches FTS5 as syntax: it is cut into words of letters and digits, and each
// word (and each synonym it brings) goes into the match expression as a quoted string, so no
// text from the user or the model can change what the expression means or make it fail.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/db.hpp"
#include "journal/knowledge_schema.hpp"

namespace tolk::knowledge::knowledge_index {

using journal::knowledge_index::ensure_schema;

struct Hit {
  std::string path;
  std::string title;
  std::string snippet;
  bool operator==(const Hit&) const = default;
};

// Rebuilds the table from the notes at the top two levels in one transaction: readers see
// the old index or the new one. Unreadable and non-UTF-8 notes are skipped. Returns the
// number of notes indexed.
std::size_t reindex(journal::Db& db, const std::filesystem::path& knowledge_dir);

// The quoted terms of a query: its first eight words (lower-cased; runs of letters and
// numbers), each followed by the words of its synonym groups, each term once.
std::vector<std::string> query_terms(std::string_view query);

// Best match first, at most `limit` hits, restricted to paths that begin with `prefix`
// (compared exactly, as data). An empty list without touching the database when the query
// has no words. Throws only when the statement cannot be prepared or bound.
std::vector<Hit> search(journal::Db& db, std::string_view query,
                        const std::optional<std::string>& prefix, std::int64_t limit);

// Start-up's check: rebuilds unless the setting "knowledge_fts_app_version" is exactly
// `app_version` and the table counts at least one row. Prints "[knowledge] FTS index rebuilt
// ({} files) for v{}" and stores the version, or "[knowledge] FTS rebuild failed (search
// falls back to substring): {}" and leaves it. True when it rebuilt. Never throws.
bool rebuild_if_stale(journal::Db& db, const std::filesystem::path& knowledge_dir, std::string_view app_version);

// The match expression `search` sends: the terms joined with " OR ".
std::string match_expression(const std::vector<std::string>& terms);

}  // namespace tolk::knowledge::knowledge_index
