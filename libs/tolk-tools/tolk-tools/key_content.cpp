#include "tolk-tools/key_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base64.hpp"

namespace tolk::tools::safety {

namespace {

// The longest PEM label looked at ("ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK" are
// about twenty characters).
constexpr std::size_t kMaxPemLabel = 64;
// The base64 read after its start, enough for "-----BEGIN <label>-----".
constexpr std::size_t kMaxBase64Header = 120;
// What a piece read keeps of the one before, so that a header cut between two is whole in one.
constexpr std::size_t kCarriedBytes = 256;

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kSsh2Begin = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY";
constexpr std::string_view kPutty = "PuTTY-User-Key-File-";
// "-----BEGIN" in base64, as a PEM file's encoding begins.
constexpr std::string_view kBase64Begin = "LS0tLS1CRUdJTi";

std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// A PEM header "-----BEGIN <label>-----" at `at` whose label (on one line) names a private key.
bool pem_private_header_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at + kPemBegin.size());
  const std::size_t end = rest.substr(0, kMaxPemLabel + 5).find("-----");
  if (end == std::string_view::npos) return false;
  const std::string_view label = rest.substr(0, end);
  return label.find('\n') == std::string_view::npos && label.find("PRIVATE KEY") != std::string_view::npos;
}

bool holds_pem_private_key(std::string_view text) {
  for (std::size_t at = find_from(text, kPemBegin, 0); at != std::string_view::npos;
       at = find_from(text, kPemBegin, at + 1))
    if (pem_private_header_at(text, at)) return true;
  return find_from(text, kSsh2Begin, 0) != std::string_view::npos;
}

// The base64 at `at` decoded as far as it goes (line breaks skipped), at most the header's length.
std::string decode_base64_header(std::string_view text, std::size_t at) {
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (std::size_t i = at; i < text.size() && i < at + kMaxBase64Header; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') continue;
    const int v = base64_digit(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xFF));
    }
  }
  return out;
}

bool holds_base64_pem_private_key(std::string_view text) {
  for (std::size_t at = find_from(text, kBase64Begin, 0); at != std::string_view::npos;
       at = find_from(text, kBase64Begin, at + 1)) {
    const std::string decoded = decode_base64_header(text, at);
    if (decoded.starts_with(kPemBegin) && pem_private_header_at(decoded, 0)) return true;
  }
  return false;
}

bool holds_putty_key(std::string_view text) {
  for (std::size_t at = find_from(text, kPutty, 0); at != std::string_view::npos;
       at = find_from(text, kPutty, at + 1)) {
    const std::size_t digit = at + kPutty.size();
    if (digit < text.size() && text[digit] >= '0' && text[digit] <= '9') return true;
  }
  return false;
}

struct Magic {
  std::size_t offset;
  std::string_view bytes;
};
using namespace std::string_view_literals;
// First bytes of files that hold no key as text: images, audio and video, compressed
// archives, programs and PDFs. Databases and property lists are read: they keep text as it is.
constexpr std::array kBinaryMagics = {
    Magic{0, "\x89PNG\r\n\x1A\n"sv},         // PNG
    Magic{0, "\xFF\xD8\xFF"sv},              // JPEG
    Magic{0, "GIF87a"sv},                    // GIF
    Magic{0, "GIF89a"sv},                    // GIF
    Magic{0, "II*\0"sv},                     // TIFF
    Magic{0, "MM\0*"sv},                     // TIFF
    Magic{0, "RIFF"sv},                      // WebP, WAV, AVI
    Magic{4, "ftyp"sv},                      // MP4, MOV, HEIC
    Magic{0, "ID3"sv},                       // MP3
    Magic{0, "OggS"sv},                      // Ogg
    Magic{0, "fLaC"sv},                      // FLAC
    Magic{0, "%PDF-"sv},                     // PDF
    Magic{0, "PK\x03\x04"sv},                // zip
    Magic{0, "\x1F\x8B"sv},                  // gzip
    Magic{0, "\xFD\x37\x7A\x58\x5A\x00"sv},  // xz
    Magic{0, "\x28\xB5\x2F\xFD"sv},          // zstd
    Magic{0, "\x37\x7A\xBC\xAF\x27\x1C"sv},  // 7z
    Magic{0, "\x7F\x45\x4C\x46"sv},          // ELF
    Magic{0, "\xFE\xED\xFA\xCE"sv},          // Mach-O
    Magic{0, "\xFE\xED\xFA\xCF"sv},          // Mach-O
    Magic{0, "\xCE\xFA\xED\xFE"sv},          // Mach-O
    Magic{0, "\xCF\xFA\xED\xFE"sv},          // Mach-O
    Magic{0, "\xCA\xFE\xBA\xBE"sv},          // universal Mach-O, Java class
};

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

bool holds_private_key(std::string_view text) {
  return holds_pem_private_key(text) || holds_putty_key(text) || holds_base64_pem_private_key(text);
}

bool begins_binary_file(std::string_view head) {
  for (const Magic& m : kBinaryMagics)
    if (head.size() >= m.offset + m.bytes.size() && head.substr(m.offset, m.bytes.size()) == m.bytes) return true;
  return false;
}

bool open_file_holds_private_key(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  return read_file_holds_private_key(fd);
}

bool read_file_holds_private_key(int fd) {
  // One buffer per thread: the search of a home reads many files one after another.
  thread_local std::vector<char> buf(kCarriedBytes + kKeyReadChunkBytes);
  std::size_t carried = 0;
  for (std::size_t offset = 0; offset < kMaxKeyReadBytes;) {
    const std::size_t want = std::min(kKeyReadChunkBytes, kMaxKeyReadBytes - offset);
    const std::size_t got = read_at(fd, buf.data() + carried, want, static_cast<off_t>(offset));
    if (got == 0) break;
    const std::string_view window(buf.data(), carried + got);
    if (offset == 0 && begins_binary_file(window)) return false;
    if (holds_private_key(window)) return true;
    offset += got;
    if (got < want) break;
    carried = std::min(kCarriedBytes, window.size());
    std::memmove(buf.data(), buf.data() + window.size() - carried, carried);
  }
  return false;
}

bool file_holds_private_key(const std::string& real_path) {
  const int fd = ::open(real_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool key = open_file_holds_private_key(fd);
  ::close(fd);
  return key;
}

}  // namespace tolk::tools::safety
