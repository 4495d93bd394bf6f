#include "app/archive_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/ids.hpp"

namespace fs = std::filesystem;

namespace tolk::app::archive_install {

namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

[[noreturn]] void reject(const std::string& why) { throw Error("update archive rejected: " + why); }
[[noreturn]] void fail(const std::string& why) { throw Error("update install failed: " + why); }

std::string os_error(int err) { return std::strerror(err); }

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The entry's name in its checked form; empty for the archive's root ("./").
std::string normalise(const std::string& raw) {
  if (raw.empty()) reject("an entry has no name");
  if (raw.front() == '/') reject("absolute path " + raw);
  std::string out;
  for (const auto& c : components(raw)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") reject("path with \"..\": " + raw);
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// A link may climb with leading ".." components as far as its own folder's depth, and
// then only descend; resolved from inside the archive it can therefore never leave it.
void check_link(const std::string& path, const std::string& target) {
  if (target.empty()) reject("link without a target: " + path);
  if (target.front() == '/') reject("link " + path + " points to an absolute path");
  std::size_t depth = components(path).size() - 1;  // folders above the link
  bool descending = false;
  for (const auto& c : components(target)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (descending || depth == 0) reject("link " + path + " points outside the archive");
      --depth;
    } else {
      descending = true;
    }
  }
}

// The names seen so far, checked as each entry comes: no name twice, nothing below a link
// (whichever of the two comes first).
class NameChecks {
 public:
  void add(const std::string& path, bool is_link) {
    if (names_.count(path)) reject("duplicate entry " + path);
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      if (links_.count(path.substr(0, slash))) reject("entry " + path + " lies below a link");
    }
    if (is_link) {
      const std::string below = path + "/";
      auto it = names_.lower_bound(below);
      if (it != names_.end() && it->compare(0, below.size(), below) == 0)
        reject("entry " + *it + " lies below a link");
      links_.insert(path);
    }
    names_.insert(path);
  }
  bool empty() const { return names_.empty(); }

 private:
  std::set<std::string> names_, links_;
};

// The file as libarchive pulls it, every piece shown to the witness on the way.
struct Source {
  const ArchiveFile* file = nullptr;
  ReadWitness* witness = nullptr;
  std::uint64_t offset = 0;
  std::vector<char> buffer = std::vector<char>(kReadPiece);

  std::size_t next() {
    std::size_t n = file->read_at(offset, buffer.data(), buffer.size());
    offset += n;
    if (witness && n > 0) witness->update(std::string_view(buffer.data(), n));
    return n;
  }
};

la_ssize_t read_piece(struct archive* a, void* data, const void** out) {
  auto* source = static_cast<Source*>(data);
  try {
    std::size_t n = source->next();
    *out = source->buffer.data();
    return static_cast<la_ssize_t>(n);
  } catch (const std::exception& e) {  // nothing may cross the library's C frames
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

std::string library_error(struct archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? text : "unreadable archive";
}

void make_parents(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) fail("cannot create " + p.parent_path().string() + ": " + ec.message());
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& p) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("cannot write " + p.string() + ": " + os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
}

// The current entry's content, streamed to a new file at `p`.
void write_file(struct archive* a, const fs::path& p, unsigned mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create " + p.string() + ": " + os_error(errno));
  std::vector<char> buffer(kReadPiece);
  while (true) {
    la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      reject(library_error(a));
    }
    write_all(fd, buffer.data(), static_cast<std::size_t>(n), p);
  }
  // The umask must not take bits the archive gives (an executable stays executable).
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) fail("cannot finish " + p.string() + ": " + os_error(errno));
}

}  // namespace

// --- The file. ---

std::shared_ptr<ArchiveFile> ArchiveFile::create(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A filesystem without unnamed files: a named one, unlinked at once.
    std::string name = (dir / ".tolk-download-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw Error("cannot create a temporary file in " + dir.string() + ": " + os_error(errno));
  return std::shared_ptr<ArchiveFile>(new ArchiveFile(fd));
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ArchiveFile::append(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot write the temporary archive file: " + os_error(errno));
    done += static_cast<std::size_t>(n);
  }
  size_ += bytes.size();
}

std::size_t ArchiveFile::read_at(std::uint64_t offset, char* out, std::size_t n) const {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error("cannot read the temporary archive file: " + os_error(errno));
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// --- Reading and writing. ---

void unpack(const ArchiveFile& archive, const fs::path& into, ReadWitness* witness) {
  if (archive.size() == 0) reject("archive is empty");
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  if (!a) fail("out of memory");
  archive_read_support_format_tar(a.get());  // ustar, GNU and pax; nothing else, no compression
  Source source{&archive, witness};
  if (archive_read_open(a.get(), &source, nullptr, read_piece, nullptr) != ARCHIVE_OK) reject(library_error(a.get()));

  NameChecks names;
  std::vector<std::pair<fs::path, unsigned>> folders;
  while (true) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) reject(library_error(a.get()));  // a warning too: nothing half-understood

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    const std::string path = normalise(name);
    if (archive_entry_hardlink(entry)) reject("hard link " + name + " is not supported");
    if (archive_entry_sparse_count(entry) > 0) reject("sparse file " + name + " is not supported");
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      reject("entry " + name + " is not a file, folder or link");
    if (path.empty()) {
      if (type == AE_IFDIR) continue;  // "./": the folder being unpacked into
      reject("entry without a name");
    }
    const char* link_target = archive_entry_symlink(entry);
    if (type == AE_IFLNK) check_link(path, link_target ? link_target : "");
    names.add(path, type == AE_IFLNK);

    const unsigned mode = static_cast<unsigned>(archive_entry_perm(entry)) & 0777;  // never set-id bits
    const fs::path p = into / path;
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(p, ec);
      if (ec) fail("cannot create " + p.string() + ": " + ec.message());
      folders.emplace_back(p, mode | 0700);  // we must be able to replace it later
    } else if (type == AE_IFREG) {
      make_parents(p);
      write_file(a.get(), p, mode);
    } else {
      make_parents(p);
      if (::symlink(link_target, p.c_str()) != 0) fail("cannot create link " + p.string() + ": " + os_error(errno));
    }
  }
  if (names.empty()) reject("archive is empty");
  // What the reader did not need (the end blocks and anything after them) is signed too.
  while (source.next() > 0) {
  }
  // Folder modes last, so a read-only folder does not stop its own contents.
  for (const auto& [p, mode] : folders) {
    if (::chmod(p.c_str(), mode) != 0) fail("cannot set the mode of " + p.string() + ": " + os_error(errno));
  }
  if (witness) witness->finish();
}

void replace_directory(const ArchiveFile& archive, const fs::path& target, ReadWitness* witness) {
  fs::path parent = target.parent_path();
  std::string base = target.filename().string();
  if (base.empty()) fail("no installation folder given");
  fs::path incoming = parent / ("." + base + ".incoming-" + hex_encode(random_bytes(6)));
  if (::mkdir(incoming.c_str(), 0755) != 0) fail("cannot create " + incoming.string() + ": " + os_error(errno));
  std::error_code ec;
  try {
    unpack(archive, incoming, witness);
    if (!fs::is_regular_file(fs::symlink_status(incoming / std::string(kInstallMarker), ec)))
      reject("it holds no " + std::string(kInstallMarker) + ", so it is not an installation of the application");
  } catch (...) {
    fs::remove_all(incoming, ec);
    throw;
  }

  bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target) {
    // One rename exchanges the two trees; afterwards `incoming` holds the old one.
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
      int err = errno;
      fs::remove_all(incoming, ec);
      fail("cannot swap in the new version at " + target.string() + ": " + os_error(err));
    }
  } else if (::rename(incoming.c_str(), target.c_str()) != 0) {
    int err = errno;
    fs::remove_all(incoming, ec);
    fail("cannot move the new version to " + target.string() + ": " + os_error(err));
  }
  if (had_target) fs::remove_all(incoming, ec);  // the old version; what stays is harmless
}

}  // namespace tolk::app::archive_install
