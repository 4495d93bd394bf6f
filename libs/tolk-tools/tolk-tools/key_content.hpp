#pragma once
// Private keys found by what a file holds, whatever it is named: the one reading of "this
// text holds a private key" that the box's search of the home, the readers and the mover share.
// A key is found wherever its header stands in the text: at the start, after a preamble, in the
// middle of a line, inside a JSON or YAML string (`"private_key": "-----BEGIN PRIVATE KEY-----\n…"`),
// or as the base64 of a whole PEM file (`client-key-data: LS0tLS1CRUdJTi…`). A certificate or a
// public key is not a key. Every function here reads only what it is given (bytes, or an open
// file through `pread`, so a caller's descriptor keeps its position) and never fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolk::tools::safety {

// How much of a file is read for a key: its first MiB, whatever its size. Keys, even with
// their certificate chains, are a few kilobytes; a key pasted into a document, a note or a
// configuration file sits well inside it. Reading more costs the first search of a home
// time for every large text file (logs, bundles, exports) for keys that are rarely there.
inline constexpr std::size_t kMaxKeyReadBytes = 1024 * 1024;
// A file is read in pieces of this size, and its reading stops at the first key.
inline constexpr std::size_t kKeyReadChunkBytes = 64 * 1024;

// The text holds a private key's header: a PEM "-----BEGIN … PRIVATE KEY-----" (RSA, EC, DSA,
// OpenSSH, encrypted, PKCS#8), a PGP private key block, a PuTTY key ("PuTTY-User-Key-File-")
// or an encrypted SSH2 key, anywhere in it; or the base64 of a PEM file that begins with such
// a header.
[[nodiscard]] bool holds_private_key(std::string_view text);
// The bytes begin a file of a kind that holds no key as text (an image, a movie, a compressed
// archive, a program, a PDF), by its first bytes: such a file is not read further.
[[nodiscard]] bool begins_binary_file(std::string_view head);
// The open file is a regular file whose first kMaxKeyReadBytes hold a private key, as
// holds_private_key says (a file begun like begins_binary_file says holds none). Reads from
// offset 0 without moving the descriptor's position; leaves it open.
[[nodiscard]] bool open_file_holds_private_key(int fd);
// The same for a descriptor its caller has just found to be a regular file (a search that
// looked at the folder's entries): read as it is, without looking again.
[[nodiscard]] bool read_file_holds_private_key(int fd);
// The same for a path, opened without following a link or waiting on a FIFO.
[[nodiscard]] bool file_holds_private_key(const std::string& real_path);

}  // namespace tolk::tools::safety
