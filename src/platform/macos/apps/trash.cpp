/*
 * Moves items into a Trash laid out the freedesktop way, with the item under "files" and a note of
 * its old place under "info", and reads such notes back. A move first picks the Trash folder by
 * volume, then claims a name by creating the note, and renames the item last, so an item this code
 * has moved has its note from the start. When the rename fails, the note is taken away again.
 * Callers reach the Trash in use through one process-wide pointer, which a scoped object can
 * replace for a while.
 */
#include "platform/macos/apps/trash.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/env.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/macos/apps/move_engine.hpp"

namespace tolk::platform::macos::apps {

namespace {

FreedesktopTrash& default_trash() {
  static FreedesktopTrash t;
  return t;
}
// Null means that the default Trash is in use.
std::atomic<Trash*> g_trash{nullptr};

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Climbing with it
// therefore ends at "/" or ".", which the loops below rely on.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Matches whole path components, so "/mnt/usb" holds "/mnt/usb/a" but not "/mnt/usb2". The root
// needs its own case because its slash is already the last character of the folder.
bool begins_with_folder(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

// The device of the item, or of its nearest existing folder when it does not exist; with the
// folder whose device that is.
std::optional<std::pair<dev_t, std::string>> device_of(std::string path) {
  // Climbs one folder at a time until something can be read. A link counts with its own device,
  // not that of its target.
  for (;;) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return std::make_pair(st.st_dev, path);
    if (path == "/" || path == "." || path.empty()) return std::nullopt;
    path = parent_of(path);
  }
}

// The mount point of the volume holding `existing` (which exists, on device `dev`).
std::string volume_top(std::string existing, dev_t dev) {
  // Climbs while the parent is on the same device. With a volume mounted at "/mnt/usb", the path
  // "/mnt/usb/a/b" stops at "/mnt/usb", because "/mnt" is on another device.
  while (existing != "/" && existing != ".") {
    const std::string up = parent_of(existing);
    struct stat st {};
    if (::lstat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    existing = up;
  }
  return existing;
}

// A link to a folder does not count, and `out` is filled only when the answer is true.
bool is_real_dir(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// The Trash in the volume's top folder, when the volume has one.
std::optional<std::string> volume_trash(const std::string& top) {
  // An empty base for the root avoids paths that begin with two slashes.
  const std::string base = top == "/" ? "" : top;
  const std::string uid = std::to_string(::getuid());
  struct stat shared {};
  // For user 501 on "/mnt/usb", the shared form is "/mnt/usb/.Trash/501". It counts only if the
  // shared folder has the sticky bit, which keeps users from removing each other's entries.
  // Otherwise "/mnt/usb/.Trash-501" is tried, which must belong to the user. Neither is created
  // here.
  if (is_real_dir(base + "/.Trash", &shared) && (shared.st_mode & S_ISVTX) && is_real_dir(base + "/.Trash/" + uid))
    return base + "/.Trash/" + uid;
  struct stat own {};
  if (is_real_dir(base + "/.Trash-" + uid, &own) && own.st_uid == ::getuid()) return base + "/.Trash-" + uid;
  return std::nullopt;
}

// Returns 0 or an error number. Folders it creates are open to the user only, while existing ones
// keep their mode. The path is taken as absolute, since each part is added after a slash.
int make_private_dirs(const std::string& path) {
  std::string partial;
  for (std::string_view part : split(path, '/')) {
    if (part.empty()) continue;
    partial += "/";
    partial += part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno;
  }
  // An existing file or link also gives EEXIST above, so the last component is checked here to be
  // a real folder.
  return is_real_dir(path) ? 0 : ENOTDIR;
}

// Encodes bytes, not characters: a space becomes "%20" and "é" in UTF-8 becomes "%C3%A9". A
// newline in a name is encoded too, so it cannot break the note's line structure. The unsigned
// type keeps both hex digits within 0 to 15.
std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since repeating it might never end.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The item or its folder carries the immutable or append-only flag.
bool is_locked(const std::string& path) {
#if defined(__linux__)
  // The folder matters as much as the item, because a rename changes the folder's entries.
  for (const std::string& p : {path, parent_of(path)}) {
    // Without the non-blocking flag, opening a pipe could wait for a writer. A link is not
    // followed; its open fails and it is skipped.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    int flags = 0;
    const bool got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (got && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) return true;
  }
#else
  (void)path;
#endif
  return false;
}

}  // namespace

Trash& trash() {
  Trash* t = g_trash.load();
  return t ? *t : default_trash();
}

// Remembers the previous pointer so that scopes can be nested, provided they end in reverse order.
// The given Trash must outlive the scope.
ScopedTrash::ScopedTrash(Trash& t) : prev_(g_trash.exchange(&t)) {}
ScopedTrash::~ScopedTrash() { g_trash.store(prev_); }

std::optional<std::string> home_trash_folder() {
  // A relative or empty value is ignored and HOME is tried next. With neither usable there is no
  // home Trash.
  auto data_home = env_get("XDG_DATA_HOME");
  if (data_home && !data_home->empty() && data_home->front() == '/') return *data_home + "/Trash";
  auto home = env_get("HOME");
  if (home && !home->empty() && home->front() == '/') return *home + "/.local/share/Trash";
  return std::nullopt;
}

std::string no_trash_text(const std::string& path) {
  return "\u201c" + name_of(path) +
         "\u201d can\u2019t be moved to the Trash because its volume has no Trash (it would be deleted "
         "immediately instead).";
}

std::string trash_failure_text(const std::string& path, int error_number) {
  const std::string name = "\u201c" + name_of(path) + "\u201d";
  switch (error_number) {
    case EPERM:
      // Linux reports EPERM for locked items as well as for missing rights, so the flags are read
      // to choose the wording.
      if (is_locked(path)) return name + " can\u2019t be moved to the Trash because it is locked.";
      return name + " can\u2019t be moved to the Trash because you don\u2019t have permission to move it.";
    case EACCES:
      return name + " can\u2019t be moved to the Trash because you don\u2019t have permission to move it.";
    case EROFS:
      return name + " can\u2019t be moved to the Trash because its volume is read-only.";
    case EBUSY:
    case ETXTBSY:
      return name + " can\u2019t be moved to the Trash because it is in use.";
    case EXDEV:
      return no_trash_text(path);
    default:
      return name + " can\u2019t be moved to the Trash: " + std::strerror(error_number) + ".";
  }
}

std::optional<std::string> FreedesktopTrash::trash_directory(const std::optional<std::string>& appropriate_for) {
  const auto home = home_trash_folder();
  if (!appropriate_for) return home;
  const std::string& path = *appropriate_for;
  if (path.empty() || path.front() != '/') return std::nullopt;
  // A declared volume top wins over the device test: the longest one that holds the path.
  std::optional<std::string> declared;
  for (const std::string& top : options_.extra_volume_tops)
    if (begins_with_folder(path, top) && (!declared || top.size() > declared->size())) declared = top;
  // A declared volume without a Trash gives none. The home Trash is not used in its place.
  if (declared) return volume_trash(*declared);

  const auto dev = device_of(path);
  if (!dev) return std::nullopt;
  if (home) {
    // The home Trash need not exist yet, as its nearest existing parent gives the device. A shared
    // device lets the item be moved by a plain rename.
    const auto home_dev = device_of(*home);
    if (home_dev && home_dev->first == dev->first) return home;
  }
  return volume_trash(volume_top(dev->second, dev->first));
}

TrashMove FreedesktopTrash::trash_item(const std::string& path) {
  TrashMove m;
  struct stat st {};
  // Looks at the item itself, so a link whose target is gone can still be moved.
  if (::lstat(path.c_str(), &st) != 0) {
    m.error = std::string("\u201c") + name_of(path) + "\u201d couldn\u2019t be moved to the Trash: " + std::strerror(errno) + ".";
    return m;
  }
  const auto dir = trash_directory(path);
  if (!dir) {
    m.error = no_trash_text(path);
    return m;
  }
  const auto home = home_trash_folder();
  const bool at_home = home && *dir == *home;
  if (at_home) {
    if (const int err = make_private_dirs(*dir + "/files"); err != 0) {
      m.error = "the Trash folder could not be created: " + std::string(std::strerror(err));
      return m;
    }
    if (const int err = make_private_dirs(*dir + "/info"); err != 0) {
      m.error = "the Trash folder could not be created: " + std::string(std::strerror(err));
      return m;
    }
  } else {
    (void)make_private_dirs(*dir + "/files");
    (void)make_private_dirs(*dir + "/info");
  }

  // Where it was, as Restore reads it: absolute in the home Trash, from the volume's top
  // folder in a volume's own Trash.
  std::string original = path;
  if (!at_home) {
    // Both "/mnt/usb/.Trash-501" and "/mnt/usb/.Trash/501" lead to "/mnt/usb", the second after
    // one more step up. An item at "/mnt/usb/docs/a" is then noted as "docs/a".
    std::string top = parent_of(*dir);
    if (name_of(top) == ".Trash") top = parent_of(top);
    if (begins_with_folder(path, top) && top != "/") original = path.substr(top.size() + 1);
    else if (top == "/") original = path.substr(1);
  }
  const std::string info_text = "[Trash Info]\nPath=" + percent_encode_path(original) +
                                "\nDeletionDate=" + format_local(clock().now(), "%Y-%m-%dT%H:%M:%S") + "\n";

  const std::string base = name_of(path);
  // The first try uses the plain name, then "a.2", "a.3" and so on up to "a.9999".
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const std::string info = *dir + "/info/" + name + ".trashinfo";
    const std::string dest = *dir + "/files/" + name;
    // Exclusive creation claims the name in one step, so two processes trashing items of the same
    // name cannot share a note.
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      m.error = trash_failure_text(path, errno);
      return m;
    }
    const bool written = write_all(fd, info_text);
    ::close(fd);
    if (!written) {
      ::unlink(info.c_str());
      m.error = "the Trash could not record where " + path + " came from";
      return m;
    }
    if (after_trash_note) after_trash_note();
    // The rename is the test of a free name: an item standing there (with or without its
    // restore entry) is never replaced, and the next name is tried instead.
    if (const std::error_code ec = safe_move::rename_no_clobber(path, dest)) {
      ::unlink(info.c_str());
      // The note for this name has already been removed, so the next try starts with nothing left
      // behind.
      if (ec.value() == EEXIST || ec.value() == ENOTEMPTY) continue;
      m.error = trash_failure_text(path, ec.value());
      return m;
    }
    m.moved = true;
    m.landed_at = dest;
    return m;
  }
  m.error = "the Trash has no free name for " + path;
  return m;
}

// `name` is the item's name under "files", without the note's suffix. Gives none when the note
// cannot be opened or lacks its header or path.
std::optional<TrashInfo> read_trash_info(const std::string& trash_dir, const std::string& name) {
  const int fd = ::open((trash_dir + "/info/" + name + ".trashinfo").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  TrashInfo info;
  bool header = false;
  for (std::string_view line : lines(text)) {
    if (line == "[Trash Info]") header = true;
    else if (line.starts_with("Path=")) info.original_path = percent_decode(line.substr(5));
    else if (line.starts_with("DeletionDate=")) info.deletion_date = std::string(line.substr(13));
  }
  if (!header || info.original_path.empty()) return std::nullopt;
  // Reverses the shortening done when the item was moved: "docs/a" in "/mnt/usb/.Trash-501"
  // becomes "/mnt/usb/docs/a".
  if (info.original_path.front() != '/') {
    std::string top = parent_of(trash_dir);
    if (name_of(top) == ".Trash") top = parent_of(top);
    info.original_path = (top == "/" ? "" : top) + "/" + info.original_path;
  }
  return info;
}

}  // namespace tolk::platform::macos::apps
