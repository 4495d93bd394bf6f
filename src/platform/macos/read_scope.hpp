#pragma once
// Where the file-reading tools may read, and how much. Every tool that shows the model the
// contents of a file named by the model follows these rules:
//
// - A reader decides on the file it opened, never on the text it was given: the path is opened
//   first (read-only, links followed, never waiting on a FIFO: what is no regular file is looked
//   at before it is opened and never read), and the open file is judged by its real path as the
//   system knows it (`open_file_path`), by its identity (device and inode) against what the
//   shell box hides (`PrivateIdentities`, shell_box.hpp) and by what it holds; then it is read
//   from that same descriptor. So no spelling, link, "..", /proc/self/root or other hard link
//   reaches a refused file ("/tmp/x" -> "/System/..." is refused, and so is
//   "/proc/self/root/../<data folder>/device_token.txt"). The path as written is judged too:
//   what its spelling makes private stays refused.
// - Refused first: the system's own folders ("/System/", "/usr/sbin/", "/usr/libexec/",
//   "/private/var/db/", "/private/var/root/").
// - Refused next, with a text of their own: the protected locations of the safety gates
//   (Keychains, the privacy database, SSH and GPG keys, cloud credentials), everything the one
//   reading of what is private calls private (`private_for_reading`, sensitive_paths.hpp:
//   credential places by path and name, private keys by content under any name, start-up
//   files and every program's history, Tolk's data folder, files a saved secret was written to
//   and the `.git` of their work tree, other accounts' homes, the system's secrets), exactly
//   what the shell box hides, and the user's mail and messages, reached by any name ("~",
//   "..", doubled slashes and links resolved).
// - Accepted: the user folders, logs, preferences, configuration, temporary files and
//   applications ("/Users/", the home folder, "/tmp/", "/var/log/", "/Library/Logs/",
//   "/Library/Preferences/", "/etc/" (also as "/private/etc/"), "/usr/local/", "/opt/",
//   "/Applications/", "/private/var/log/", "/private/tmp/"). Everything else is refused.
// - Only a regular file is read: a FIFO, a socket or a device is refused before a byte is
//   read (and without waiting on it), and at most kReadFileMaxBytes are read from a file,
//   whatever its line count.
// - Where the box's places could not be searched for the home, a file with more than one name
//   (a hard link) is refused: nothing can vouch that its other name is not private.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/macos/shell_box.hpp"
#include "tolk-tools/sensitive_paths.hpp"

namespace tolk::platform::macos {

// The most a file tool reads of one file.
inline constexpr std::size_t kReadFileMaxBytes = 256 * 1024;

enum class ReadScope : std::uint8_t { Allowed, OutsideScope, Protected };

struct [[nodiscard]] ReadScopeDecision {
  ReadScope scope = ReadScope::OutsideScope;
  // The path as checked: resolved, or (when it cannot be resolved, e.g. it does not exist)
  // made absolute with "." and ".." folded. Invalid UTF-8 is replaced.
  std::string resolved;
  // For Protected: what the location holds, e.g. "the user's SSH keys".
  std::string protected_what;

  bool allowed() const { return scope == ReadScope::Allowed; }
};

// The path as the checks see it (see ReadScopeDecision::resolved).
std::string resolve_read_path(std::string_view path);

// Judges `path` as written by the model; `home` is the user's home folder ($HOME); `known` is
// what only the application knows is private (its data folder, the files secrets went into).
ReadScopeDecision check_read_scope(std::string_view path, std::string_view home,
                                   const tools::safety::PrivateKnown& known = {});

// A file opened for a reader and judged on what was opened. Owns its descriptor.
class [[nodiscard]] OpenedForReading {
 public:
  OpenedForReading() = default;
  OpenedForReading(OpenedForReading&& other) noexcept;
  OpenedForReading& operator=(OpenedForReading&&) = delete;
  OpenedForReading(const OpenedForReading&) = delete;
  ~OpenedForReading();

  // As check_read_scope decides, but on the file opened: `resolved` is its real path.
  ReadScopeDecision decision;
  // Open (read-only) exactly when the decision allows the read and the path is a regular file.
  int fd = -1;
  struct stat st {};  // of `fd` when open
  // When allowed but not opened: the system's error number (ENOENT, EISDIR, EACCES, ...), or
  // what the path is when it is no regular file ("a FIFO"), in which case `error` is 0.
  int error = 0;
  std::string not_regular;
};

// Opens `path` as written by the model (relative to the working folder; "~" is not expanded)
// and judges it as the rules above say, with `identities` the box's private places (none: the
// lists, the real path and the content only).
OpenedForReading open_for_reading(std::string_view path, std::string_view home,
                                  const tools::safety::PrivateKnown& known, const PrivateIdentities* identities);

// What an open regular file is private as, judged by its real path (as the system knows it),
// its identity against `identities` and what it holds; none when it may be read.
std::optional<std::string> private_open_file(int fd, const struct stat& st, const std::string& real_path,
                                             std::string_view home, const tools::safety::PrivateKnown& known,
                                             const PrivateIdentities* identities);

// The refusals for the model, quoting the path as it was given.
std::string outside_scope_text(std::string_view input_path);
std::string protected_location_text(std::string_view input_path, std::string_view what);
std::string not_regular_file_text(std::string_view input_path, std::string_view kind);

enum class FileReadStatus : std::uint8_t { Ok, NotRegular, Failed };

struct [[nodiscard]] BoundedRead {
  FileReadStatus status = FileReadStatus::Failed;
  std::string bytes;            // what was read, at most the limit, raw
  std::uint64_t file_size = 0;  // as the file system reports it
  bool truncated = false;       // the file holds more than was read
  // Failed: the system's error text. NotRegular: what the path is ("a FIFO", "a socket",
  // "a character device", "a block device").
  std::string error;
};

// Reads at most `max_bytes` of the file at `path` (an already checked path). A directory is
// an ordinary failure ("Is a directory"); other non-regular files are NotRegular and are
// never opened for reading. A link in the last component is not followed.
BoundedRead read_regular_file(const std::string& path, std::size_t max_bytes = kReadFileMaxBytes);
// The same from an open regular file (its `st` from fstat), from its start.
BoundedRead read_open_file(int fd, const struct stat& st, std::size_t max_bytes = kReadFileMaxBytes);
// What a file of this mode is, when it is no regular file or folder ("a FIFO", "a socket", ...).
std::string_view file_kind_text(mode_t mode);

// For text cut at a byte limit: drops an incomplete character at the very end of `bytes`
// and answers whether what is left is valid UTF-8.
bool trim_to_valid_utf8_head(std::string& bytes);

}  // namespace tolk::platform::macos
