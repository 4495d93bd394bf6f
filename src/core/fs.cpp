#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolk {

namespace fs = std::filesystem;

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp." + std::to_string(::getpid()));
  return tmp;
}

namespace {
std::error_code write_temp_then_rename(const fs::path& target, const fs::path& tmp, std::string_view bytes,
                                       unsigned mode, bool force_mode, AtomicWriteStep* failed_step) {
  AtomicWriteStep ignored;
  AtomicWriteStep& step = failed_step ? *failed_step : ignored;
  step = AtomicWriteStep::Write;
  // A planted link at the temporary name must not carry the write elsewhere.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return {errno, std::generic_category()};
  if (force_mode) ::fchmod(fd, mode);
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
  if (::close(fd) != 0) return {errno, std::generic_category()};
  step = AtomicWriteStep::Rename;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}
}  // namespace

std::error_code write_atomic_mode(const fs::path& target, std::string_view bytes, unsigned mode) {
  return write_temp_then_rename(target, atomic_temp_path(target), bytes, mode, true, nullptr);
}

std::error_code write_atomic(const fs::path& target, std::string_view bytes, AtomicWriteStep* failed_step) {
  return write_temp_then_rename(target, atomic_temp_path(target), bytes, 0666, false, failed_step);
}

std::error_code write_atomic_via(const fs::path& target, const fs::path& temp, std::string_view bytes) {
  return write_temp_then_rename(target, temp, bytes, 0666, false, nullptr);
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

}  // namespace tolk
