#include "core/base64.hpp"

#include <cstdint>

namespace tolk {

std::string base64_encode(std::string_view bytes, bool url_safe) {
  static constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string_view table = url_safe ? kUrlSafe : kStandard;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += table[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += table[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::string base64_inner(std::string_view value, std::size_t offset, bool url_safe) {
  // Character j spans bits [6j, 6j + 6), and the value's bits are [8 * offset, 8 * (offset + size)).
  std::string padded(offset, '\0');
  padded += value;
  const std::string all = base64_encode(padded, url_safe);
  const std::size_t first = (8 * offset + 5) / 6;
  const std::size_t end = 8 * (offset + value.size()) / 6;
  return end > first ? all.substr(first, end - first) : std::string();
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace tolk
