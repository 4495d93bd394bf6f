#pragma once
// Keeps command output that goes back to the model within a fixed size. Output over the cap
// keeps its head and tail, says what was left out, and is saved whole to a spill file the
// model can search with its file tools.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::platform {

// Output up to this many bytes goes back unchanged.
inline constexpr std::size_t kMaxToolOutputBytes = 16384;
// Room kept for the separators and the omission marker.
inline constexpr std::size_t kMarkerReserveBytes = 256;
// Spill files older than this are removed by the next spill.
inline constexpr std::chrono::seconds kSpillMaxAge{21600};
inline constexpr std::string_view kSpillPrefix = "tolk-output-";
// What tail_stderr keeps of a successful command's error stream.
inline constexpr std::size_t kStderrTailLines = 10;
inline constexpr std::size_t kStderrTailBytes = 800;

struct BoundedOutput {
  std::string text;                       // what the model reads
  std::optional<std::string> spill_path;  // set only when the text was cut and saved
};

namespace spill {
// Process-wide spill counter: each spill attempt takes the value before the increment.
extern std::atomic<std::uint64_t> SEQ;
}  // namespace spill

// Never fails. The text comes back as valid UTF-8 (invalid bytes become U+FFFD, nothing is
// dropped) and the cap applies to that text. Above the cap the bytes as given go to
// "<tmp>/tolk-output-<label>-<pid>-<seq>.txt" (the folder is the "dir:tmp" entry of
// sys_paths), created new with mode 0600.
BoundedOutput bound_tool_output(std::string_view text, std::string_view label);

// The last 10 lines of an error stream, at most their last 800 bytes, with a note when
// anything was dropped.
std::string tail_stderr(std::string_view text);

// "512B", "17KB", "2.5MB".
std::string format_size(std::size_t bytes);

}  // namespace tolk::platform
