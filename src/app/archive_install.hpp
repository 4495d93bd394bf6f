#pragma once
// A downloaded update archive and putting it in place of the installed application.
//
// The archive lives in a private temporary file and is never read whole into memory. It is a
// tar file (ustar, GNU, pax) read with libarchive, streamed from that file, and every entry
// is checked before it is written: only files, directories and symbolic links; no absolute
// names, no ".." components, no entry below a link, no duplicate names, no sparse files, and
// a link may only go up by leading ".." components that stay inside the archive. Entries are
// written into a fresh folder beside the installed one; a witness sees every byte of the file
// as it streams past and has the last word (the signature check) before that folder is swapped
// in with one rename, so a reader sees the old application or the whole new one, and a
// refused archive leaves nothing behind.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tolk::app::archive_install {

// The file every release carries at its root: a folder holding it is an installation of the
// application's own, which an update may replace whole.
inline constexpr std::string_view kInstallMarker = ".tolk-install";

// An archive being downloaded or installed: an unnamed file, readable and writable only by
// this process, gone when the object goes (or the process ends).
class ArchiveFile {
 public:
  // A new empty file in `dir` (keep it on the filesystem of the installation: the system's
  // temporary folder may live in memory). Throws tolk::Error.
  static std::shared_ptr<ArchiveFile> create(const std::filesystem::path& dir);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Appends at the end. Throws tolk::Error.
  void append(std::string_view bytes);
  // Up to `n` bytes from `offset` into `out`; fewer only at the end. Throws tolk::Error.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const;
  std::uint64_t size() const { return size_; }

 private:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Sees every byte of the archive file, in order, as it is read.
class ReadWitness {
 public:
  virtual ~ReadWitness() = default;
  virtual void update(std::string_view bytes) = 0;
  // After the last byte; throws to stop the install.
  virtual void finish() = 0;
};

// Reads and checks every entry of `archive` and writes it below `into`, an existing empty
// folder; `witness` (optional) sees the whole file go past, trailing bytes included, and is
// finished last. Throws tolk::Error "update archive rejected: ..." for an unsafe or malformed
// archive, "update install failed: ..." when writing fails; what was written stays for the
// caller to remove.
void unpack(const ArchiveFile& archive, const std::filesystem::path& into, ReadWitness* witness = nullptr);

// Unpacks `archive` next to `target` (which must then hold kInstallMarker), then swaps it in
// for `target` in one rename (or moves it there when `target` does not exist yet) and removes
// the old tree. On any failure before the swap `target` is untouched and the unpacked copy is
// removed.
void replace_directory(const ArchiveFile& archive, const std::filesystem::path& target,
                       ReadWitness* witness = nullptr);

}  // namespace tolk::app::archive_install
