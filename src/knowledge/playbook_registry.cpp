/*
 * Keeps a folder of markdown playbooks in step with a shipped set and a server catalogue, and
 * lists the metadata of those that fit the platform. The source in a file's front matter decides
 * who may touch it: seeding replaces bundled copies, the catalogue replaces bundled and server
 * ones, and a flat file with another or no readable source stays. Tombstones, a JSON array of
 * names in the same folder, stop seeding from bringing retired playbooks back. Disk is the truth:
 * the list in memory is rebuilt by a scan after seeding or a catalogue pass.
 */
#include "knowledge/playbook_registry.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "knowledge/frontmatter.hpp"
#include "knowledge/knowledge.hpp"

namespace tolk::knowledge {

namespace {

constexpr std::string_view kMainFile = "playbook.md";

void plog(const std::string& message) { log_line("playbooks", message); }

// This check and the three below look at the entry itself and do not follow links: a link to a
// file exists, but is no real file. A missing path makes all four false without throwing.
bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}
bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A file that is not valid UTF-8 is treated like an unreadable one.
std::optional<std::string> read_text(const fs::path& p) {
  auto bytes = read_file(p);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::string file_name_text(const fs::path& p) { return decode_lossy(p.filename().string()); }

bool has_md_extension(const fs::path& p) { return p.extension() == ".md"; }

// The entries of a folder; entries that fail to read are skipped, an unreadable folder is
// empty.
std::vector<fs::directory_entry> entries_of(const fs::path& folder) {
  // The listing is complete before callers act on it, so they can remove files while walking it.
  // Its order is the file system's own; callers that need a fixed one sort.
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  return out;
}

std::optional<PlaybookMeta> meta_of_text(std::string_view text) { return parse_frontmatter(text); }

bool platform_fits(const PlaybookMeta& m, std::string_view platform) {
  return m.platform == "all" || m.platform == platform;
}

// An unknown source answers false, so this check alone does not allow an overwrite or a deletion.
bool owned_by_shipped_or_server(std::optional<PlaybookSource> s) {
  return s && (*s == PlaybookSource::Bundled || *s == PlaybookSource::Server);
}

// A shipped file already read into memory. The relative path holds for both the shipped folder and
// the installed one.
struct Candidate {
  std::string rel;  // "wifi.md" or "setup/playbook.md"
  std::string text;
};

// What the destination holds may be replaced by the shipped text: nothing there yet, or a
// shipped copy. `owner_main` is the installed "playbook.md" of a folder candidate's folder:
// a module file without front matter of its own belongs to whoever owns that.
bool may_replace(const fs::path& dest, const std::optional<fs::path>& owner_main) {
  if (!exists_no_follow(dest)) return true;
  // A link or a directory in the way blocks the write.
  if (!is_real_file(dest)) return false;
  auto source = existing_file_source(dest);
  if (source) return *source == PlaybookSource::Bundled;
  // The file names no source from here on. A flat file has no owner to ask, and a folder's
  // "playbook.md" cannot vouch for itself, so both are kept.
  if (!owner_main || *owner_main == dest) return false;
  auto text = read_text(dest);
  // Front matter that is there but gave no source also keeps the file. A plain "setup/steps.md" is
  // replaced while "setup/playbook.md" is bundled.
  if (!text || parse_fields(*text).has_frontmatter) return false;
  return existing_file_source(*owner_main) == PlaybookSource::Bundled;
}

// Ownership is settled before the platform is looked at, so a shipped text for another platform
// can remove an old shipped copy but not a user's file of the same name. A failed write throws and
// ends the seeding; files written before it stay.
void seed_one(const fs::path& folder, const std::set<std::string>& tombstones, std::string_view platform,
              const fs::path& dest, const std::string& text, const std::optional<fs::path>& owner_main,
              bool foreign_platform) {
  auto slug = slug_for_dest(folder, dest);
  if (slug && tombstones.contains(*slug)) return;
  if (!may_replace(dest, owner_main)) return;
  auto meta = meta_of_text(text);
  if (foreign_platform || (meta && !platform_fits(*meta, platform))) {
    std::error_code ignored;
    if (exists_no_follow(dest)) fs::remove(dest, ignored);
    return;
  }
  if (std::error_code ec = write_note(dest, text))
    throw Error(ec.message()).context("Failed to write " + dest.string());
}

std::vector<Candidate> flat_candidates(const fs::path& shipped) {
  std::vector<Candidate> out;
  for (const auto& e : entries_of(shipped)) {
    std::error_code ec;
    // This follows links, unlike the checks on the installed folder, so a linked file in the
    // shipped set counts.
    if (!e.is_regular_file(ec)) continue;
    std::string name = file_name_text(e.path());
    if (name.size() < 3 || !name.ends_with(".md") || name == "TEMPLATE.md" || name.starts_with("TODO-") ||
        name.starts_with("_") || !is_safe_slug(name))
      continue;
    if (auto text = read_text(e.path())) out.push_back({name, std::move(*text)});
  }
  // Sorting gives the same seeding order on each run, whatever order the file system lists.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
  return out;
}

// Looks one level down: files directly inside a shipped folder are taken, deeper folders are not
// entered.
std::vector<Candidate> folder_candidates(const fs::path& shipped) {
  std::vector<Candidate> out;
  for (const auto& dir : entries_of(shipped)) {
    std::error_code ec;
    if (!dir.is_directory(ec)) continue;
    std::string dir_name = file_name_text(dir.path());
    if (!is_safe_slug(dir_name)) continue;
    for (const auto& e : entries_of(dir.path())) {
      std::string name = file_name_text(e.path());
      if (name.size() < 3 || !name.ends_with(".md") || !is_safe_slug(name)) continue;
      if (auto text = read_text(e.path())) out.push_back({dir_name + "/" + name, std::move(*text)});
    }
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
  return out;
}

bool shipped_has_folder(const fs::path& shipped, const std::string& name) {
  std::error_code ec;
  return fs::is_directory(shipped / name, ec);
}

}  // namespace

// For names that become one path component: separators, NUL and a leading dot are refused, while
// capitals, spaces and non-ASCII letters pass.
bool is_safe_slug(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.starts_with('.')) return false;
  // The length is given because the set begins with a NUL; without it the literal would end at
  // once and the search would match nothing.
  return name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

// Stricter than is_safe_slug, as these names come from the server and turn into file names:
// "wifi-setup" passes, "WiFi" and "wifi.md" do not. The registry adds the ".md" itself.
bool is_safe_catalog_name(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// A link, a missing or unreadable file and unusable front matter all give nullopt; callers cannot
// tell them apart and must treat the owner as unknown.
std::optional<PlaybookSource> existing_file_source(const fs::path& path) {
  if (is_link(path)) return std::nullopt;
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto meta = parse_frontmatter(*text);
  if (!meta) return std::nullopt;
  return meta->source;
}

// The name tombstones are matched against: the first path component below the folder. "wifi.md"
// gives "wifi", and "setup/steps.md" gives "setup", so one tombstone covers a whole folder. Paths
// are compared component by component as written, without normalising, so dest must be built from
// the same folder path.
std::optional<std::string> slug_for_dest(const fs::path& folder, const fs::path& dest) {
  auto f = folder.begin();
  auto d = dest.begin();
  for (; f != folder.end(); ++f, ++d) {
    if (d == dest.end() || *f != *d) return std::nullopt;
  }
  if (d == dest.end()) return std::nullopt;
  std::string first = d->string();
  if (!is_valid_utf8(first)) return std::nullopt;
  // A trailing slash on dest leaves an empty component, which is no name.
  if (first.empty()) return std::nullopt;
  if (std::next(d) != dest.end()) return first;
  // The suffix is cut from a flat file; a folder name has already been returned whole.
  if (first.ends_with(".md")) first.resize(first.size() - 3);
  return first;
}

// A missing or malformed file means no tombstones.
std::set<std::string> read_tombstones(const fs::path& folder) {
  std::set<std::string> out;
  auto text = read_text(folder / kTombstoneFile);
  if (!text) return out;
  auto v = try_parse_strict(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    // One item that is not a string discards the names gathered so far too: ["wifi", 3] gives an
    // empty set.
    if (!item.is_string()) return {};
    out.insert(item.get<std::string>());
  }
  return out;
}

// Counts files on disk, without the platform filter or the merging by name that scan_metas
// applies, so the totals can exceed the length of its list.
std::map<std::string, std::size_t> source_counts(const fs::path& folder) {
  std::map<std::string, std::size_t> counts;
  auto count = [&](const fs::path& file) {
    auto s = existing_file_source(file);
    // An unknown source counts as Local, which includes a ".md" link.
    ++counts[std::string(to_string(s.value_or(PlaybookSource::Local)))];
  };
  for (const auto& e : entries_of(folder)) {
    if (is_real_dir(e.path())) {
      if (is_real_file(e.path() / kMainFile)) count(e.path() / kMainFile);
    } else if (has_md_extension(e.path())) {
      count(e.path());
    }
  }
  return counts;
}

// Lists one entry per name, in name order. Modules inside a folder are not listed; its
// "playbook.md" stands for them.
std::vector<PlaybookMeta> scan_metas(const fs::path& folder, std::string_view platform) {
  std::vector<PlaybookMeta> kept;
  for (const auto& e : entries_of(folder)) {
    std::optional<std::string> text;
    if (is_real_file(e.path()) && has_md_extension(e.path())) {
      text = read_text(e.path());
    } else if (is_real_dir(e.path()) && is_real_file(e.path() / kMainFile)) {
      text = read_text(e.path() / kMainFile);
    }
    if (!text) continue;
    auto meta = parse_frontmatter(*text);
    if (!meta || !platform_fits(*meta, platform)) continue;
    kept.push_back(std::move(*meta));
  }
  // Within a name the sources rise, so the loop below meets the strongest last. The stable sort
  // leaves equal pairs in listing order.
  std::stable_sort(kept.begin(), kept.end(), [](const PlaybookMeta& a, const PlaybookMeta& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.source < b.source;
  });
  std::vector<PlaybookMeta> out;
  std::map<std::string, std::size_t> at;
  for (auto& m : kept) {
    auto it = at.find(m.name);
    if (it == at.end()) {
      // The position is stored rather than a pointer, since out may reallocate as it grows. It is
      // recorded before the move, while m.name is still intact.
      at.emplace(m.name, out.size());
      out.push_back(std::move(m));
      continue;
    }
    PlaybookMeta& listed = out[it->second];
    if (m.source > listed.source) {
      plog("'" + m.name + "' shadowed: " + std::string(to_string(m.source)) + " overrides " +
           std::string(to_string(listed.source)));
      listed = std::move(m);
    } else if (m.source == listed.source) {
      // Two files with the same name and source: the later one wins, without a log line.
      listed = std::move(m);
    }
  }
  return out;
}

// May run again at any time: it refreshes shipped copies and leaves out tombstoned names. The
// first folder or file that cannot be written throws, so the rest of the set is then not seeded.
void seed_bundled(const fs::path& folder, const fs::path& shipped, std::string_view platform) {
  auto flats = flat_candidates(shipped);
  auto folders = folder_candidates(shipped);
  auto tombstones = read_tombstones(folder);

  for (const auto& c : flats)
    seed_one(folder, tombstones, platform, folder / c.rel, c.text, std::nullopt, false);

  for (const auto& c : folders) {
    fs::path dest = folder / c.rel;
    // seed_one makes this test too, but here it comes before the folder is created, so a retired
    // name leaves no empty folder behind.
    auto slug = slug_for_dest(folder, dest);
    if (slug && tombstones.contains(*slug)) continue;
    fs::path parent = dest.parent_path();
    // A linked folder would carry the writes elsewhere.
    if (is_link(parent)) continue;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw Error(ec.message()).context("Failed to create " + parent.string());
    // Modules go with their playbook: a folder whose shipped "playbook.md" is for another
    // platform is not installed at all.
    bool foreign = false;
    // Without a readable "playbook.md" or usable front matter in it, foreign stays false and a
    // module's own front matter decides.
    if (auto main = read_text(shipped / parent.filename() / kMainFile))
      if (auto meta = meta_of_text(*main)) foreign = !platform_fits(*meta, platform);
    seed_one(folder, tombstones, platform, dest, c.text, parent / kMainFile, foreign);
  }
}

// Forces the source to server whatever the content claims, since later passes judge ownership by
// that line. The caller has already parsed the front matter. With "name: wifi" and "source: local"
// between the markers, the second line becomes "source: server" and the body is kept as it is.
std::string stamp_server_source(std::string_view content) {
  std::string_view text = trim_start(content);
  if (text.starts_with("---")) text.remove_prefix(3);
  // The block runs from just after the opening "---" and normally starts with a newline; rest
  // starts with the newline before the closing marker. Joining them again therefore needs no extra
  // separators.
  auto close = text.find("\n---");
  std::string_view block = close == std::string_view::npos ? text : text.substr(0, close);
  std::string_view rest = close == std::string_view::npos ? std::string_view{} : text.substr(close);

  std::vector<std::string> lines_out;
  {
    std::size_t start = 0;
    // The bound includes the end so that an empty block still gives one empty line, while a
    // trailing newline adds none.
    while (start <= block.size()) {
      auto nl = block.find('\n', start);
      if (nl == std::string_view::npos) {
        if (start < block.size()) lines_out.emplace_back(block.substr(start));
        else if (start == 0) lines_out.emplace_back();
        break;
      }
      std::string_view line = block.substr(start, nl - start);
      // The carriage return is dropped only in these split lines, so CRLF endings in the block
      // become LF when a source line is replaced.
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines_out.emplace_back(line);
      start = nl + 1;
    }
  }
  bool replaced = false;
  for (auto& line : lines_out) {
    // Leading space is tolerated, and repeated source lines are all rewritten, so no other value
    // is left to be read.
    if (trim_start(line).starts_with("source:")) {
      line = "source: server";
      replaced = true;
    }
  }
  std::string new_block;
  if (replaced) {
    for (std::size_t i = 0; i < lines_out.size(); ++i) {
      if (i) new_block += '\n';
      new_block += lines_out[i];
    }
  } else {
    // With no source line the original block is kept rather than rebuilt. Its trailing newlines go
    // first so the new line follows directly.
    std::string_view b = block;
    while (b.ends_with('\n')) b.remove_suffix(1);
    new_block = std::string(b) + "\nsource: server";
  }
  return "---" + new_block + std::string(rest);
}

// Seeding comes before the scan so that the first list already holds freshly installed copies. A
// failure to create the folder or to seed throws, and no registry is returned.
PlaybookRegistry PlaybookRegistry::init(const fs::path& knowledge_dir, const fs::path& shipped_dir) {
  PlaybookRegistry r;
  r.folder_ = knowledge_dir / "playbooks";
  r.shipped_ = shipped_dir;
  std::error_code ec;
  fs::create_directories(r.folder_, ec);
  if (ec) throw Error(ec.message()).context("Failed to create " + r.folder_.string());
  seed_bundled(r.folder_, r.shipped_, r.platform_);
  r.metas_ = scan_metas(r.folder_, r.platform_);
  return r;
}

// Picks up edits made on disk; it neither seeds nor deletes.
void PlaybookRegistry::reload() { metas_ = scan_metas(folder_, platform_); }

// The items must be the whole catalogue, not a change set: the tombstones are replaced by the
// names retired here, and flat server copies not listed are removed. An empty list thus lifts all
// tombstones. Bad items and most file errors are logged and passed over, but re-seeding can throw,
// which leaves the old list in memory.
void PlaybookRegistry::apply_server_catalog(const std::vector<CatalogItem>& items) {
  // 1. Classify.
  std::set<std::string> retired;
  // A name listed twice is written twice and the later text wins, since the first write already
  // left a server copy.
  std::vector<std::pair<std::string, std::string>> writes;
  std::set<std::string> written;
  for (const auto& item : items) {
    if (!is_safe_catalog_name(item.name)) {
      plog("skipping server playbook with unsafe name " + debug_quoted(item.name));
      continue;
    }
    if (item.retired) {
      retired.insert(item.name);
      continue;
    }
    // The file takes the catalogue name while scan_metas lists by the front matter name, so the
    // two must agree.
    auto meta = parse_frontmatter(item.content);
    if (!meta || meta->name != item.name) {
      plog("skipping server playbook '" + item.name + "': frontmatter name missing or != catalog name");
      continue;
    }
    writes.emplace_back(item.name, stamp_server_source(item.content));
    written.insert(item.name);
  }

  // 2-3. The old tombstones, then the new ones, whole or not at all.
  const std::set<std::string> old_tombstones = read_tombstones(folder_);
  // The old set was read first because the write below replaces its file; step 7 compares the two.
  bool persisted = false;
  {
    json arr = json::array();
    for (const auto& n : retired) arr.push_back(n);
    AtomicWriteStep step = AtomicWriteStep::Write;
    if (std::error_code ec = write_atomic(folder_ / kTombstoneFile, to_pretty(arr), &step)) {
      plog(std::string(step == AtomicWriteStep::Write ? "failed to stage tombstones: " : "failed to commit tombstones: ") +
           ec.message());
    } else {
      persisted = true;
    }
  }

  // 4. Delete tombstoned playbooks the shipped set or the server owns.
  if (!retired.empty() && !persisted) {
    // Deleting without a stored tombstone would let the next seeding bring the playbook back.
    plog("tombstones not persisted \xE2\x80\x94 skipping deletions this pass");
  } else {
    for (const auto& name : retired) {
      fs::path flat = folder_ / (name + ".md");
      if (exists_no_follow(flat)) {
        if (owned_by_shipped_or_server(existing_file_source(flat))) {
          std::error_code ec;
          fs::remove(flat, ec);
          if (ec) plog("failed to delete tombstoned '" + name + "': " + ec.message());
          else plog("deleted tombstoned playbook: " + name);
        } else {
          plog("tombstone for '" + name + "' ignored \xE2\x80\x94 the file on disk is the user's own");
        }
      }
      // A name can exist both as a flat file and as a folder, so both are tried. A linked folder
      // is left alone.
      fs::path dir = folder_ / name;
      if (is_real_dir(dir)) {
        auto source = existing_file_source(dir / kMainFile);
        // A folder without a readable playbook of its own is removed only when the shipped
        // set has a folder of that name: otherwise nothing says it is ours.
        bool ours = owned_by_shipped_or_server(source) || (!source && shipped_has_folder(shipped_, name));
        if (!ours) {
          plog("tombstone for folder '" + name + "' ignored \xE2\x80\x94 it is the user's own");
        } else {
          std::error_code ec;
          // The verdict on "playbook.md" covers the whole folder: its modules go too, whatever
          // their own front matter says.
          fs::remove_all(dir, ec);
          if (ec) plog("failed to delete tombstoned folder '" + name + "': " + ec.message());
          else plog("deleted tombstoned folder playbook: " + name);
        }
      }
    }
  }

  // 5. Write the catalogue playbooks, always flat.
  for (const auto& [name, content] : writes) {
    fs::path dest = folder_ / (name + ".md");
    // A bundled copy may be taken over here; once it says server, seeding no longer replaces it.
    // If the write fails, the name is still in written, so step 6 does not remove an older server
    // copy.
    if (exists_no_follow(dest) && !owned_by_shipped_or_server(existing_file_source(dest))) continue;
    if (std::error_code ec = write_note(dest, content))
      plog("failed to write server playbook '" + name + "': " + ec.message());
  }

  // 6. Remove server playbooks the catalogue no longer writes.
  bool removed_any = false;
  for (const auto& e : entries_of(folder_)) {
    if (!is_real_file(e.path()) || !has_md_extension(e.path())) continue;
    // An unknown source differs from Server as well, so such files stay.
    if (existing_file_source(e.path()) != PlaybookSource::Server) continue;
    std::string stem = decode_lossy(e.path().stem().string());
    if (written.contains(stem)) continue;
    plog("removing retired server playbook: " + stem);
    std::error_code ignored;
    fs::remove(e.path(), ignored);
    // Set even if the removal failed; a copy still on disk keeps its server source and so blocks
    // seeding over it.
    removed_any = true;
  }

  // 7. Re-seed when a retired name came back or a server copy went.
  bool tombstone_lifted =
      std::any_of(old_tombstones.begin(), old_tombstones.end(), [&](const auto& n) { return !retired.contains(n); });
  // With old tombstones "vpn" and "wifi" and only "vpn" retired now, the shipped "wifi" returns. A
  // removed server copy may likewise have hidden a shipped one. Seeding reads the tombstones from
  // disk, so after a failed write the old names stay blocked.
  if (tombstone_lifted || removed_any) seed_bundled(folder_, shipped_, platform_);

  // 8.
  metas_ = scan_metas(folder_, platform_);
}

}  // namespace tolk::knowledge
