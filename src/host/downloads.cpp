/*
 * Picks the place and name for a file the page wants saved. download_file_name cleans the
 * suggested name, and reserve_download then claims a free name in the folder by creating an empty
 * file, numbering it when needed.
 */
#include "host/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "host/ipc.hpp"

namespace tolk::host {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxNumbered = 9999;

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut_bytes(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte to be dropped; if it continues a character, the cut moves back to
  // that character's start. Cutting "éé" (4 bytes) to 3 gives end = 2, one whole "é".
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

}  // namespace

std::string download_file_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
  // Trimming comes before the dots are removed, so " .bashrc" also ends up as "bashrc".
  name = std::string(trim(name));
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  name = cut_bytes(std::move(name), kMaxNameBytes);
  return name.empty() ? std::string("download") : name;
}

fs::path downloads_dir() {
  const std::string home = home_dir();
  if (home.empty()) throw Error("HOME is not set, so there is no Downloads folder");
  return fs::path(home) / "Downloads";
}

fs::path reserve_download(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error("cannot create " + dir.string() + ": " + ec.message());
  const fs::path plain(std::string{name});
  const std::string stem = plain.stem().string();
  const std::string ext = plain.extension().string();
  for (int n = 1; n <= kMaxNumbered; ++n) {
    const fs::path candidate = dir / (n == 1 ? std::string(name) : stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL makes the test and the creation one step, so another process cannot take the name in
    // between.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name moves on to the next number; other errors would repeat for each one.
    if (errno != EEXIST) throw Error("cannot save in " + dir.string() + ": " + std::strerror(errno));
  }
  throw Error("cannot save in " + dir.string() + ": every name for " + std::string(name) + " is taken");
}

bool is_app_blob(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  return uri.substr(0, kBlob.size()) == kBlob && is_app_document(uri.substr(kBlob.size()));
}

}  // namespace tolk::host
