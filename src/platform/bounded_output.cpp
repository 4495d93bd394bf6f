#include "platform/bounded_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/console_text.hpp"

namespace tolk::platform {

namespace spill {
std::atomic<std::uint64_t> SEQ{0};
}  // namespace spill

namespace {

// Old spill files of this user go; everything else in the folder is left alone. Links are
// never followed and other users' files are never touched, so a planted name cannot turn
// the clean-up against someone else's file. Every failure is ignored.
void remove_old_spill_files(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      tolk::clock().now().time_since_epoch());
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 12 || !name.starts_with(kSpillPrefix) || !is_valid_utf8(name)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != me || S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    if (mtime > now) continue;
    if (now - mtime > kSpillMaxAge) ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// Creates the spill file new (never through a link, never over an existing name), owner-only;
// -1 when it cannot.
int create_spill_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0600) != 0) {  // the umask must not decide the mode
    ::close(fd);
    ::unlink(path.c_str());
    return -1;
  }
  return fd;
}

// Writes the whole text into a new spill file.
bool write_spill_file(const std::string& path, std::string_view text) {
  int fd = create_spill_file(path);
  if (fd < 0) return false;
  bool ok = true;
  const char* p = text.data();
  std::size_t left = text.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Pieces separated by line feeds; a final line feed starts no extra line.
std::size_t count_lines(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return s.back() == '\n' ? n : n + 1;
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string format_size(std::size_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%zuB", bytes);
  } else if (bytes < 1048576) {
    std::snprintf(buf, sizeof buf, "%.0fKB", static_cast<double>(bytes) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(bytes) / 1048576.0);
  }
  return buf;
}

namespace {

// What the bound needs of a text: its first bytes (at least kMaxToolOutputBytes of them), its
// last bytes (as many), its length and its line count. For a text in memory all four come
// from the text itself; for a spooled one from what the spool kept.
struct TextEnds {
  std::string_view first;
  std::string_view last;
  std::size_t size = 0;
  std::size_t lines = 0;
};

// The next spill file's path for the label; old spill files are cleared away first.
std::string next_spill_path(std::string_view label) {
  const std::string dir = sys_paths::get("dir:tmp");
  remove_old_spill_files(dir);
  const std::uint64_t seq = spill::SEQ.fetch_add(1);
  std::string path = dir;
  path += '/';
  path += kSpillPrefix;
  path += label;
  path += '-' + std::to_string(::getpid()) + '-' + std::to_string(seq) + ".txt";
  return path;
}

// The head, the omission marker, the tail and the notice, cut from the text's ends.
std::string bounded_text(const TextEnds& text, const std::optional<std::string>& spill_path) {
  std::string note;
  if (spill_path) {
    const std::string& p = *spill_path;
    note = "The COMPLETE output is saved at " + p +
           " \u2014 SEARCH it rather than reading it whole (`grep -n <pattern> " + p +
           "`, or `sed -n '5000,5200p' " + p +
           "` for a specific range). `mac_read_file` shows only the first 500 lines, so it "
           "will NOT give you the rest.";
  } else {
    note = "The omitted middle could not be saved to disk, so it is gone \u2014 narrow the "
           "command and re-run to see it.";
  }
  const std::string notice = "\n\n[PARTIAL OUTPUT. " + note +
                             " Do NOT treat this view as complete: the omitted middle may hold "
                             "the answer, and an absence here is not evidence of absence.]";

  const std::size_t budget =
      saturating_sub(kMaxToolOutputBytes - kMarkerReserveBytes, notice.size());

  // Head: a quarter of the budget, ending before a line feed when one is there.
  const std::string_view first = text.first;
  std::size_t head_end = floor_char_boundary(first, std::min(budget / 4, first.size()));
  if (head_end > 0) {
    std::size_t lf = first.rfind('\n', head_end - 1);
    if (lf != std::string_view::npos && lf != 0) head_end = lf;
  }
  const std::string_view head = first.substr(0, head_end);

  // Tail: the rest of the budget, starting at a line start when one is in reach.
  const std::string_view last = text.last;
  const std::size_t allowance = saturating_sub(budget, head.size());
  std::size_t start = saturating_sub(last.size(), allowance);
  if (allowance != 0) start = ceil_char_boundary(last, start);
  if (!(start > 0 && last[start - 1] == '\n')) {
    std::size_t lf = last.find('\n', start);
    if (lf != std::string_view::npos && lf != last.size() - 1) start = lf + 1;
  }
  const std::string_view tail = last.substr(start);

  const std::size_t omitted_bytes = saturating_sub(text.size, head.size() + tail.size());
  const std::size_t shown_lines = count_lines(head) + count_lines(tail);
  std::string marker;
  if (shown_lines < text.lines) {
    marker = "\u2026 " + std::to_string(text.lines - shown_lines) + " line(s) / " +
             format_size(omitted_bytes) + " omitted of " + format_size(text.size) +
             " total \u2026";
  } else {
    marker = "\u2026 " + format_size(omitted_bytes) + " omitted from the middle of this line (" +
             format_size(text.size) + " total) \u2026";
  }

  std::string out;
  out.reserve(head.size() + marker.size() + tail.size() + notice.size() + 4);
  out.append(head).append("\n\n").append(marker).append("\n\n").append(tail).append(notice);
  return out;
}

// Bytes from the start of `s` that continue a character begun before it.
std::size_t continuation_bytes(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && n < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

BoundedOutput bound_tool_output(std::string_view raw, std::string_view label) {
  // The model reads text: each invalid byte sequence becomes U+FFFD, so nothing is dropped
  // later on the way into a JSON string, and every cut below lands between whole
  // characters. The spill file keeps the bytes exactly as they came.
  std::string decoded = console_text::decode_console(raw);
  const std::string_view text = decoded;
  if (text.size() <= kMaxToolOutputBytes) return {std::move(decoded), std::nullopt};

  std::optional<std::string> spill_path;
  {
    std::string path = next_spill_path(label);
    if (write_spill_file(path, raw)) spill_path = std::move(path);
  }
  std::string out = bounded_text({text, text, text.size(), count_lines(text)}, spill_path);
  return {std::move(out), std::move(spill_path)};
}

OutputSpool::OutputSpool(std::string label, std::size_t cap) : label_(std::move(label)), cap_(cap) {}

OutputSpool::~OutputSpool() { close_file(); }

void OutputSpool::close_file() {
  if (fd_ >= 0 && ::close(fd_) != 0) spill_failed_ = true;
  fd_ = -1;
}

void OutputSpool::write_file(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file stays incomplete: it is given up, and the text says the middle is gone.
      spill_failed_ = true;
      close_file();
      ::unlink(spill_path_.c_str());
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool OutputSpool::append(std::string_view chunk) {
  if (reached_cap_) return false;
  if (chunk.size() > cap_ - size_) {
    chunk = chunk.substr(0, cap_ - size_);
    reached_cap_ = true;
  }
  for (char c : chunk) lines_ += c == '\n';
  if (!chunk.empty()) last_byte_ = chunk.back();
  size_ += chunk.size();
  if (!spilled_) {
    first_.append(chunk);
    if (first_.size() <= kMaxToolOutputBytes) return !reached_cap_;
    // Past what the model may read whole: from here on the whole output goes to the file,
    // and memory keeps only its ends.
    spilled_ = true;
    spill_path_ = next_spill_path(label_);
    fd_ = create_spill_file(spill_path_);
    if (fd_ < 0) spill_failed_ = true;
    write_file(first_);
    last_ = first_;
    first_.resize(kMaxToolOutputBytes);
  } else {
    write_file(chunk);
    last_.append(chunk);
  }
  if (last_.size() > 2 * kMaxToolOutputBytes) last_.erase(0, last_.size() - kMaxToolOutputBytes);
  return !reached_cap_;
}

std::optional<std::string_view> OutputSpool::whole() const {
  if (spilled_) return std::nullopt;
  return std::string_view(first_);
}

std::string OutputSpool::last_bytes() const {
  if (!spilled_) return first_;
  std::string_view last = last_;
  return std::string(last.substr(continuation_bytes(last)));
}

std::string OutputSpool::ends() const {
  if (!spilled_) return first_;
  return first_ + "\n" + last_bytes();
}

BoundedOutput OutputSpool::finish() {
  if (!spilled_) return bound_tool_output(first_, label_);
  close_file();
  std::optional<std::string> spill_path;
  if (!spill_failed_) spill_path = spill_path_;
  // Each end is decoded on its own; an end that splits a character loses only that one.
  const std::string first = console_text::decode_console(first_);
  const std::string last = console_text::decode_console(last_bytes());
  const std::size_t lines = size_ == 0 ? 0 : last_byte_ == '\n' ? lines_ : lines_ + 1;
  std::string out = bounded_text({first, last, size_, lines}, spill_path);
  return {std::move(out), std::move(spill_path)};
}

void OutputSpool::discard() {
  if (!spilled_) return;
  close_file();
  if (!spill_failed_) ::unlink(spill_path_.c_str());
  spill_failed_ = true;
}

std::string tail_stderr(std::string_view text) {
  const auto all = lines(text);
  const std::size_t first = all.size() > kStderrTailLines ? all.size() - kStderrTailLines : 0;
  std::string joined;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) joined += '\n';
    joined.append(all[i]);
  }
  bool dropped = first > 0;
  if (joined.size() > kStderrTailBytes) {
    joined.erase(0, ceil_char_boundary(joined, joined.size() - kStderrTailBytes));
    dropped = true;
  }
  if (!dropped) return joined;
  return "\u2026(earlier stderr trimmed)\n" + joined;
}

}  // namespace tolk::platform
