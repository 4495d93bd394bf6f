/*
 * Scans text from one ampersand to the next and swaps each accepted reference for its character in
 * UTF-8. decode_entities cuts out the span up to the nearest semicolon and hands it to reference,
 * which tries the name table and then the decimal or hex parser; an empty optional means the
 * ampersand is copied as plain text. Decoded output is not scanned again, so a decoded "&" can't
 * start a new reference. decode_entities_deep applies this to the string values of a JSON tree and
 * builds a new tree.
 */
#include "cards/entities.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/text.hpp"

namespace tolk::cards {

namespace {

// The longest body that can decode has 8 bytes ("#0000065" or "#x000041"), so this cap turns away
// no known reference.
constexpr std::size_t kMaxBodyBytes = 10;
constexpr std::size_t kMaxDecimalDigits = 7;
constexpr std::size_t kMaxHexDigits = 6;

constexpr std::array<std::pair<std::string_view, char32_t>, 13> kNamed = {{
    {"lt", U'<'},
    {"gt", U'>'},
    {"amp", U'&'},
    {"quot", U'"'},
    {"apos", U'\''},
    {"nbsp", U'\u00A0'},
    {"lsquo", U'\u2018'},
    {"rsquo", U'\u2019'},
    {"ldquo", U'\u201C'},
    {"rdquo", U'\u201D'},
    {"ndash", U'\u2013'},
    {"mdash", U'\u2014'},
    {"hellip", U'\u2026'},
}};

bool accepted_code_point(std::uint32_t v) {
  if (v == 0x09 || v == 0x0A) return true;
  if (v >= 0x20 && v <= 0x7E) return true;
  // Surrogates are not characters on their own and have no valid UTF-8 form.
  if (v >= 0xA0 && v <= 0x10FFFF) return !(v >= 0xD800 && v <= 0xDFFF);
  return false;
}

int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  }
  return -1;
}

std::optional<char32_t> numeric_reference(std::string_view digits, int base) {
  const std::size_t max_digits = base == 16 ? kMaxHexDigits : kMaxDecimalDigits;
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    // With the digit limits above, v reaches at most 9999999 or 0xFFFFFF, so it can't overflow 32
    // bits.
    v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  if (!accepted_code_point(v)) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::optional<char32_t> reference(std::string_view body) {
  for (const auto& [name, cp] : kNamed)
    if (body == name) return cp;
  if (body.empty() || body[0] != '#') return std::nullopt;
  if (body.size() >= 2 && (body[1] == 'x' || body[1] == 'X'))
    return numeric_reference(body.substr(2), 16);
  return numeric_reference(body.substr(1), 10);
}

}  // namespace

std::string decode_entities(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());  // every reference is longer than its character
  std::size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(pos, amp - pos));
    std::size_t semi = text.find(';', amp + 1);
    std::optional<char32_t> cp;
    if (semi != std::string_view::npos && semi > amp + 1 && semi - amp - 1 <= kMaxBodyBytes)
      cp = reference(text.substr(amp + 1, semi - amp - 1));
    if (cp) {
      append_utf8(out, *cp);
      pos = semi + 1;
    } else {
      // Only the ampersand is consumed. In "&amp &lt;" the first body is "amp &lt", which is no
      // name, and resuming right after its "&" lets "&lt;" still decode.
      out += '&';
      pos = amp + 1;
    }
    amp = text.find('&', pos);
  }
  out.append(text.substr(pos));
  return out;
}

json decode_entities_deep(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return decode_entities(value.get_ref<const std::string&>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& item : value) out.push_back(decode_entities_deep(item));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      // Keys are copied as written, so "&amp;" and "&" stay two separate keys.
      for (const auto& [key, item] : value.items()) {
        if (key == "secret_name" || key == "qr_data")
          out[key] = item;
        else
          out[key] = decode_entities_deep(item);
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace tolk::cards
