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

// A child's output stream kept out of memory while it arrives. Up to kMaxToolOutputBytes it
// is held whole; past that every byte goes to a new spill file (named and created as above)
// and memory keeps only the first and last kMaxToolOutputBytes, which is all the bound shows.
// Nothing past `cap` bytes is kept anywhere: `append` answers false from there on, so the
// caller can end what produces it.
class OutputSpool {
 public:
  OutputSpool(std::string label, std::size_t cap);
  ~OutputSpool();
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;

  // False once the output has reached the cap; the bytes past it are dropped.
  bool append(std::string_view chunk);
  bool reached_cap() const { return reached_cap_; }
  std::size_t size() const { return size_; }  // bytes kept, at most the cap
  // The output itself while it is short enough to be held whole.
  std::optional<std::string_view> whole() const;
  // The first and the last bytes held, joined by a line feed (the whole output when short):
  // enough to look for a phrase a failing command prints at its start or its end.
  std::string ends() const;
  // The last bytes held, starting at a character boundary (the whole output when short).
  std::string last_bytes() const;
  // What `bound_tool_output` gives for the whole output; the spill file stays. The marker's
  // sizes count the bytes as they came, and invalid sequences in the two ends are replaced
  // each on its own.
  BoundedOutput finish();
  // Removes the spill file, if any: the output is not shown.
  void discard();

 private:
  void write_file(std::string_view bytes);
  void close_file();

  std::string label_;
  std::size_t cap_;
  std::string first_;  // the whole output until it spills, then its first bytes
  std::string last_;   // after the spill: at least the last kMaxToolOutputBytes
  std::size_t size_ = 0;
  std::size_t lines_ = 0;  // line feeds seen
  char last_byte_ = 0;
  bool reached_cap_ = false;
  bool spilled_ = false;
  bool spill_failed_ = false;
  std::string spill_path_;
  int fd_ = -1;
};

// The last 10 lines of an error stream, at most their last 800 bytes, with a note when
// anything was dropped.
std::string tail_stderr(std::string_view text);

// "512B", "17KB", "2.5MB".
std::string format_size(std::size_t bytes);

}  // namespace tolk::platform
