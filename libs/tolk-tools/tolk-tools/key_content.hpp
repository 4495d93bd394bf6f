#pragma once
// Private keys found by what a file holds, whatever it is named: the one reading of "this
// text holds a private key" that the box's search of the home, the readers and the mover share.
// Every function here reads only what it is given (bytes, or an open file through `pread`, so a
// caller's descriptor keeps its position) and never fails.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolk::tools::safety {

// The most of a file looked at for a private-key header, and the largest file that is taken
// for a key by what it holds (a key, even with its certificate chain, is a few kilobytes).
inline constexpr std::size_t kKeyHeaderWindowBytes = 1024;
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// The bytes begin a private key: a PEM "-----BEGIN … PRIVATE KEY-----" (RSA, EC, DSA, OpenSSH,
// encrypted, PKCS#8), a PGP private key block, a PuTTY key or an SSH2 key, at the start of a
// line within `head` (a preamble such as "Bag Attributes" may stand before it).
[[nodiscard]] bool starts_like_private_key(std::string_view head);
// The first kKeyHeaderWindowBytes read from an open file begin a private key, as
// starts_like_private_key says. Reads from the descriptor's position; leaves it open.
[[nodiscard]] bool head_starts_like_private_key(int fd);
// The open file is a regular file that holds a private key by what it holds: at most
// kMaxKeyFileBytes, and its first kKeyHeaderWindowBytes begin a key. Reads from offset 0
// without moving the descriptor's position; leaves it open.
[[nodiscard]] bool open_file_holds_private_key(int fd);
// The same for a path, opened without following a link or waiting on a FIFO.
[[nodiscard]] bool file_holds_private_key(const std::string& real_path);

}  // namespace tolk::tools::safety
