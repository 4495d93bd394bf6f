#include "backend/received_token.hpp"

#include <cstdio>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::backend {

namespace {

// The first control character (C0, DEL or C1) of valid UTF-8 text, if any.
std::optional<char32_t> first_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return c;
    // C1 controls are U+0080..U+009F, encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return next;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string checked_token(std::string_view token, std::string_view what) {
  if (!is_valid_utf8(token)) throw Error(std::string(what) + " refused: it is not valid UTF-8");
  std::string_view t = trim(token);
  if (auto c = first_control(t)) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*c));
    throw Error(std::string(what) + " refused: it holds a control character (" + code + ")");
  }
  return std::string(t);
}

}  // namespace tolk::backend
