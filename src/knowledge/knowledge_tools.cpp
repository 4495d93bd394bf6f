/*
 * Turns JSON calls from the model into work on markdown notes: saving one per topic, searching
 * them and reading them back. A write slugs the names, may rename an older dated note to the
 * topic's name, refuses (outside handoffs) to replace text the session has not seen, and then
 * writes and reindexes. A search asks the database index first and walks the files when that gives
 * nothing. Reads and writes meet in the shared KnowledgeSeen: a whole read, a refusal or a save
 * marks text as shown, which is what lets a later write through.
 */
#include "knowledge/knowledge_tools.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_identity.hpp"
#include "knowledge/knowledge_index.hpp"
#include "knowledge/note_sync.hpp"

namespace tolk::knowledge {

namespace {

namespace fs = std::filesystem;
using tools::ToolResult;

// Caps on what one search returns: notes from the index, notes in content mode, and windows quoted
// from each of those notes. The plain file listing has no cap.
constexpr std::int64_t kRankedHits = 15;
constexpr std::size_t kContentResults = 15;
constexpr std::size_t kWindowsPerNote = 3;

// The pointer leads into `input`, so it is good only while that value lives unchanged. A missing
// key, a value that is not text and an input that is no object all give null.
const std::string* string_member(const json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// "Missing '<key>'" for the first of `keys` that is not given as text.
std::optional<std::string> missing_text(const json& input, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (!string_member(input, key)) return "Missing '" + std::string(key) + "'";
  return std::nullopt;
}

// A JSON integer >= 0 (2.0 and -1 do not count).
std::optional<std::uint64_t> non_negative_int(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  // Unsigned values are taken first: one above INT64_MAX would come out negative from the signed
  // test below and be lost.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

std::string_view last_component(std::string_view relative) {
  auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

json string_property(const char* description) {
  return json{{"type", "string"}, {"description", description}};
}

// `name` is the readable form used for matching and messages, while `path` keeps the exact bytes
// the rename needs.
struct FoldCandidate {
  fs::path path;
  std::string name;
  fs::file_time_type mtime;
};

// The newest dated file of the topic in the category folder, renamed to the undated topic
// name; the fold note "category/old-name.md", or none. The rename never replaces a file.
std::optional<std::string> fold_older(const fs::path& folder, const std::string& category,
                                      const std::string& topic) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  std::optional<FoldCandidate> best;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = decode_lossy(it->path().filename().string());
    if (name.size() < 3 || !name.ends_with(".md")) continue;
    std::string_view stem = std::string_view(name).substr(0, name.size() - 3);
    std::string_view undated = strip_date_prefix(stem);
    // Only a name that really lost a date may match: with topic 'printer', '2025-02-11-printer'
    // shrinks from 18 characters to 7 and fits, 'printer' itself does not shrink, and
    // '2025-02-11-printers' is another topic.
    if (undated.size() >= stem.size() || undated != topic) continue;
    std::error_code tec;
    auto mtime = fs::last_write_time(it->path(), tec);
    // A file whose time cannot be read is dated 1970, so it loses to newer ones but can still be
    // folded when it is the only candidate.
    if (tec) mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    if (!best || mtime > best->mtime) best = FoldCandidate{it->path(), name, mtime};
  }
  if (!best) return std::nullopt;
  fs::path target = folder / (topic + ".md");
  // RENAME_NOREPLACE lets the kernel check and rename in one step, so a file that appears at the
  // target in the meantime is not overwritten. Any failure leaves the dated file under its old
  // name and counts as no fold.
  if (::renameat2(AT_FDCWD, best->path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
    return std::nullopt;
  return category + "/" + best->name;
}

std::vector<std::string_view> text_lines(std::string_view text) { return lines(text); }

// Takes the half-open range [start, end), which must lie within `ls`. No newline follows the last
// line.
std::string join_lines(const std::vector<std::string_view>& ls, std::size_t start, std::size_t end) {
  std::string out;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) out.push_back('\n');
    out.append(ls[i]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

ToolResult no_match(std::string_view needle) {
  ToolResult r;
  r.output = "No knowledge files match '" + std::string(needle) + "'.";
  r.data = json{{"results", json::array()}};
  return r;
}

}  // namespace

void reindex_logged(journal::SharedDb& db, const fs::path& knowledge_dir, std::string_view what) {
  try {
    // Locking sits inside the try, so a failure there is logged too and a note already saved still
    // counts as saved.
    auto conn = db.lock();
    (void)knowledge_index::reindex(*conn, knowledge_dir);
  } catch (const std::exception& e) {
    log_line("knowledge", "reindex " + std::string(what) + " failed: " + e.what());
  }
}

// ---------------------------------------------------------------------------------------
// write_knowledge

WriteKnowledgeTool::WriteKnowledgeTool(fs::path knowledge_dir, std::shared_ptr<KnowledgeSeen> seen,
                                       std::shared_ptr<journal::SharedDb> db)
    : knowledge_dir_(std::move(knowledge_dir)), seen_(std::move(seen)), db_(std::move(db)) {}

std::string_view WriteKnowledgeTool::description() const {
  return "Create or update a markdown knowledge file. Use to remember device details, resolved issues, "
         "user preferences, or system configuration. The file is stored in a category folder. 'journal' is "
         "the day's log: the harness dates the file for you, so one slug gives one entry per day — reuse the "
         "slug to add to today's entry, pick a distinct one for separate work. Every other category holds one "
         "file per topic, so writing a slug that already exists replaces that file: read it first and write "
         "the merged whole.";
}

json WriteKnowledgeTool::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"category", string_property("Folder name: devices, issues, network, playbooks, preferences, software, "
                                     "or a new category name.")},
        {"filename",
         string_property("Topic slug for the file, without .md and WITHOUT a date. E.g. 'hp-laserjet-pro-m404n', "
                         "'google-maps-directions-spinner'. Never put a date in the slug — you do not know "
                         "today's date well enough to name a file with it, and the harness adds one where it "
                         "belongs. Writing the same slug again UPDATES that topic's file rather than creating a "
                         "second one, so reuse the slug a topic already has.")},
        {"content", string_property("Full markdown content. Start with '# Title'.")}}},
      {"required", {"category", "filename", "content"}},
  };
}

std::optional<std::string> WriteKnowledgeTool::input_error(const json& input) const {
  return missing_text(input, {"category", "filename", "content"});
}

ToolResult WriteKnowledgeTool::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string* category = string_member(input, "category");
  const std::string* filename = string_member(input, "filename");
  const std::string* content = string_member(input, "content");

  // Slugging leaves a single folder name in lower case, so 'Journal' still meets the comparison
  // with 'journal' below.
  const std::string category_slug = slugify(*category);
  // strip_date_prefix returns a view into the temporary slug, so the copy must be made within this
  // statement.
  const std::string topic(strip_date_prefix(slugify(*filename)));
  // A second date goes as well: '2024-01-05-2024-01-06-wifi' gives the topic '2024-01-06-wifi' and
  // the stem 'wifi'.
  const std::string stem(strip_date_prefix(topic));
  const std::string relative = category_slug == "journal"
                                   ? category_slug + "/" + today_local() + "-" + stem + ".md"
                                   : category_slug + "/" + stem + ".md";
  const fs::path target = safe_resolve(knowledge_dir_, relative);

  std::optional<std::string> folded_from;
  std::error_code ec;
  // Links are not followed here, so even a dangling one counts as existing and stops the fold. A
  // status that cannot be read counts as absent; the rename still replaces nothing.
  bool target_exists = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;
  // Journal entries keep their dates, one per day, and handoffs are replaced without looking back,
  // so neither is folded. When topic and stem agree, a fold puts the older text at the target,
  // where it goes through the check below like any existing note.
  if (!target_exists && category_slug != "handoffs" && category_slug != "journal")
    folded_from = fold_older(target.parent_path(), category_slug, topic);

  // Whatever is at the target counts as existing, even when it is not valid UTF-8: the
  // model is shown its text with the invalid bytes replaced, and must have seen that.
  std::error_code read_ec;
  // A failed read, for a missing note or a link, skips the check; the write below then succeeds or
  // reports the error.
  if (auto bytes = read_note_beneath(knowledge_dir_, relative, read_ec); bytes && category_slug != "handoffs") {
    std::string existing = is_valid_utf8(*bytes) ? std::move(*bytes) : decode_lossy(*bytes);
    if (!seen_->was_shown(existing)) {
      // Recorded before returning because the refusal carries the full text: the same call made
      // again passes.
      seen_->record(existing);
      // The fold already happened on disk; the older note is gone under its old name, so
      // the cloud copy of it is retired now rather than never.
      if (folded_from) (void)queue_deletion(knowledge_dir_, *folded_from);
      ToolResult r;
      r.output = "Refused: " + relative +
                 " already exists and you have not read it this session. Writing replaces the whole file, so "
                 "this would drop what is already there. Its current content follows — merge your update into "
                 "it and write again.\n\n---\n" +
                 existing;
      r.data = json{{"path", relative}, {"refused", "unread_existing"}, {"content", existing}};
      return r;
    }
  }

  // The system's message becomes the cause and 'Failed to write ...' the outermost text. Nothing
  // is recorded or indexed after a failure.
  if (auto wec = write_note_beneath(knowledge_dir_, relative, *content)) throw Error(wec.message()).context("Failed to write " + relative);
  // The session knows what it has just written, so it may replace the note again without reading
  // it first.
  seen_->record(*content);
  if (db_) reindex_logged(*db_, knowledge_dir_, "after write");

  ToolResult r;
  r.output = folded_from ? "Saved knowledge file: " + relative + " (folded in the earlier " + *folded_from +
                               " — one file per topic now)"
                         : "Saved knowledge file: " + relative;
  r.data = json{{"path", relative}, {"folded_from", folded_from ? json(*folded_from) : json(nullptr)}};
  return r;
}

// ---------------------------------------------------------------------------------------
// knowledge_search

KnowledgeSearchTool::KnowledgeSearchTool(fs::path knowledge_dir, std::shared_ptr<journal::SharedDb> db)
    : knowledge_dir_(std::move(knowledge_dir)), db_(std::move(db)) {}

std::string_view KnowledgeSearchTool::description() const {
  return "Search knowledge files by pattern. Use '*' to list all files. Matches file names and content.";
}

json KnowledgeSearchTool::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pattern", string_property("Search pattern. Matches against file names and content. Use '*' to list all "
                                    "files.")},
        {"path", string_property("Scope search to a subdirectory (e.g. 'playbooks/setup-openclaw'). Defaults to "
                                 "all knowledge.")},
        {"output_mode",
         {{"type", "string"},
          {"enum", {"files", "content"}},
          {"description", "Output mode: 'files' lists matching file paths with titles (default), 'content' shows "
                          "matching lines with context."}}},
        {"context",
         {{"type", "number"},
          {"description", "Lines of context around each match (only for output_mode: 'content'). Default: 1."}}}}},
      {"required", {"pattern"}},
  };
}

std::optional<std::string> KnowledgeSearchTool::input_error(const json& input) const {
  return missing_text(input, {"pattern"});
}

ToolResult KnowledgeSearchTool::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string* pattern = string_member(input, "pattern");
  const std::string* scope = string_member(input, "path");
  const std::string* mode = string_member(input, "output_mode");
  // Any other mode, missing or misspelled, gives the file listing.
  const bool content_mode = mode && *mode == "content";
  const std::uint64_t context = non_negative_int(input, "context").value_or(1);
  const bool wildcard = *pattern == "*";
  // Lowered once here and compared with lowered text, which is also why the no-match message shows
  // the pattern in lower case. The index gets the pattern as given.
  const std::string needle = to_lower(*pattern);

  fs::path root = knowledge_dir_;
  std::string prefix;
  if (scope) {
    // The false keeps a search from creating the folder it names. Escaping paths throw here,
    // whereas a missing folder becomes an ordinary empty result.
    fs::path resolved = safe_resolve(knowledge_dir_, *scope, false);
    // A link is not followed out as a scope, even one that points at a folder.
    std::error_code ec;
    if (fs::symlink_status(resolved, ec).type() != fs::file_type::directory) {
      ToolResult r;
      r.output = "Directory not found: " + *scope;
      r.data = json{{"results", json::array()}};
      return r;
    }
    root = resolved;
    // Kept as given and put before each path of the file walk, so a scope 'devices/' yields
    // 'devices//office-printer.md'.
    prefix = *scope;
  }

  // The index serves only this case: '*' wants every file, and content mode needs the lines
  // themselves.
  if (!content_mode && !wildcard && db_) {
    std::optional<std::string> scope_prefix;
    if (scope) {
      std::string_view trimmed = *scope;
      while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
      // One slash at the end, whatever was given, makes 'issues' and 'issues/' equal and keeps a
      // folder such as 'issues-old' out.
      scope_prefix = std::string(trimmed) + "/";
    }
    // Held to the end of this block and so released before the file walk below.
    auto conn = db_->lock();
    try {
      auto hits = knowledge_index::search(*conn, *pattern, scope_prefix, kRankedHits);
      // No hits is not the final answer: the walk below looks for plain substrings and can find
      // parts of words or signs that the index does not.
      if (!hits.empty()) {
        std::vector<std::string> out{std::to_string(hits.size()) + " file(s), best match first:"};
        json results = json::array();
        for (const auto& h : hits) {
          out.push_back("- " + h.title + " (`" + h.path + "`)");
          std::string_view snippet = trim(h.snippet);
          if (!snippet.empty()) out.push_back("  › " + std::string(snippet));
          results.push_back(json{{"path", h.path}, {"title", h.title}, {"snippet", h.snippet}});
        }
        ToolResult r;
        r.output = join(out, "\n");
        r.data = json{{"results", std::move(results)}};
        return r;
      }
    } catch (const std::exception& e) {
      log_line("knowledge", std::string("FTS search failed, falling back: ") + e.what());
    }
  }

  auto notes = collect_files_under(root, prefix);

  if (!content_mode) {
    std::vector<std::pair<std::string, std::string>> kept;  // (relative, title)
    for (const auto& [relative, full] : notes) {
      // A note that cannot be read as UTF-8 text is treated as empty, so it can still be listed by
      // its name.
      std::string text = read_utf8_note(knowledge_dir_, relative).value_or("");
      std::string title = extract_title(text, last_component(relative));
      if (!wildcard && !contains(to_lower(relative), needle) && !contains(to_lower(text), needle)) continue;
      kept.emplace_back(relative, std::move(title));
    }
    ToolResult r;
    json results = json::array();
    if (kept.empty()) {
      r.output = wildcard ? "No knowledge files found." : "No knowledge files match '" + needle + "'.";
    } else {
      std::vector<std::string> out;
      std::string previous_group;
      for (const auto& [relative, title] : kept) {
        // For a note at the top level find gives npos, and the min then takes the whole name, so
        // 'top.md' forms its own group.
        std::string group = relative.substr(0, std::min(relative.find('/'), relative.size()));
        // One heading per group relies on the notes coming sorted by path.
        if (group != previous_group) out.push_back("\n### " + group);
        previous_group = group;
        out.push_back("- " + title + " (`" + relative + "`)");
        results.push_back(json{{"path", relative}, {"title", title}});
      }
      r.output = std::to_string(kept.size()) + " file(s):" + join(out, "\n");
    }
    r.data = json{{"results", std::move(results)}};
    return r;
  }

  if (wildcard) return no_match(needle);
  std::vector<std::string> out;
  json results = json::array();
  for (const auto& [relative, full] : notes) {
    auto text = read_utf8_note(knowledge_dir_, relative);
    if (!text) continue;
    auto ls = text_lines(*text);
    const std::size_t n = ls.size();
    std::vector<std::string> windows;
    for (std::size_t i = 0; i < n && windows.size() < kWindowsPerNote;) {
      if (!contains(to_lower(ls[i]), needle)) {
        ++i;
        continue;
      }
      std::size_t start = i < context ? 0 : i - context;
      std::size_t end = context >= n - i ? n : std::min<std::size_t>(n, i + context + 1);
      windows.push_back(join_lines(ls, start, end));
      i = end;
    }
    if (windows.empty()) continue;
    std::string title = extract_title(*text, last_component(relative));
    out.push_back("\n### " + title + " (`" + relative + "`)");
    for (const auto& w : windows) out.push_back("  " + w);
    results.push_back(json{{"path", relative}, {"title", title}, {"snippets", windows}});
    if (results.size() >= kContentResults) break;
  }
  if (results.empty()) return no_match(needle);
  ToolResult r;
  r.output = "Found " + std::to_string(results.size()) + " matching file(s):\n" + join(out, "\n");
  r.data = json{{"results", std::move(results)}};
  return r;
}

// ---------------------------------------------------------------------------------------
// knowledge_read

KnowledgeReadTool::KnowledgeReadTool(fs::path knowledge_dir, std::shared_ptr<KnowledgeSeen> seen)
    : knowledge_dir_(std::move(knowledge_dir)), seen_(std::move(seen)) {}

std::string_view KnowledgeReadTool::description() const {
  return "Read the full content of a knowledge file by its relative path.";
}

json KnowledgeReadTool::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"path", string_property("Relative path, e.g. 'devices/hp-laserjet-pro-m404n.md' or "
                                 "'playbooks/setup-openclaw/configure.md'.")},
        {"offset", {{"type", "number"}, {"description", "Line number to start reading from (0-based). Default: 0."}}},
        {"limit", {{"type", "number"}, {"description", "Maximum number of lines to return. Default: all."}}}}},
      {"required", {"path"}},
  };
}

std::optional<std::string> KnowledgeReadTool::input_error(const json& input) const {
  return missing_text(input, {"path"});
}

ToolResult KnowledgeReadTool::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string* path = string_member(input, "path");
  const std::uint64_t offset = non_negative_int(input, "offset").value_or(0);
  const std::optional<std::uint64_t> limit = non_negative_int(input, "limit");

  (void)safe_resolve(knowledge_dir_, *path, false);  // its refusals, and nothing made
  std::error_code ec;
  auto bytes = read_note_beneath(knowledge_dir_, *path, ec);
  // Every kind of failed read appears under 'File not found', with the system's reason as the
  // cause.
  if (!bytes) throw Error(ec.message()).context("File not found: " + *path);
  if (!is_valid_utf8(*bytes)) throw Error("stream did not contain valid UTF-8").context("File not found: " + *path);

  std::string text;
  // The whole note goes back byte for byte, line endings included; a range is split and joined
  // again, so CRLF turns into LF and the last newline is dropped.
  if (offset == 0 && !limit) {
    text = *bytes;
    seen_->record(*bytes);
  } else {
    auto ls = lines(*bytes);
    const std::uint64_t n = ls.size();
    const std::uint64_t start = std::min(offset, n);
    // Comparing the limit with what is left avoids overflow in start + limit: n = 10, offset 8 and
    // the largest limit give end 10, and offset 2 with limit 3 gives end 5.
    const std::uint64_t end = !limit ? n : (*limit >= n - start ? n : start + *limit);
    text = join_lines(ls, start, end);
    // A range that happens to cover everything counts as a whole read. The original bytes are
    // recorded, since the write tool compares against the file and not the rejoined lines.
    if (start == 0 && end == n) seen_->record(*bytes);
  }
  ToolResult r;
  r.output = text;
  r.data = json{{"content", text}, {"path", *path}};
  return r;
}

}  // namespace tolk::knowledge
