/*
 * Builds the knowledge base's table of contents and keeps one text per folder path. Each call
 * first hashes the file listing; if the hash matches the stored one, the stored text is returned,
 * otherwise the notes are listed again, grouped by category and written out. The cache is shared
 * by the whole process and guarded by one mutex, which is not held while files are read.
 */
#include "knowledge/toc.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "knowledge/knowledge.hpp"

namespace tolk::knowledge {

namespace {

namespace fs = std::filesystem;

// Counted in characters, not bytes. Playbook lines do not use this limit.
constexpr std::size_t kSummaryChars = 64;

struct CachedToc {
  std::uint64_t fingerprint = 0;
  std::string text;
};

std::mutex g_cache_mu;
// Callers must hold g_cache_mu for as long as they use the map or an iterator into it.
std::unordered_map<std::string, CachedToc>& cache() {
  static std::unordered_map<std::string, CachedToc> map;
  return map;
}

// Writes the low byte first on every machine: 0x0102 as a 64-bit value becomes 02 01 and six zero
// bytes.
template <class T>
void append_le(std::string& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Names, sizes and modification times of the notes at the top two levels: directory
// entries and metadata only, never the notes' text.
std::uint64_t fingerprint(const fs::path& knowledge_dir) {
  std::string bytes;
  for (const auto& [relative, full] : collect_files_under(knowledge_dir, "")) {
    bytes += relative;
    // The byte 0xFF cannot occur in UTF-8 text, so it marks where the name ends and the numbers
    // begin.
    bytes.push_back(static_cast<char>(0xFF));
    std::error_code ec;
    auto size = fs::file_size(full, ec);
    // A file whose size or time cannot be read still counts with what was added so far, at least
    // its name.
    if (ec) continue;
    append_le<std::uint64_t>(bytes, size);
    auto mtime = fs::last_write_time(full, ec);
    if (ec) continue;
    auto since_epoch = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
    // A time before 1970 would turn into a huge number in the unsigned cast below.
    if (since_epoch.count() < 0) continue;
    auto ns = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    append_le<unsigned __int128>(bytes, ns);
  }
  static const unsigned char kZeroKey[crypto_shorthash_KEYBYTES] = {};
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kZeroKey);
  std::uint64_t h = 0;
  // Reads the hash as little-endian: out[7] ends up in the top byte and out[0] in the lowest.
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];
  return h;
}

// A description wins over the title, even an empty one. A summary that only repeats the title
// derived from the file name is dropped: plain-name.md titled "Plain name" becomes "- plain-name".
std::string note_line(const KnowledgeEntry& e) {
  std::string name(strip_md(e.filename));
  std::string_view source = e.description ? *e.description : e.title;
  std::string summary(cut_chars(source, kSummaryChars));
  std::string fallback = extract_title("", e.filename);
  if (summary.empty() || summary == fallback) return "- " + name;
  return "- " + name + " — " + summary;
}

std::vector<std::string> playbook_lines(const std::vector<const KnowledgeEntry*>& entries) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> folders_done;
  for (const KnowledgeEntry* e : entries) {
    auto parts = split(e->path, '/');
    // Three parts mean playbooks/folder/file. Such a folder gets one line, at the place of its
    // first file.
    if (parts.size() == 3) {
      std::string folder(parts[1]);
      if (!folders_done.insert(folder).second) continue;
      std::string main_path = "playbooks/" + folder + "/playbook.md";
      const KnowledgeEntry* main = nullptr;
      // Searches the full list because playbook.md may come after the folder's other files.
      for (const KnowledgeEntry* other : entries)
        if (other->path == main_path) main = other;
      if (main && main->description) out.push_back("- " + folder + " — " + *main->description);
      else out.push_back("- " + folder);
    } else {
      std::string name(strip_md(e->filename));
      out.push_back(e->description ? "- " + name + " — " + *e->description : "- " + name);
    }
  }
  return out;
}

std::string build_toc(const fs::path& knowledge_dir) {
  auto entries = list_knowledge_tree(knowledge_dir, std::nullopt);
  if (entries.empty()) return {};
  std::map<std::string, std::vector<const KnowledgeEntry*>> by_category;  // byte order
  // The pointers refer into entries, which must stay unchanged until the text is finished.
  for (const auto& e : entries) by_category[e.category].push_back(&e);

  std::string out = "## Knowledge Base\nUse knowledge_search to find files, knowledge_read to read them.";
  for (const auto& [category, list] : by_category) {
    out += "\n\n" + category + ":";
    if (category == "playbooks") {
      for (const auto& line : playbook_lines(list)) out += "\n" + line;
    } else {
      for (const KnowledgeEntry* e : list) out += "\n" + note_line(*e);
    }
  }
  return out;
}

}  // namespace

std::string knowledge_toc_cached(const std::filesystem::path& knowledge_dir) {
  // Taken before the notes are read: if a note changes during the build, the text is stored under
  // the older fingerprint and the next call rebuilds it.
  const std::uint64_t fp = fingerprint(knowledge_dir);
  const std::string key = knowledge_dir.string();
  {
    std::lock_guard lock(g_cache_mu);
    auto it = cache().find(key);
    if (it != cache().end() && it->second.fingerprint == fp) return it->second.text;
  }
  // Built without the lock, so two threads may do the same work; the later one overwrites the
  // entry.
  std::string text = build_toc(knowledge_dir);
  std::lock_guard lock(g_cache_mu);
  cache()[key] = CachedToc{fp, text};
  return text;
}

}  // namespace tolk::knowledge
