#pragma once
// The knowledge folder and its notes: the category folders, resolution of a caller's
// relative note path to a file that is guaranteed to lie inside the folder, listings,
// titles, deletion and the file-name slug. Plain synchronous functions over the file
// system; nothing here keeps state or takes a lock.
//
// Every note path that comes from the model, the frontend or the server passes
// `safe_resolve`. Notes named by a caller are then opened with `read_note` / `write_note`,
// which never follow a symbolic link in the last component, so neither a linked folder nor
// a linked note can carry a read or a write out of the knowledge folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tolk::knowledge {

namespace fs = std::filesystem;

// The eight categories created at start-up, in creation order.
inline constexpr std::string_view kCategories[] = {"devices", "handoffs", "issues", "journal",
                                                   "network", "playbooks", "preferences", "software"};

struct KnowledgeEntry {
  std::string category;
  std::string filename;  // with ".md"
  std::string path;      // "category/file.md" or "category/folder/file.md"
  std::string title;
  std::optional<std::string> source;  // only in "playbooks"
  std::optional<std::string> description;
  std::optional<std::string> emoji;
  bool operator==(const KnowledgeEntry&) const = default;
};
// {"category","filename","path","title","source"(null when absent)[,"description"][,"emoji"]}
ojson to_json(const KnowledgeEntry& e);

// Creates "knowledge" in the data directory and its category folders; throws
// "Failed to create knowledge/{}" over the file-system error.
fs::path init_knowledge_dir(const fs::path& data_dir);

// The absolute path of `relative` inside the knowledge folder, creating the missing parent
// folders of the target. Before anything is created the path is checked lexically, and the
// deepest folder that already exists is checked by its canonical location; after creation
// the parent's canonical location is checked again. Errors: "Path traversal rejected: {}"
// (also for a NUL in the path), "Knowledge dir not found: {}", "Failed to create parent: {}",
// "Cannot resolve: {}", "Missing filename".
// `create_parents` false (every read): a missing folder stays missing, and the path comes back
// unresolved beneath it, to be reported as not found.
fs::path safe_resolve(const fs::path& knowledge_dir, std::string_view relative, bool create_parents = true);

// A note named relative to the knowledge folder, opened one component at a time beneath the
// folder's own descriptor without following a link anywhere (`openat` with `O_NOFOLLOW`):
// a folder swapped for a link after any check still leads nowhere outside. The write makes
// missing folders the same way (`mkdirat`); the read never makes any. A link, a missing
// component or a non-regular file is an error.
std::optional<std::string> read_note_beneath(const fs::path& knowledge_dir, std::string_view relative,
                                             std::error_code& ec);
std::error_code write_note_beneath(const fs::path& knowledge_dir, std::string_view relative, std::string_view bytes);
// read_note_beneath, and none unless the bytes are valid UTF-8.
std::optional<std::string> read_utf8_note(const fs::path& knowledge_dir, std::string_view relative);

// The file as bytes, opened without following a symbolic link in its last component. The
// error code is ENOENT for a missing file and ELOOP for a link.
std::optional<std::string> read_note(const fs::path& path, std::error_code& ec);
// Creates or truncates the file, without following a symbolic link in its last component,
// and writes the bytes; the error of the first failing call.
std::error_code write_note(const fs::path& path, std::string_view bytes);

// The file read whole when it is valid UTF-8 (links followed, as listings do).
std::optional<std::string> read_utf8(const fs::path& path);

// (relative name, full path) of the ".md" files in `folder` and in its immediate
// subfolders, sorted by name at each level. Never fails: unreadable folders are skipped.
std::vector<std::pair<std::string, fs::path>> collect_files_under(const fs::path& folder,
                                                                  std::string_view prefix);

// Every note of one category (or of all category folders), two levels deep. Never fails.
std::vector<KnowledgeEntry> list_knowledge_tree(const fs::path& knowledge_dir,
                                                const std::optional<std::string>& category);

// The first level-one heading, else the file name without ".md", dashes as spaces and the
// first character upper-cased; "Untitled" when nothing is left.
std::string extract_title(std::string_view content, std::string_view filename);

struct NoteOrigin {
  std::string source;  // "local", "bundled", "server" or "fleet"
  std::optional<std::string> description;
  std::optional<std::string> emoji;
};
NoteOrigin extract_frontmatter(std::string_view content);

// Removes one note (never a folder named directly). A folder playbook's own "playbook.md"
// takes its whole folder with it: its modules are of no use alone, and left behind they
// would still be indexed and searched. Errors: those of `safe_resolve`, "File not found: {}",
// "Failed to delete: {}" over the file-system error.
void delete_knowledge_file(const fs::path& knowledge_dir, std::string_view relative);

// Lower-cased, letters and numbers kept, every other run of characters one "-", no "-" at
// either end; "untitled" when nothing is left. "Office Printer (2nd floor)!" ->
// "office-printer-2nd-floor".
std::string slugify(std::string_view text);

// The name without every trailing ".md".
std::string_view strip_md(std::string_view name);

}  // namespace tolk::knowledge
