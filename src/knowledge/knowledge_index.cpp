/*
 * Fills the full-text table from the note files and answers word searches from it.
 * rebuild_if_stale decides at start-up whether reindex must run, and stores the app version only
 * after reindex has committed. A search turns its query into quoted terms, widens them with
 * synonyms, joins them with OR and lets SQLite rank the matches. The functions share no state but
 * the database passed in.
 */
#include "knowledge/knowledge_index.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "knowledge/knowledge.hpp"

namespace tolk::knowledge::knowledge_index {

namespace {

constexpr std::size_t kMaxWords = 8;

using Group = std::vector<std::string_view>;
// Matching is by whole lower-case word, and a word brings in its entire group, so a new entry must
// be lower-case and free of spaces or punctuation to equal a word from words_of.
const std::array<Group, 10>& synonym_groups() {
  static const std::array<Group, 10> kGroups{{
      {"slow", "sluggish", "slowness", "lag", "laggy", "lagging", "performance", "speed"},
      {"wifi", "wireless", "network", "internet", "connection"},
      {"disk", "storage", "drive", "ssd", "space", "full"},
      {"crash", "crashes", "freeze", "frozen", "hang", "hangs", "hung", "stuck"},
      {"battery", "power", "energy", "drain"},
      {"printer", "print", "printing"},
      {"memory", "ram", "swap"},
      {"hot", "overheating", "overheat", "fan", "thermal"},
      {"startup", "boot", "login", "launch"},
      {"update", "upgrade", "updates"},
  }};
  return kGroups;
}

std::vector<std::string> words_of(std::string_view query) {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // gathered.
    current.clear();
  };
  // Lower-casing comes before the split, so both the duplicate check and the synonym lookup ignore
  // case.
  for (char32_t cp : to_code_points(to_lower(query))) {
    if (is_alphanumeric(cp)) {
      append_utf8(current, cp);
    } else {
      flush();
      // Checked only at a separator, once a word is complete, so the eighth word is kept whole and
      // the rest of a long query is not scanned.
      if (words.size() >= kMaxWords) break;
    }
  }
  // Takes the word that runs up to the end of the query, with no separator after it.
  flush();
  if (words.size() > kMaxWords) words.resize(kMaxWords);
  return words;
}

// An FTS5 string: the text in double quotes, an inner quote doubled. Words hold only letters
// and numbers, so the doubling is a belt to the braces of the word split.
std::string quoted(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::size_t reindex(journal::Db& db, const std::filesystem::path& knowledge_dir) {
  ensure_schema(db);
  auto notes = collect_files_under(knowledge_dir, "");
  db.exec("BEGIN DEFERRED");
  try {
    db.exec("DELETE FROM knowledge_fts");
    auto insert = db.prepare("INSERT INTO knowledge_fts (path, title, body) VALUES (?1, ?2, ?3)");
    std::size_t count = 0;
    for (const auto& [relative, full] : notes) {
      // Reads by relative name, which follows no link, so a linked note that the listing found is
      // left out of the index.
      auto text = read_utf8_note(knowledge_dir, relative);
      if (!text) continue;
      // The title falls back to the file name, so the folders are cut off: "devices/printer.md"
      // passes "printer.md".
      std::string_view name = relative;
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert.reset();
      insert.bind(1, relative).bind(2, extract_title(*text, name)).bind(3, *text).run();
      ++count;
    }
    // Lets go of the insert before the commit, since SQLite will not commit while a write
    // statement is pending.
    insert = journal::Stmt();
    db.exec("COMMIT");
    return count;
  } catch (...) {
    // Brings back the rows deleted above, so a failed rebuild leaves the previous index
    // searchable.
    db.rollback();
    throw;
  }
}

// False means the index was left alone; true means a rebuild was tried, even if it failed.
bool rebuild_if_stale(journal::Db& db, const std::filesystem::path& knowledge_dir, std::string_view app_version) {
  constexpr std::string_view kVersionSetting = "knowledge_fts_app_version";
  std::optional<std::string> stored;
  try {
    stored = journal::get_setting(db, kVersionSetting);
  } catch (const std::exception&) {
    // Unreadable counts as never built.
  }
  std::optional<std::int64_t> rows;
  try {
    auto count = db.prepare("SELECT count(*) FROM knowledge_fts");
    if (count.step()) rows = count.int64(0);
  } catch (const std::exception&) {
    // A count that fails is a reason to rebuild.
  }
  // A missing setting equals no version, and a failed count leaves `rows` unset, so either leads
  // to a rebuild. A folder without readable notes gives zero rows and is indexed again at every
  // check.
  if (stored == app_version && rows && *rows != 0) return false;
  try {
    std::size_t n = reindex(db, knowledge_dir);
    log_line("knowledge", "FTS index rebuilt (" + std::to_string(n) + " files) for v" + std::string(app_version));
  } catch (const std::exception& e) {
    log_line("knowledge", std::string("FTS rebuild failed (search falls back to substring): ") + e.what());
    return true;
  }
  try {
    journal::set_setting(db, kVersionSetting, app_version);
  } catch (const std::exception&) {
    // The next start rebuilds once more.
  }
  return true;
}

std::vector<std::string> query_terms(std::string_view query) {
  std::set<std::string, std::less<>> used;
  std::vector<std::string> terms;
  // `used` holds the bare words and `terms` the quoted ones in order of first use. "wifi network"
  // gives five terms, because "network" has already come in as a synonym of "wifi".
  auto add = [&](std::string_view word) {
    if (used.insert(std::string(word)).second) terms.push_back(quoted(word));
  };
  for (const std::string& word : words_of(query)) {
    add(word);
    for (const Group& group : synonym_groups()) {
      if (std::find(group.begin(), group.end(), word) == group.end()) continue;
      for (std::string_view synonym : group) add(synonym);
    }
  }
  return terms;
}

std::string match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& t : terms) {
    if (!out.empty()) out += " OR ";
    out += t;
  }
  return out;
}

// bm25 gives better matches smaller values, so the plain ascending order puts the best first. The
// snippet is cut from column 2, the body.
std::vector<Hit> search(journal::Db& db, std::string_view query,
                        const std::optional<std::string>& prefix, std::int64_t limit) {
  auto terms = query_terms(query);
  if (terms.empty()) return {};
  // The scope is compared as a plain prefix, so "%" or "_" in it are characters, not
  // patterns.
  auto stmt = db.prepare(
      "SELECT path, title, snippet(knowledge_fts, 2, '', '', ' … ', 12) FROM knowledge_fts "
      "WHERE knowledge_fts MATCH ?1 AND (?3 = '' OR substr(path, 1, length(?3)) = ?3) "
      "ORDER BY bm25(knowledge_fts) LIMIT ?2");
  stmt.bind(1, match_expression(terms)).bind(2, limit).bind(3, prefix.value_or(""));
  std::vector<Hit> hits;
  try {
    while (stmt.step()) {
      try {
        hits.push_back(Hit{stmt.text(0), stmt.text(1), stmt.text(2)});
      } catch (const std::exception&) {
        // A row that does not read as text is left out.
      }
    }
  } catch (const std::exception&) {
    // A failure part-way ends the list with what was found.
  }
  return hits;
}

}  // namespace tolk::knowledge::knowledge_index
