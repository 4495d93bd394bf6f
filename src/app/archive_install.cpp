#include "app/archive_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "core/error.hpp"
#include "core/ids.hpp"

namespace fs = std::filesystem;

namespace tolk::app::archive_install {

namespace {

constexpr std::size_t kBlock = 512;

[[noreturn]] void reject(const std::string& why) { throw Error("update archive rejected: " + why); }
[[noreturn]] void fail(const std::string& why) { throw Error("update install failed: " + why); }

std::string os_error(int err) { return std::strerror(err); }

// A NUL-terminated field of the header.
std::string field(std::string_view block, std::size_t at, std::size_t len) {
  std::string_view f = block.substr(at, len);
  auto nul = f.find('\0');
  return std::string(f.substr(0, nul));
}

// Octal digits (spaces and NULs around them), or base-256 when the high bit of the first
// byte is set.
std::uint64_t number(std::string_view block, std::size_t at, std::size_t len, const char* what) {
  std::string_view f = block.substr(at, len);
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    if (static_cast<unsigned char>(f[0]) & 0x40) reject(std::string("negative ") + what);
    std::uint64_t v = static_cast<unsigned char>(f[0]) & 0x3F;
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (v >> 56) reject(std::string(what) + " too large");
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 60) reject(std::string(what) + " too large");
    v = v * 8 + static_cast<unsigned>(f[i] - '0');
    any = true;
  }
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') reject(std::string("malformed ") + what);
  if (!any && what != std::string_view("checksum")) return 0;
  if (!any) reject("malformed checksum");
  return v;
}

bool checksum_ok(std::string_view block) {
  std::uint64_t stored = number(block, 148, 8, "checksum");
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || static_cast<std::int64_t>(stored) == signed_sum;
}

bool all_zero(std::string_view block) {
  for (char c : block)
    if (c != '\0') return false;
  return true;
}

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

// Pax records "<len> <key>=<value>\n"; only the keys that change how entries read.
// No size record: the header's own size holds.
constexpr std::uint64_t kNoPaxSize = UINT64_MAX;

void read_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link,
              std::uint64_t& size) {
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) reject("malformed pax header");
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9' || len > data.size()) reject("malformed pax header");
      len = len * 10 + static_cast<unsigned>(data[i] - '0');
    }
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') reject("malformed pax header");
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    auto eq = rec.find('=');
    if (eq == std::string_view::npos) reject("malformed pax header");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = std::string(value);
    else if (key == "linkpath") link = std::string(value);
    else if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty()) reject("malformed pax size");
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 10) / 10) reject("malformed pax size");
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      size = v;
    }
    data.remove_prefix(len);
  }
}

std::string without_trailing_nuls(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s);
}

void write_file(const fs::path& p, std::string_view data, unsigned mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create " + p.string() + ": " + os_error(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail("cannot write " + p.string() + ": " + os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask must not take bits the archive gives (an executable stays executable).
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) fail("cannot finish " + p.string() + ": " + os_error(errno));
}

}  // namespace

std::vector<TarEntry> read_tar(std::string_view archive) {
  std::vector<TarEntry> entries;
  std::optional<std::string> long_name, long_link, pax_path, pax_link;
  std::uint64_t pax_size = kNoPaxSize;
  std::size_t at = 0;
  bool ended = false;
  while (at + kBlock <= archive.size()) {
    std::string_view block = archive.substr(at, kBlock);
    if (all_zero(block)) {
      ended = true;
      break;
    }
    if (!checksum_ok(block)) reject("bad header checksum");
    char type = block[156];
    std::uint64_t size = number(block, 124, 12, "size");
    if (pax_size != kNoPaxSize && type != 'x' && type != 'g') size = pax_size;
    at += kBlock;
    if (size > archive.size() - at) reject("archive is truncated");
    std::string_view data = archive.substr(at, size);
    at += (size + kBlock - 1) / kBlock * kBlock;

    switch (type) {
      case 'L': long_name = without_trailing_nuls(data); continue;
      case 'K': long_link = without_trailing_nuls(data); continue;
      case 'x': read_pax(data, pax_path, pax_link, pax_size); continue;
      case 'g': continue;  // global records carry nothing this reader uses
      default: break;
    }

    std::string name = field(block, 0, 100);
    std::string magic = field(block, 257, 6);
    if (magic == "ustar") {  // POSIX ustar: the prefix field holds the leading folders
      std::string prefix = field(block, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (long_name) name = *long_name;
    if (pax_path) name = *pax_path;
    std::string link = field(block, 157, 100);
    if (long_link) link = *long_link;
    if (pax_link) link = *pax_link;
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();
    pax_size = kNoPaxSize;

    TarEntry e;
    e.path = normalise(name);
    e.mode = static_cast<unsigned>(number(block, 100, 8, "mode") & 0777);
    switch (type) {
      case '0':
      case '\0':
      case '7': e.kind = EntryKind::File; e.data = data; break;
      case '5': e.kind = EntryKind::Directory; break;
      case '2': e.kind = EntryKind::Symlink; e.link_target = link; break;
      case '1': reject("hard link " + name + " is not supported");
      default: reject(std::string("entry ") + name + " has an unsupported type '" + type + "'");
    }
    if (e.path.empty()) {
      if (e.kind == EntryKind::Directory) continue;  // "./": the folder being unpacked into
      reject("entry without a name");
    }
    if (e.kind == EntryKind::Symlink) check_link(e.path, e.link_target);
    entries.push_back(std::move(e));
  }
  if (!ended && at != archive.size()) reject("archive is truncated");
  if (long_name || long_link || pax_path || pax_link) reject("archive ends inside an entry");

  std::set<std::string> names, links;
  for (const auto& e : entries) {
    if (!names.insert(e.path).second) reject("duplicate entry " + e.path);
    if (e.kind == EntryKind::Symlink) links.insert(e.path);
  }
  for (const auto& e : entries) {
    for (auto slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
      if (links.count(e.path.substr(0, slash))) reject("entry " + e.path + " lies below a link");
    }
  }
  if (entries.empty()) reject("archive is empty");
  return entries;
}

void unpack(const std::vector<TarEntry>& entries, const fs::path& into) {
  std::vector<std::pair<fs::path, unsigned>> folders;
  auto make_parents = [&](const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) fail("cannot create " + p.parent_path().string() + ": " + ec.message());
  };
  for (const auto& e : entries) {
    fs::path p = into / e.path;
    switch (e.kind) {
      case EntryKind::Directory: {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec) fail("cannot create " + p.string() + ": " + ec.message());
        folders.emplace_back(p, e.mode | 0700);  // we must be able to replace it later
        break;
      }
      case EntryKind::File:
        make_parents(p);
        write_file(p, e.data, e.mode);
        break;
      case EntryKind::Symlink:
        make_parents(p);
        if (::symlink(e.link_target.c_str(), p.c_str()) != 0)
          fail("cannot create link " + p.string() + ": " + os_error(errno));
        break;
    }
  }
  // Folder modes last, so a read-only folder does not stop its own contents.
  for (const auto& [p, mode] : folders) {
    if (::chmod(p.c_str(), mode) != 0) fail("cannot set the mode of " + p.string() + ": " + os_error(errno));
  }
}

void replace_directory(std::string_view archive, const fs::path& target) {
  auto entries = read_tar(archive);
  fs::path parent = target.parent_path();
  std::string base = target.filename().string();
  if (base.empty()) fail("no installation folder given");
  fs::path incoming = parent / ("." + base + ".incoming-" + hex_encode(random_bytes(6)));
  if (::mkdir(incoming.c_str(), 0755) != 0) fail("cannot create " + incoming.string() + ": " + os_error(errno));
  try {
    unpack(entries, incoming);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(incoming, ec);
    throw;
  }

  std::error_code ec;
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
