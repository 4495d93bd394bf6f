#pragma once
// Unpacking a verified update archive and putting it in place of the installed
// application.
//
// The archive is a tar file (ustar, GNU long names, pax path records) read by our own
// reader, so every entry is checked before anything touches the disk: only files,
// directories and symbolic links; no absolute names, no ".." components, no entry below a
// link, no duplicate names, and a link may only go up by leading ".." components that stay
// inside the archive. The new tree is unpacked beside the installed one and then swapped in
// with one rename, so a reader sees the old application or the whole new one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::app::archive_install {

enum class EntryKind { File, Directory, Symlink };

struct TarEntry {
  EntryKind kind = EntryKind::File;
  std::string path;         // normalised: relative, '/'-separated, no "." or ".." parts
  std::string link_target;  // symbolic links only, as stored
  unsigned mode = 0644;     // permission bits only
  std::string_view data;    // files only: a view into the archive's bytes
};

// Reads and checks every entry. Throws tolk::Error "update archive rejected: ..." for an
// unsafe or malformed archive. The root entry ("./") is left out.
std::vector<TarEntry> read_tar(std::string_view archive);

// Writes the entries below `into`, an existing empty folder. Throws tolk::Error.
void unpack(const std::vector<TarEntry>& entries, const std::filesystem::path& into);

// Checks and unpacks `archive` next to `target`, then swaps it in for `target` in one
// rename (or moves it there when `target` does not exist yet) and removes the old tree.
// On any failure before the swap `target` is untouched and the unpacked copy is removed.
void replace_directory(std::string_view archive, const std::filesystem::path& target);

}  // namespace tolk::app::archive_install
