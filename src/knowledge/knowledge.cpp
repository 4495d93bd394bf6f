/*
 * Manages the notes in the knowledge folder: it creates the category folders, resolves, reads,
 * writes, lists and deletes notes, and derives titles and slugs. A note is reached in one of two
 * ways: safe_resolve checks a relative path and answers a canonical one, while the "beneath"
 * functions walk down from an open folder descriptor and refuse links on the way. Listings go
 * through sorted_entries and make_entry, which reads each note by the second way. No state is held
 * between calls. Path resolution and deletion throw, while reads and writes report through an
 * error code or an empty optional.
 */
#include "knowledge/knowledge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "knowledge/frontmatter.hpp"

namespace tolk::knowledge {

namespace {

Error fs_error(const std::error_code& ec, const std::string& message) {
  return Error(ec.message()).context(message);
}

// True when `path` is `base` or lies below it, compared component by component. Both must
// be in the same form (both lexically normal, or both canonical).
bool lies_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin(), pe = path.end();
  // Comparing whole components keeps "/kd/notes2" from passing as a child of "/kd/notes", which a
  // plain text prefix would allow.
  for (auto b = base.begin(), be = base.end(); b != be; ++b) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == pe || *p != *b) return false;
    ++p;
  }
  return true;
}

// The path without "." components and trailing separators ("kd/devices/" names the folder
// "devices"); ".." stays for the lexical check and the folder creation.
fs::path without_dots(const fs::path& p) {
  fs::path out;
  for (const auto& part : p) {
    if (part.empty() || part == ".") continue;
    // For an absolute path the root comes first as a part of its own, so the result stays
    // absolute.
    out /= part;
  }
  return out;
}

std::string file_name_text(const fs::path& p) { return decode_lossy(p.filename().string()); }

bool ends_with_md(std::string_view name) { return name.ends_with(".md"); }

// The entries of a folder sorted by file name, byte by byte; empty when it cannot be read.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder, bool* readable = nullptr) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // Tells an unreadable folder from an empty one. Only a failure to open counts; an error later in
  // the loop ends the list with the entries found so far.
  if (readable) *readable = !ec;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(*it);
  }
  // The file system gives entries in no fixed order. Comparing bytes puts "B.md" before "a.md".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  return out;
}

// Looks at the entry itself, so a link to a folder is not a folder here; neither is an entry whose
// status cannot be read.
bool is_folder_nofollow(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// Builds the listing entry of one note. A note that cannot be read, or is not UTF-8, is still
// listed: its content counts as empty, and the title then comes from the file name.
KnowledgeEntry make_entry(const fs::path& knowledge_dir, const std::string& category, std::string path,
                          const fs::path& file) {
  KnowledgeEntry e;
  e.category = category;
  e.filename = file_name_text(file);
  std::string content = read_utf8_note(knowledge_dir, path).value_or("");
  // The path may be moved only now, after it was used for reading.
  e.path = std::move(path);
  e.title = extract_title(content, e.filename);
  NoteOrigin origin = extract_frontmatter(content);
  // Other categories leave the source unset, which to_json writes as null.
  if (category == "playbooks") e.source = origin.source;
  e.description = std::move(origin.description);
  e.emoji = std::move(origin.emoji);
  return e;
}

}  // namespace

// "source" is written even when unset, as null, while "description" and "emoji" are left out when
// they have no value.
ojson to_json(const KnowledgeEntry& e) {
  ojson j = ojson::object();
  j["category"] = e.category;
  j["filename"] = e.filename;
  j["path"] = e.path;
  j["title"] = e.title;
  j["source"] = e.source ? ojson(*e.source) : ojson(nullptr);
  if (e.description) j["description"] = *e.description;
  if (e.emoji) j["emoji"] = *e.emoji;
  return j;
}

fs::path init_knowledge_dir(const fs::path& data_dir) {
  fs::path dir = data_dir / "knowledge";
  for (std::string_view category : kCategories) {
    std::error_code ec;
    // Folders that exist already are no error, so this can run at each start.
    fs::create_directories(dir / category, ec);
    if (ec) throw fs_error(ec, "Failed to create knowledge/" + std::string(category));
  }
  return dir;
}

// Turns a relative note path into an absolute one inside the knowledge folder, or throws. The text
// is checked first, then the part of the folder chain that exists, then the folder itself once it
// is there. The final name is appended unresolved: if it is a link, the path names the link and
// not its target, so whoever opens it must still decide not to follow it.
fs::path safe_resolve(const fs::path& knowledge_dir, std::string_view relative, bool create_parents) {
  const std::string shown(relative);
  auto traversal = [&] { return Error("Path traversal rejected: " + shown); };
  // A NUL would cut the path short at the system call, naming another file than the one
  // checked here.
  if (relative.find('\0') != std::string_view::npos) throw traversal();

  // Joining with an absolute path replaces the base, so "/etc/hosts" stays "/etc/hosts" and fails
  // the check below, as does "a/../../x", which normalises to a place beside the knowledge folder.
  const fs::path joined = without_dots(knowledge_dir / fs::path(shown));
  if (!lies_under(joined.lexically_normal(), knowledge_dir.lexically_normal())) throw traversal();

  std::error_code ec;
  // The later checks compare canonical paths, so the base has to be canonical too.
  const fs::path root = fs::canonical(knowledge_dir, ec);
  if (ec) throw fs_error(ec, "Knowledge dir not found: " + knowledge_dir.string());

  fs::path parent = joined.parent_path();
  if (parent.empty()) parent = joined;

  // Before anything is made: the deepest folder that exists already, at its canonical
  // location, must lie inside; a linked folder pointing out is refused here, before a
  // missing folder could be created beyond it.
  const fs::path existing = fs::weakly_canonical(parent, ec);
  if (ec) throw fs_error(ec, "Cannot resolve: " + parent.string());
  if (!lies_under(existing, root)) throw traversal();

  const fs::path name_part = joined.filename();
  // A link is not a directory to symlink_status, so a linked folder takes this branch as well; the
  // answer is built from its resolved and checked location.
  if (!create_parents && !fs::is_directory(fs::symlink_status(parent, ec))) {
    // Nothing is made for a read: what is missing is simply not found.
    if (name_part.empty() || name_part == "." || name_part == "..") throw Error("Missing filename");
    return existing / name_part;
  }

  // Does nothing when the folder exists, which is the one case a read can arrive here with.
  fs::create_directories(parent, ec);
  if (ec) throw fs_error(ec, "Failed to create parent: " + parent.string());

  // And again once it exists, for a folder swapped for a link in the meantime.
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) throw fs_error(ec, "Cannot resolve: " + parent.string());
  if (!lies_under(canonical_parent, root)) throw traversal();

  const fs::path name = joined.filename();
  // A path such as "notes/.." passes the text check, since it normalises to the knowledge folder
  // itself, and is stopped here.
  if (name.empty() || name == "." || name == "..") throw Error("Missing filename");
  return canonical_parent / name;
}

// Reads a whole file as bytes. An empty file gives an empty string; no value means failure, with
// the reason in `ec`. O_NOFOLLOW covers the last component only, so links among the folders above
// are still followed.
std::optional<std::string> read_note(const fs::path& path, std::error_code& ec) {
  ec.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno has to be saved before close, which may change it.
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces the content of the file, creating it if needed. Truncation happens on opening, so after
// a failed write the file holds only the bytes that got through.
std::error_code write_note(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = {errno, std::generic_category()};
      break;
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some write errors surface only at close, so its result counts, but it does not replace an
  // earlier error.
  if (::close(fd) != 0 && !ec) ec = {errno, std::generic_category()};
  return ec;
}

namespace {

// Sole owner of a file descriptor, where a negative value means none. It can be neither copied nor
// move-constructed, only move-assigned, which is why open_note_folder hands its folder back
// through a parameter.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& o) noexcept {
    // After the swap the right-hand side holds the old descriptor and closes it when it is
    // destroyed.
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership, so a caller can close by hand and see the result without a second close in
  // the destructor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Must be called directly after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The folder holding the note, opened component by component beneath the knowledge folder,
// and the note's own name. `make` creates missing folders on the way.
std::error_code open_note_folder(const fs::path& knowledge_dir, std::string_view relative, bool make,
                                 Descriptor& folder, std::string& name) {
  if (relative.find('\0') != std::string_view::npos) return std::make_error_code(std::errc::invalid_argument);
  std::vector<std::string> parts;
  for (std::string_view part : split(relative, '/')) {
    // Empty parts are skipped, so "/a//b.md" means "a/b.md" below the knowledge folder, whereas
    // safe_resolve refuses an absolute path.
    if (part.empty() || part == ".") continue;
    // Refused even where it would stay inside, as in "a/../b.md", because each step may only go
    // down.
    if (part == "..") return std::make_error_code(std::errc::permission_denied);
    parts.emplace_back(part);
  }
  if (parts.empty()) return std::make_error_code(std::errc::is_a_directory);
  Descriptor at(::open(knowledge_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return last_error();
  // Stops before the last part, which is the note's own name and is left to the caller to open.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    int next = ::openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST means someone else made it first, which is just as good. The second openat still
      // refuses a link put in that place.
      if (::mkdirat(at.get(), part, 0777) != 0 && errno != EEXIST) return last_error();
      next = ::openat(at.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // A link where a folder should be reports ELOOP or ENOTDIR: either way, not followed.
    if (next < 0) return last_error();
    // Closes the parent folder at the end of this statement, so only one level stays open from
    // step to step.
    at = Descriptor(next);
  }
  folder = std::move(at);
  name = parts.back();
  return {};
}

}  // namespace

std::optional<std::string> read_note_beneath(const fs::path& knowledge_dir, std::string_view relative,
                                             std::error_code& ec) {
  Descriptor folder;
  std::string name;
  if ((ec = open_note_folder(knowledge_dir, relative, false, folder, name))) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a pipe; the check
  // below then rejects it.
  Descriptor file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    ec = last_error();
    return std::nullopt;
  }
  struct stat st {};
  // Asking the open descriptor rather than the path ensures that the file checked is the file
  // read. Folders and devices end here as invalid_argument.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Like write_note, but missing folders are created on the way and a link anywhere in the relative
// path is refused. Only regular files are written.
std::error_code write_note_beneath(const fs::path& knowledge_dir, std::string_view relative, std::string_view bytes) {
  Descriptor folder;
  std::string name;
  if (auto ec = open_note_folder(knowledge_dir, relative, true, folder, name)) return ec;
  Descriptor file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (file.get() < 0) return last_error();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because the destructor would discard the error.
  if (::close(file.release()) != 0 && !ec) ec = last_error();
  return ec;
}

// Drops the reason for a failure: a missing note, a refused link and invalid UTF-8 all give no
// value.
std::optional<std::string> read_utf8_note(const fs::path& knowledge_dir, std::string_view relative) {
  std::error_code ec;
  auto bytes = read_note_beneath(knowledge_dir, relative, ec);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

// Collects the ".md" entries of the folder and of its direct subfolders, paired with the name to
// show. With the prefix "p", the file b.md in subfolder a is shown as "p/a/b.md"; with an empty
// prefix, as "a/b.md". The real path is kept beside it because the shown name is decoded and may
// differ from the bytes on disk.
std::vector<std::pair<std::string, fs::path>> collect_files_under(const fs::path& folder,
                                                                  std::string_view prefix) {
  std::vector<std::pair<std::string, fs::path>> out;
  auto join = [](std::string_view a, const std::string& b) {
    return a.empty() ? b : std::string(a) + "/" + b;
  };
  for (const auto& entry : sorted_entries(folder)) {
    std::string name = file_name_text(entry.path());
    if (is_folder_nofollow(entry)) {
      std::string sub_prefix = join(prefix, name);
      bool readable = false;
      auto inner = sorted_entries(entry.path(), &readable);
      for (const auto& f : inner) {
        std::string inner_name = file_name_text(f.path());
        if (ends_with_md(inner_name)) out.emplace_back(sub_prefix + "/" + inner_name, f.path());
      }
    } else if (ends_with_md(name)) {
      out.emplace_back(join(prefix, name), entry.path());
    }
  }
  return out;
}

std::vector<KnowledgeEntry> list_knowledge_tree(const fs::path& knowledge_dir,
                                                const std::optional<std::string>& category) {
  std::vector<fs::path> folders;
  if (category) {
    // A category must be a single folder name. A bad one gives an empty list, just like a missing
    // one, not an error.
    if (category->find('/') != std::string::npos || *category == "..") return {};
    fs::path p = knowledge_dir / *category;
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return {};
    folders.push_back(p);
  } else {
    // Files lying directly in the knowledge folder belong to no category and are not listed.
    for (const auto& e : sorted_entries(knowledge_dir))
      if (is_folder_nofollow(e)) folders.push_back(e.path());
  }

  std::vector<KnowledgeEntry> out;
  for (const fs::path& folder : folders) {
    std::string cat = file_name_text(folder);
    bool readable = false;
    auto entries = sorted_entries(folder, &readable);
    // An unreadable category is left out without spoiling the others.
    if (!readable) continue;
    for (const auto& entry : entries) {
      std::error_code ec;
      auto type = entry.symlink_status(ec).type();
      if (ec) continue;
      std::string name = file_name_text(entry.path());
      // Goes one level down and no further, so the longest listed path has the form
      // "category/folder/note.md".
      if (type == fs::file_type::directory) {
        bool sub_readable = false;
        auto inner = sorted_entries(entry.path(), &sub_readable);
        for (const auto& f : inner) {
          std::string inner_name = file_name_text(f.path());
          if (ends_with_md(inner_name))
            out.push_back(make_entry(knowledge_dir, cat, cat + "/" + name + "/" + inner_name, f.path()));
        }
      } else if (ends_with_md(name)) {
        out.push_back(make_entry(knowledge_dir, cat, cat + "/" + name, entry.path()));
      }
    }
  }
  return out;
}

// Removes the suffix repeatedly: "a.md.md" becomes "a", and ".md" becomes empty, which
// extract_title answers with "Untitled".
std::string_view strip_md(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  return name;
}

// Takes the first "# " heading that has text; "## " does not match. Without one, the file name
// serves: "fix-wifi.md" becomes "Fix wifi".
std::string extract_title(std::string_view content, std::string_view filename) {
  for (std::string_view line : lines(content)) {
    line = trim(line);
    if (line.size() >= 2 && line.starts_with("# ")) {
      std::string_view rest = trim(line.substr(2));
      if (!rest.empty()) return std::string(rest);
    }
  }
  std::string_view stem = strip_md(filename);
  if (stem.empty()) return "Untitled";
  std::string spaced(stem);
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  // Working on code points keeps a first letter of several bytes whole while it is upper-cased.
  std::u32string cps = to_code_points(spaced);
  std::string first = to_upper(from_code_points(cps.substr(0, 1)));
  return first + from_code_points(cps.substr(1));
}

NoteOrigin extract_frontmatter(std::string_view content) {
  FrontmatterFields f = parse_fields(content);
  // The moved fields are not among those resolve_source reads, so taking them is harmless.
  return NoteOrigin{resolve_source(f), std::move(f.description), std::move(f.emoji)};
}

// Deletes one note, and with a "playbook.md" its entire folder. For "playbooks/wifi/playbook.md"
// everything in "playbooks/wifi" goes, while "playbooks/wifi/notes.md" removes that note alone.
void delete_knowledge_file(const fs::path& knowledge_dir, std::string_view relative) {
  fs::path path = safe_resolve(knowledge_dir, relative, false);
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  // The status is that of the name itself, so a link with a missing target still counts as found,
  // and it is the link that gets removed.
  if (ec) throw Error("File not found: " + std::string(relative));
  // `remove` would also take an empty folder; a note is never a folder.
  if (::unlink(path.c_str()) != 0)
    throw fs_error({errno, std::generic_category()}, "Failed to delete: " + std::string(relative));
  // `safe_resolve` answers the canonical folder, so a linked folder was already refused and
  // `remove_all` below never follows a link out of the playbook folder.
  const fs::path folder = path.parent_path();
  // The folder from safe_resolve is canonical, so the one it is compared with must be canonical
  // too.
  const fs::path playbooks = fs::canonical(knowledge_dir, ec) / "playbooks";
  if (ec || path.filename() != "playbook.md" || folder.parent_path() != playbooks) return;
  (void)fs::remove_all(folder, ec);
  if (ec) throw fs_error(ec, "Failed to delete: " + std::string(relative));
}

// Lower-cases the text and joins its runs of letters and digits with single dashes: " Fix: Wi-Fi!"
// becomes "fix-wi-fi". Letters outside ASCII are kept if is_alphanumeric accepts them.
std::string slugify(std::string_view text) {
  std::string out;
  bool pending_dash = false;
  for (char32_t cp : to_code_points(to_lower(text))) {
    if (is_alphanumeric(cp)) {
      // A dash is written only once another letter or digit follows and something stands before
      // it, so none appears at either end or twice in a row.
      if (pending_dash && !out.empty()) out.push_back('-');
      pending_dash = false;
      append_utf8(out, cp);
    } else {
      pending_dash = true;
    }
  }
  return out.empty() ? "untitled" : out;
}

}  // namespace tolk::knowledge
