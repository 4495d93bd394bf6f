#include "platform/macos/read_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "tolk-tools/key_content.hpp"
#include "tolk-tools/privacy_locations.hpp"
#include "tolk-tools/protected_gate.hpp"
#include "tolk-tools/sensitive_paths.hpp"

namespace fs = std::filesystem;

namespace tolk::platform::macos {

namespace {

constexpr std::array<std::string_view, 5> kRefusedPrefixes = {
    "/System/", "/usr/sbin/", "/usr/libexec/", "/private/var/db/", "/private/var/root/",
};

// "/etc" is a link into "/private" on macOS, so its files are accepted under both names.
constexpr std::array<std::string_view, 12> kAcceptedPrefixes = {
    "/Users/",         "/tmp/",        "/var/log/", "/Library/Logs/",    "/Library/Preferences/", "/etc/",
    "/private/etc/",   "/usr/local/",  "/opt/",     "/Applications/",    "/private/var/log/",     "/private/tmp/",
};

// What each protected location of the safety gates holds, by the gate's tag.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kProtectedWhat = {{
    {"keychain", "the user's Keychain"},
    {"tcc", "the privacy & security (TCC) database"},
    {"ssh", "the user's SSH keys"},
    {"gnupg", "the user's GPG keys"},
    {"aws", "the user's cloud credentials"},
    {"kube", "the user's cloud credentials"},
}};

bool has_prefix(std::string_view path, std::string_view prefix) { return path.starts_with(prefix); }

// A path lies in the folder (given without a trailing "/") or is the folder.
bool inside_folder(std::string_view path, std::string_view folder) {
  if (folder.empty() || folder == "/") return false;
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The home folder under its own name and under the name its links resolve to.
std::array<std::string, 2> home_forms(std::string_view home) {
  std::string plain = strip_trailing_slashes(std::string(home));
  std::string real = plain;
  if (!plain.empty()) {
    std::error_code ec;
    fs::path canon = fs::canonical(fs::path(plain), ec);
    if (!ec) real = decode_lossy(canon.string());
  }
  return {plain, real};
}

// What the protected location holds, or none. Checked under both forms of the home folder.
std::optional<std::string> protected_location(std::string_view path, const std::array<std::string, 2>& homes) {
  for (const std::string& home : homes) {
    if (auto tag = tools::safety::protected_location_tag(path, home)) {
      for (const auto& [t, what] : kProtectedWhat)
        if (t == *tag) return std::string(what);
      return std::string("a protected security resource");
    }
    // The one list of credential files the shell's reads are judged by too.
    if (auto what = tools::safety::credential_place(path, home)) return what;
    if (const tools::tcc::TccLocation* row = tools::tcc::classify_path(path, home)) {
      if (row->label == "Mail") return std::string("the user's mail");
      if (row->label == "Messages") return std::string("the user's messages");
    }
  }
  return std::nullopt;
}

// The scope rules on a path as checked (resolved): refused and accepted places, the protected
// locations of the safety gates.
void judge_resolved(ReadScopeDecision& d, std::string_view home) {
  const std::string_view r = d.resolved;
  if (r.size() < 5) return;
  for (std::string_view refused : kRefusedPrefixes)
    if (has_prefix(r, refused)) return;
  const auto homes = home_forms(home);
  if (auto what = protected_location(r, homes)) {
    d.scope = ReadScope::Protected;
    d.protected_what = std::move(*what);
    return;
  }
  bool accepted = false;
  for (std::string_view prefix : kAcceptedPrefixes) accepted = accepted || has_prefix(r, prefix);
  for (const std::string& h : homes) accepted = accepted || (inside_folder(r, h) && r != h);
  if (accepted) d.scope = ReadScope::Allowed;
}

// What the path is private as by its spelling (and where the spelling leads), before anything is
// opened; "~" expanded only here, so "~/x" is still refused as outside the scope below.
bool protected_as_written(ReadScopeDecision& d, std::string_view path, std::string_view home,
                          const tools::safety::PrivateKnown& known) {
  if (path.empty()) return false;
  auto what = tools::safety::private_for_reading(path, home, known);
  if (!what) return false;
  d.resolved = path.front() == '~' ? decode_lossy(path) : resolve_read_path(path);
  d.scope = ReadScope::Protected;
  d.protected_what = std::move(*what);
  return true;
}

// The same identity: the path names the very file that is open.
bool names_open_file(const std::string& path, const struct stat& open) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == open.st_dev && st.st_ino == open.st_ino;
}

}  // namespace

std::string resolve_read_path(std::string_view path) {
  // "//tmp/x" is "/tmp/x": a doubled slash names no other place.
  std::string single;
  for (char c : path)
    if (c != '/' || single.empty() || single.back() != '/') single += c;
  const fs::path given{single};
  std::error_code ec;
  fs::path canon = fs::canonical(given, ec);
  if (!ec) return decode_lossy(canon.string());
  // Unresolvable (most often missing): still judged without its "." and ".." parts, so
  // "/Users/../System/x" is not taken for a path under "/Users/".
  ec.clear();
  const fs::path absolute = given.is_absolute() ? given : fs::absolute(given, ec);
  if (ec) return decode_lossy(path);
  return decode_lossy(absolute.lexically_normal().string());
}

ReadScopeDecision check_read_scope(std::string_view path, std::string_view home,
                                   const tools::safety::PrivateKnown& known) {
  ReadScopeDecision d;
  // What is private is refused however it is spelt, "~" included, before any scope rule.
  if (protected_as_written(d, path, home, known)) return d;
  // Otherwise a "~" is not expanded: such a path names a folder called "~" and is refused.
  if (path.empty() || path.front() == '~') {
    d.resolved = decode_lossy(path);
    return d;
  }
  d.resolved = resolve_read_path(path);
  judge_resolved(d, home);
  return d;
}

OpenedForReading::OpenedForReading(OpenedForReading&& other) noexcept
    : decision(std::move(other.decision)),
      fd(std::exchange(other.fd, -1)),
      st(other.st),
      error(other.error),
      not_regular(std::move(other.not_regular)) {}

OpenedForReading::~OpenedForReading() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> private_open_file(int fd, const struct stat& st, const std::string& real_path,
                                             std::string_view home, const tools::safety::PrivateKnown& known,
                                             const PrivateIdentities* identities) {
  if (auto what = tools::safety::private_for_reading(real_path, home, known)) return what;
  if (identities) {
    if (auto what = identities->of_file(st, real_path)) return what;
  }
  if (tools::safety::open_file_holds_private_key(fd)) return std::string("a private key");
  return std::nullopt;
}

OpenedForReading open_for_reading(std::string_view path, std::string_view home,
                                  const tools::safety::PrivateKnown& known, const PrivateIdentities* identities) {
  OpenedForReading out;
  ReadScopeDecision& d = out.decision;
  if (protected_as_written(d, path, home, known)) return out;
  if (path.empty() || path.front() == '~') {
    d.resolved = decode_lossy(path);
    return out;
  }
  // Not opened (missing, a folder, no regular file): judged by where the path leads, as text.
  auto unopened = [&] {
    d.resolved = resolve_read_path(path);
    judge_resolved(d, home);
  };
  const std::string given(path);
  // Looked at before it is opened: opening a device or a FIFO can block or have effects.
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) {
    out.error = errno;
    unopened();
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = EISDIR;
    unopened();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.not_regular = file_kind_text(st.st_mode);
    unopened();
    return out;
  }
  const int fd = ::open(given.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    unopened();
    return out;
  }
  // Looked at again: the name may have been given to something else in between.
  if (::fstat(fd, &st) != 0) {
    out.error = errno;
    ::close(fd);
    unopened();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) {
      out.error = EISDIR;
    } else {
      out.not_regular = file_kind_text(st.st_mode);
    }
    unopened();
    return out;
  }
  out.fd = fd;
  out.st = st;
  // Judged where the open file really is. Where the system cannot say, the path resolved as
  // text stands only when it names this very file.
  std::optional<std::string> real = open_file_path(fd);
  if (!real) {
    std::string resolved = resolve_read_path(path);
    if (names_open_file(resolved, st)) real = std::move(resolved);
  }
  if (!real) {
    d.resolved = resolve_read_path(path);
    ::close(std::exchange(out.fd, -1));
    return out;
  }
  d.resolved = decode_lossy(*real);
  judge_resolved(d, home);
  if (d.scope != ReadScope::OutsideScope) {
    if (auto what = private_open_file(out.fd, st, *real, home, known, identities)) {
      d.scope = ReadScope::Protected;
      d.protected_what = std::move(*what);
    }
  }
  if (!d.allowed()) ::close(std::exchange(out.fd, -1));
  return out;
}

std::string outside_scope_text(std::string_view input_path) {
  std::string text = "Access denied: '";
  text += input_path;
  text += "' is outside the allowed scope. Allowed locations include ~/*, /var/log/*, /etc/*, /tmp/*, /Applications/*.";
  return text;
}

std::string protected_location_text(std::string_view input_path, std::string_view what) {
  std::string text = "Access denied: '";
  text += input_path;
  text += "' is in a protected location (";
  text += what;
  text += "). Tolk does not read these files. Tell the user it is private and was not read; do not try to reach it another way.";
  return text;
}

std::string not_regular_file_text(std::string_view input_path, std::string_view kind) {
  std::string text = "Refused: '";
  text += input_path;
  text += "' is ";
  text += kind;
  text += ", not a regular file, so it was not read (reading it could wait for ever or never end). Only regular files can be read.";
  return text;
}

std::string_view file_kind_text(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

BoundedRead read_regular_file(const std::string& path, std::size_t max_bytes) {
  BoundedRead out;
  auto fail = [&](int err) {
    out.status = FileReadStatus::Failed;
    out.error = std::strerror(err);
    return out;
  };
  // Judged before opening: opening a device or a FIFO can itself block or have effects.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    out.status = FileReadStatus::NotRegular;
    out.error = file_kind_text(st.st_mode);
    return out;
  }
  // Opened without waiting and without following a link, then judged again: the path may
  // have been swapped for something else in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    out.status = FileReadStatus::NotRegular;
    out.error = file_kind_text(st.st_mode);
    return out;
  }
  return read_open_file(fd, st, max_bytes);
}

BoundedRead read_open_file(int fd, const struct stat& st, std::size_t max_bytes) {
  BoundedRead out;
  auto fail = [&](int err) {
    out.status = FileReadStatus::Failed;
    out.error = std::strerror(err);
    out.bytes.clear();
    return out;
  };
  out.file_size = static_cast<std::uint64_t>(st.st_size);
  out.bytes.resize(max_bytes);
  std::size_t got = 0;
  while (got < max_bytes) {
    const ssize_t n = ::pread(fd, out.bytes.data() + got, max_bytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  if (got == max_bytes) {
    char probe;
    ssize_t n;
    while ((n = ::pread(fd, &probe, 1, static_cast<off_t>(got))) < 0 && errno == EINTR) {
    }
    out.truncated = n > 0;
  }
  // A file that grew or shrank while it was read: the size reported is at least what was read.
  if (out.file_size < got) out.file_size = got;
  out.status = FileReadStatus::Ok;
  return out;
}

bool trim_to_valid_utf8_head(std::string& bytes) {
  // The last character's lead byte sits within the last four bytes.
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    std::size_t need = 1;
    if ((c & 0xE0) == 0xC0) need = 2;
    else if ((c & 0xF0) == 0xE0) need = 3;
    else if ((c & 0xF8) == 0xF0) need = 4;
    if (need > back) bytes.erase(n - back);
    break;
  }
  return is_valid_utf8(bytes);
}

}  // namespace tolk::platform::macos
