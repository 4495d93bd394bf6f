/*
 * Decodes, measures, cuts, case-maps and parses text held as UTF-8 bytes. One decoder checks the
 * byte sequences for validation, lossy repair, code point conversion and trimming, so these agree
 * on what counts as malformed. The boundary, counting and cutting functions skip it and look only
 * at whether a byte has the form 10xxxxxx, which also gives them a defined result on invalid
 * input. Functions returning string_view hand out slices of the caller's buffer, so that buffer
 * must outlive the result.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tolk {

namespace {

// Decodes one scalar at s[i]; returns its length, or 0 when the bytes there are not a
// well-formed sequence. `bad_len` receives the length of the maximal invalid subpart.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[i];
  // One byte is the least a caller may skip, so loops that add bad_len to their index move forward
  // even on a byte that can't start a sequence.
  bad_len = 1;
  if (b0 < 0x80) { cp = b0; return 1; }
  std::size_t need;
  char32_t c;
  // These bounds apply to the second byte only. E0 and F0 raise the lower one to refuse overlong
  // forms, ED lowers the upper one to refuse surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; c = b0 & 0x1F; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return 0;
    unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
    // Counts the bytes accepted so far. For E2 82 followed by "x" the second byte passes and the
    // third fails, so the caller skips two bytes and resumes at "x".
    bad_len = k + 1;
  }
  cp = c;
  return need + 1;
}

// Goes from UTF-8 to UTF-16, maps the case there and converts back, since ICU's string case
// functions work on UTF-16. Each conversion runs twice: once without a buffer to learn the length,
// then again to fill one of that size.
std::string icu_case(std::string_view s, bool lower) {
  if (s.empty()) return {};
  UErrorCode st = U_ZERO_ERROR;
  // ICU's strict conversion stops with an error on malformed UTF-8, so bad sequences are turned
  // into U+FFFD first.
  std::string in = decode_lossy(s);
  int32_t u16len = 0;
  u_strFromUTF8(nullptr, 0, &u16len, in.data(), static_cast<int32_t>(in.size()), &st);
  // The measuring call reports a buffer overflow by design. ICU functions return at once when
  // handed a failed status, so it has to be cleared before the real call.
  st = U_ZERO_ERROR;
  std::u16string u16(static_cast<std::size_t>(u16len), u'\0');
  u_strFromUTF8(reinterpret_cast<UChar*>(u16.data()), u16len, nullptr, in.data(),
                static_cast<int32_t>(in.size()), &st);
  // Case mapping can lengthen text, as when one ß becomes two letters. If this room is still too
  // small, the call reports the needed length and is repeated with exactly that much.
  std::u16string out(u16.size() * 3 + 4, u'\0');
  st = U_ZERO_ERROR;
  auto fn = lower ? u_strToLower : u_strToUpper;
  int32_t olen = fn(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    reinterpret_cast<const UChar*>(u16.data()), u16len, "", &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(olen), u'\0');
    st = U_ZERO_ERROR;
    olen = fn(reinterpret_cast<UChar*>(out.data()), olen,
              reinterpret_cast<const UChar*>(u16.data()), u16len, "", &st);
  }
  // A failed mapping gives back the repaired text with its case unchanged.
  if (U_FAILURE(st)) return in;
  out.resize(static_cast<std::size_t>(olen));
  int32_t u8len = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &u8len, reinterpret_cast<const UChar*>(out.data()), olen, &st);
  std::string res(static_cast<std::size_t>(u8len), '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8(res.data(), u8len, nullptr, reinterpret_cast<const UChar*>(out.data()), olen, &st);
  return res;
}

}  // namespace

// Empty input is valid, and so is an embedded NUL byte.
bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view s) {
  // Valid text is copied whole; the rebuilding loop below runs only when there is something to
  // replace.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8. A single bad byte therefore grows to three, and the
      // output can outgrow the reserved space.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  // Both ends of the text are boundaries and an index past the end is not. Returning here also
  // keeps s[i] in range below.
  if (i == 0 || i >= s.size()) return i <= s.size();
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Steps back over continuation bytes to the start of the character that holds i; in "é" (two
// bytes), index 1 gives 0.
std::size_t floor_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && !is_char_boundary(s, i)) --i;
  return i;
}

// Moves forward to the next character start, or to the end when i lies inside the last character.
std::size_t ceil_char_boundary(std::string_view s, std::size_t i) {
  if (i >= s.size()) return s.size();
  while (i < s.size() && !is_char_boundary(s, i)) ++i;
  return i;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

std::size_t char_count(std::string_view s) {
  // Every byte but a continuation byte (10xxxxxx) starts a character. They are counted eight
  // at a time: the token estimate counts the whole history before every model request.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const char* p = s.data();
  std::size_t left = s.size();
  std::size_t continuations = 0;
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t eight;
    // Copying through memcpy avoids an unaligned read. Byte order doesn't matter, because only the
    // number of marked bytes is used.
    std::memcpy(&eight, p, sizeof eight);
    // Bit 7 of each byte set where bit 7 is set and bit 6 is clear; then summed bytewise.
    const std::uint64_t marks = (eight & ~(eight << 1) & kHighBits) >> 7;
    // The multiplication gathers the sum of all eight marks in the top byte. The sum is at most 8,
    // so it can't overflow that byte.
    continuations += static_cast<std::size_t>((marks * kOnes) >> 56);
  }
  // The last zero to seven bytes are tested singly.
  for (; left > 0; ++p, --left) continuations += (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
  return s.size() - continuations;
}

std::string_view cut_chars(std::string_view s, std::size_t max_chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls where the character after the last wanted one starts, so that last character
      // keeps its continuation bytes.
      if (n == max_chars) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

// Picks the shortest form for the value and writes the high bits first. U+20AC takes three bytes:
// 0xE0|2, 0x80|2 and 0x80|0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  // Each step consumes at least one byte per code point, so the byte count is an upper bound and
  // the string doesn't reallocate.
  out.reserve(s.size());
  char32_t cp;
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = decode_one(s, i, cp, bad);
    if (n == 0) {
      out += U'\uFFFD';
      i += bad;
    } else {
      out += cp;
      i += n;
    }
  }
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

std::string to_lower(std::string_view s) {
  // One non-ASCII byte sends the whole string to ICU, because some mappings depend on neighbouring
  // letters, such as sigma at the end of a word.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return icu_case(s, true);
  return ascii_lower(s);
}
std::string to_upper(std::string_view s) { return icu_case(s, false); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters fall outside A to Z and pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_whitespace(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }
bool is_numeric(char32_t cp) {
  int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }

std::string_view trim_start(std::string_view s) {
  char32_t cp;
  std::size_t bad;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = decode_one(s, i, cp, bad);
    // The test for n == 0 comes first because cp isn't set when decoding fails. Malformed bytes
    // count as content and end the trimming.
    if (n == 0 || !is_whitespace(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_one(s, start, cp, bad);
    // The decoded character must end exactly at `end`. In a space followed by a stray 0x80, the
    // walk back lands on the space, whose length of 1 stops short of the end, so nothing is
    // trimmed.
    if (n == 0 || start + n != end || !is_whitespace(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {
// Returns -1 for a character that isn't a hex digit, which the caller tests before combining two
// values.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%" in either of the last two positions is copied
    // as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix) {
  // substr would shorten silently on a short text, so the length is settled first.
  if (s.size() < prefix.size()) return false;
  return ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

bool contains(std::string_view hay, std::string_view needle) {
  // An empty needle is found at position 0, so it counts as contained.
  return hay.find(needle) != std::string_view::npos;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view candidate : set)
    if (s == candidate) return true;
  return false;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Yields one piece more than there are separators, so empty text gives one empty piece. After a
// trailing separator `start` equals the size, which substr accepts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t p = s.find('\n', start);
    std::size_t end = p == std::string_view::npos ? s.size() : p;
    std::string_view line = s.substr(start, end - start);
    // Only a '\r' directly before a '\n' belongs to the line ending; one at the end of an
    // unterminated last line is kept.
    if (p != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a final 5 still
    // fits, while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range below, so UTF-8
  // characters appear unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tolk
