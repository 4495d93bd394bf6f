#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <random>

namespace tolk {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp." + std::to_string(::getpid()));
  return tmp;
}

namespace {

// Writes all of `bytes`, then flushes them to the disk, so the rename below never puts a
// file in place whose contents are still only in memory. Closes `fd` in every case.
std::error_code fill_and_close(int fd, std::string_view bytes, bool flush = true) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::close(fd);
    return ec;
  }
  if (::close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

std::string random_suffix() {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    static std::atomic<std::uint64_t> counter{0};
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(::getpid()), static_cast<unsigned>(counter++)};
    return std::mt19937_64(seq);
  }();
  std::string out(kTempSuffixChars, 'x');
  for (char& c : out) c = kChars[rng() % kChars.size()];
  return out;
}

// Creates a temporary sibling no other writer can share: a fresh name, created exclusively,
// so neither a concurrent writer nor a link planted under that name can take part in it.
std::error_code open_unique_temp(const fs::path& target, unsigned mode, fs::path& temp, int& fd) {
  const std::string prefix = atomic_temp_path(target).string() + ".";
  std::error_code last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = prefix + random_suffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {};
    last = std::error_code(errno, std::generic_category());
    if (errno != EEXIST) return last;
  }
  return last;
}

std::error_code rename_into_place(const fs::path& tmp, const fs::path& target, AtomicWriteStep& step) {
  step = AtomicWriteStep::Rename;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}

std::error_code write_unique_then_rename(const fs::path& target, std::string_view bytes, unsigned mode,
                                         bool force_mode, AtomicWriteStep* failed_step) {
  AtomicWriteStep ignored;
  AtomicWriteStep& step = failed_step ? *failed_step : ignored;
  step = AtomicWriteStep::Write;
  fs::path tmp;
  int fd = -1;
  if (auto ec = open_unique_temp(target, mode, tmp, fd)) return ec;
  if (force_mode) ::fchmod(fd, mode);
  if (auto ec = fill_and_close(fd, bytes)) {
    // Nobody else will ever write under this name again: leave nothing behind.
    ::unlink(tmp.c_str());
    return ec;
  }
  return rename_into_place(tmp, target, step);
}

}  // namespace

std::error_code write_atomic_mode(const fs::path& target, std::string_view bytes, unsigned mode) {
  return write_unique_then_rename(target, bytes, mode, true, nullptr);
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes, AtomicWriteStep* failed_step) {
  return write_unique_then_rename(target, bytes, 0666, false, failed_step);
}

std::error_code write_atomic_via(const fs::path& target, const fs::path& temp, std::string_view bytes, bool flush) {
  AtomicWriteStep step = AtomicWriteStep::Write;
  // A planted link at the temporary name must not carry the write elsewhere.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {errno, std::generic_category()};
  if (auto ec = fill_and_close(fd, bytes, flush)) return ec;
  return rename_into_place(temp, target, step);
}

std::optional<std::string> read_file(const fs::path& path) {
  // Plain read(2): a folder or an unreadable file must come back absent, not empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> open_file_path(int fd) {
  if (fd < 0) return std::nullopt;
#if defined(__APPLE__)
  char buf[MAXPATHLEN];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
  return std::string(buf);
#else
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  // A file removed since it was opened has no name left.
  if (path.ends_with(" (deleted)")) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return std::nullopt;
  }
  return path;
#endif
}

}  // namespace tolk
