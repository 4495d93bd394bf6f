#pragma once
// UTF-8 text helpers. Byte counts and character counts are kept apart on purpose: callers
// pick the one their rule is written in.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk {

bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 stays as it is; each invalid sequence becomes U+FFFD (maximal-subpart rule).
std::string decode_lossy(std::string_view bytes);

// Largest index <= i (smallest >= i) that starts a character; clamps to size.
std::size_t floor_char_boundary(std::string_view s, std::size_t i);
std::size_t ceil_char_boundary(std::string_view s, std::size_t i);
bool is_char_boundary(std::string_view s, std::size_t i);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);

// Characters are Unicode scalar values (what a code point iterator yields).
std::size_t char_count(std::string_view s);
std::string_view cut_chars(std::string_view s, std::size_t max_chars);
std::u32string to_code_points(std::string_view s);
std::string from_code_points(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);

// Full Unicode case mapping (ICU, root locale): "ß" upper-cases to "SS". Plain ASCII text
// takes a fast path with the same result.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);

// Unicode White_Space.
bool is_whitespace(char32_t cp);
bool is_alphabetic(char32_t cp);
bool is_numeric(char32_t cp);  // general categories Nd, Nl, No
bool is_alphanumeric(char32_t cp);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// URL percent-decoding of raw bytes: "%XX" becomes its byte; a "%" without two hex digits
// stays as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view s);

// Decimal digits with an optional leading "+", nothing else; none when it does not fit in
// 64 bits (or is empty, or a sign alone).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// The text in double quotes for a log line, with `"`, `\`, line feed, carriage return and
// tab escaped as `\"`, `\\`, `\n`, `\r`, `\t` and other control bytes as `\u{1f}`.
std::string debug_quoted(std::string_view s);

bool starts_with_ci_ascii(std::string_view s, std::string_view prefix);
// `needle` occurs in `hay` (bytewise).
bool contains(std::string_view hay, std::string_view needle);
// `s` equals one of `set` (bytewise).
bool one_of(std::string_view s, std::initializer_list<std::string_view> set);
std::vector<std::string_view> split(std::string_view s, char sep);
// The items with `sep` between each two (none before the first, even when it is empty).
std::string join(const std::vector<std::string>& items, std::string_view sep);
// Lines split on '\n', a '\r' before it dropped, no empty line after a final '\n'.
std::vector<std::string_view> lines(std::string_view s);

}  // namespace tolk
