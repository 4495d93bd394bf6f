#pragma once
// Base64 as the secret hiders read and write it: both alphabets (standard and URL-safe) at
// once, no padding, and the characters a value makes at each offset of a base64 stream.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolk {

// The bytes in base64 of the chosen alphabet, without "=" padding: a last partial group ends in
// one character made of its remaining bits.
[[nodiscard]] std::string base64_encode(std::string_view bytes, bool url_safe = false);
// The characters of a base64 stream that only the value's own bits make, when the value starts
// `offset` (0, 1 or 2) bytes into a three-byte group: at most one character at each edge mixes in
// the bytes around it, and is left out.
[[nodiscard]] std::string base64_inner(std::string_view value, std::size_t offset, bool url_safe = false);
// The six bits a character stands for in either alphabet ("+" and "-" are 62, "/" and "_" 63);
// -1 for any other character.
[[nodiscard]] int base64_digit(char c);

}  // namespace tolk
