#include "tolk-tools/key_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace tolk::tools::safety {

namespace {

// Reads up to `size` bytes at `offset`, retrying short reads, without moving the position.
std::size_t read_at(int fd, char* buf, std::size_t size, off_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, buf + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

bool starts_like_private_key(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  std::size_t at = 0;
  while (at < head.size()) {
    std::string_view line = head.substr(at);
    const std::size_t nl = line.find('\n');
    if (nl != std::string_view::npos) line = line.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("-----BEGIN ")) {
      const std::string_view label = line.substr(11);
      const std::size_t end = label.find("-----");
      if (end != std::string_view::npos && tolk::contains(label.substr(0, end), "PRIVATE KEY")) return true;
    }
    if (line.starts_with("PuTTY-User-Key-File-") || line.starts_with("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY"))
      return true;
    if (nl == std::string_view::npos) break;
    at += nl + 1;
  }
  return false;
}

bool head_starts_like_private_key(int fd) {
  char head[kKeyHeaderWindowBytes];
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return starts_like_private_key(std::string_view(head, got));
}

bool open_file_holds_private_key(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::size_t>(st.st_size) > kMaxKeyFileBytes)
    return false;
  char head[kKeyHeaderWindowBytes];
  return starts_like_private_key(std::string_view(head, read_at(fd, head, sizeof head, 0)));
}

bool file_holds_private_key(const std::string& real_path) {
  const int fd = ::open(real_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool key = open_file_holds_private_key(fd);
  ::close(fd);
  return key;
}

}  // namespace tolk::tools::safety
