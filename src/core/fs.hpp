#pragma once
#include <filesystem>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tolk {

// The stem of the temporary siblings write_atomic uses: last extension replaced by
// "tmp.<pid>". Each write adds "." and kTempSuffixChars random characters and creates that
// name exclusively, so concurrent writers (threads or processes) never share a temporary.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);
inline constexpr std::size_t kTempSuffixChars = 6;

// Which step of an atomic write failed: creating and filling the temporary sibling, or
// putting it in place (the sibling is then removed again).
enum class AtomicWriteStep { Write, Rename };

// Writes a fresh temporary sibling (never following a link), flushes it to the disk, then
// renames it over `target`: readers see the old file or the whole new one, and of several
// writers at once the last rename wins with that writer's whole bytes. A failed write
// leaves no temporary behind. Returns the write's or the rename's error unchanged; `failed_step`,
// when given, learns which of the two it was.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             AtomicWriteStep* failed_step = nullptr);

// The same, but the new file is created with `mode` (credentials use 0600) so it is never
// readable by others, not even for a moment.
std::error_code write_atomic_mode(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode);

// The same through a temporary the caller names, for file formats that fix its name
// ("event_outbox.jsonl.tmp"). A stale temporary from an earlier failure is overwritten;
// writers through one fixed name must hold their file's lock.
// `flush` false skips the flush to the disk: for files that are rewritten on every turn and
// whose loss in a power cut costs only a notice or queued telemetry. Readers still see the old
// file or the whole new one, and a killed process loses nothing already written.
std::error_code write_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                                 std::string_view bytes, bool flush = true);

// Whole file as bytes; absent when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// The path the system knows an open file by now: every link resolved, "." and ".." taken as the
// system took them when it was opened, whatever the name it was opened by. The one place this
// is asked of the system (/proc/self/fd on Linux, F_GETPATH on macOS). Absent when the system
// cannot say (no /proc) or the file has no name left.
std::optional<std::string> open_file_path(int fd);

}  // namespace tolk
