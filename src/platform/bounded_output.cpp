#include "platform/bounded_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Creates the file new (never through a link, never over an existing name), owner-only.
bool write_spill_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;  // the umask must not decide the mode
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

BoundedOutput bound_tool_output(std::string_view raw, std::string_view label) {
  // The model reads text: each invalid byte sequence becomes U+FFFD, so nothing is dropped
  // later on the way into a JSON string, and every cut below lands between whole
  // characters. The spill file keeps the bytes exactly as they came.
  std::string decoded = console_text::decode_console(raw);
  const std::string_view text = decoded;
  if (text.size() <= kMaxToolOutputBytes) return {std::move(decoded), std::nullopt};

  const std::string dir = sys_paths::get("dir:tmp");
  remove_old_spill_files(dir);

  std::optional<std::string> spill_path;
  {
    const std::uint64_t seq = spill::SEQ.fetch_add(1);
    std::string path = dir;
    path += '/';
    path += kSpillPrefix;
    path += label;
    path += '-' + std::to_string(::getpid()) + '-' + std::to_string(seq) + ".txt";
    if (write_spill_file(path, raw)) spill_path = std::move(path);
  }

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
  std::size_t head_end = floor_char_boundary(text, budget / 4);
  if (head_end > 0) {
    std::size_t lf = text.rfind('\n', head_end - 1);
    if (lf != std::string_view::npos && lf != 0) head_end = lf;
  }
  const std::string_view head = text.substr(0, head_end);

  // Tail: the rest of the budget, starting at a line start when one is in reach.
  const std::size_t allowance = saturating_sub(budget, head.size());
  std::size_t start = saturating_sub(text.size(), allowance);
  if (allowance != 0) start = ceil_char_boundary(text, start);
  if (!(start > 0 && text[start - 1] == '\n')) {
    std::size_t lf = text.find('\n', start);
    if (lf != std::string_view::npos && lf != text.size() - 1) start = lf + 1;
  }
  const std::string_view tail = text.substr(start);

  const std::size_t omitted_bytes = saturating_sub(text.size(), head.size() + tail.size());
  const std::size_t total_lines = count_lines(text);
  const std::size_t shown_lines = count_lines(head) + count_lines(tail);
  std::string marker;
  if (shown_lines < total_lines) {
    marker = "\u2026 " + std::to_string(total_lines - shown_lines) + " line(s) / " +
             format_size(omitted_bytes) + " omitted of " + format_size(text.size()) +
             " total \u2026";
  } else {
    marker = "\u2026 " + format_size(omitted_bytes) + " omitted from the middle of this line (" +
             format_size(text.size()) + " total) \u2026";
  }

  std::string out;
  out.reserve(head.size() + marker.size() + tail.size() + notice.size() + 4);
  out.append(head).append("\n\n").append(marker).append("\n\n").append(tail).append(notice);
  return {std::move(out), std::move(spill_path)};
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
