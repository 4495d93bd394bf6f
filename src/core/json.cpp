#include "core/json.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk {

namespace {

template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, J::error_handler_t::replace);
}

// Thrown from inside a parse to end it at once; never leaves this file.
struct TooDeep {};

std::string too_deep_message() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// `depth` is the number of arrays and objects already open around the one starting.
template <class E>
void check_depth(int depth, E ev) {
  if ((ev == E::object_start || ev == E::array_start) && static_cast<std::size_t>(depth) >= kMaxJsonDepth)
    throw TooDeep{};
}

// One step of the path to an object: its key, with "~" and "/" escaped as in a JSON pointer.
std::string pointer_step(std::string_view key) {
  std::string out = "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// One value read with `cb` watching, every failure as tolk::Error.
template <class J, class Callback>
J parse_with_callback(std::string_view text, Callback& cb) {
  try {
    return J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    throw Error(too_deep_message());
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

// `strict_at` says, for the path of an object, whether a repeated key there is an error.
template <class J, class StrictAt>
J parse_strict_impl(std::string_view text, StrictAt strict_at) {
  // The callback sees every key before its value. One frame per open object or list: its
  // path, whether repeats count there, the keys seen and the key whose value comes next.
  struct Frame {
    bool is_list = false;
    std::string path;
    bool strict = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> open;
  std::optional<std::string> duplicate;  // the empty key can repeat too
  auto child_path = [&]() -> std::string {
    if (open.empty()) return "";
    const Frame& parent = open.back();
    return parent.path + (parent.is_list ? "/*" : pointer_step(parent.last_key));
  };
  auto cb = [&](int depth, typename J::parse_event_t ev, J& parsed) {
    using E = typename J::parse_event_t;
    check_depth(depth, ev);
    switch (ev) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        f.is_list = ev == E::array_start;
        f.path = child_path();
        f.strict = !f.is_list && strict_at(std::string_view(f.path));
        open.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        const auto& k = parsed.template get_ref<const std::string&>();
        if (open.empty()) break;
        Frame& f = open.back();
        if (!f.keys.insert(k).second && f.strict && !duplicate) duplicate = k;
        f.last_key = k;
        break;
      }
      default: break;
    }
    return true;
  };
  J out = parse_with_callback<J>(text, cb);
  if (duplicate) throw Error("duplicate key \"" + *duplicate + "\"");
  return out;
}

bool everywhere(std::string_view) { return true; }

// The reader for documents where a repeated key is an error everywhere, which is nearly
// every reader: a closed object that holds fewer members than the keys read inside it had
// one of them twice. Only then is the text read again, by the path-keeping reader, to name
// the first repeat.
template <class J>
J parse_strict_everywhere(std::string_view text) {
  std::vector<std::size_t> keys;  // per open object or list, the keys read directly in it
  keys.reserve(16);
  bool repeated = false;
  auto cb = [&](int depth, typename J::parse_event_t ev, J& parsed) {
    using E = typename J::parse_event_t;
    check_depth(depth, ev);
    switch (ev) {
      case E::object_start:
      case E::array_start:
        keys.push_back(0);
        break;
      case E::key:
        if (!keys.empty()) ++keys.back();
        break;
      case E::object_end:
        if (!keys.empty()) {
          if (parsed.size() < keys.back()) repeated = true;
          keys.pop_back();
        }
        break;
      case E::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      default: break;
    }
    return true;
  };
  J out = parse_with_callback<J>(text, cb);
  if (repeated) return parse_strict_impl<J>(text, everywhere);
  return out;
}

// The length of the well-formed UTF-8 sequence starting at `p` (lead byte 0x80 or above),
// or 0 when it is not one: the same sequences the library's writer accepts as they are.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// Whether any of eight bytes is more than a plain copy: a control character, '"', '\\' or
// part of a multi-byte sequence. Most text is none of these, eight bytes at a time.
constexpr bool needs_care(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  constexpr auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool below_space = ((x - ones * 0x20) & ~x & highs) != 0;
  return below_space || (x & highs) != 0 || has_zero(x ^ (ones * '"')) || has_zero(x ^ (ones * '\\'));
}

template <class J>
void append_value(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: out += "null"; return;
    case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::detail::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned: {
      char buf[24];
      const auto r = v.type() == nlohmann::detail::value_t::number_integer
                         ? std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>())
                         : std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::detail::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      // Floating-point numbers and binary values keep the library's own notation.
      out += dump(v, -1);
      return;
  }
}

}  // namespace

void append_compact(std::string& out, const json& v) { append_value(out, v); }
void append_compact(std::string& out, const ojson& v) { append_value(out, v); }

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // the start of the bytes still to copy as they are
  out += '"';
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, p, sizeof eight);
      if (!needs_care(eight)) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(p, end);
      if (n == 0) {
        // Broken UTF-8 is rare; the library's writer decides its replacement.
        out.resize(start);
        out += dump(json(std::string(text)), -1);
        return;
      }
      p += n;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
  out += '"';
}

std::string to_compact(const json& v) { return dump(v, -1); }
std::string to_compact(const ojson& v) { return dump(v, -1); }
std::string to_pretty(const json& v) { return dump(v, 2); }
std::string to_pretty(const ojson& v) { return dump(v, 2); }

namespace {

std::size_t string_char_count(std::string_view text) {
  // Text that is not UTF-8 is counted as the writer mends it.
  if (!is_valid_utf8(text)) return char_count(to_compact(json(std::string(text))));
  std::size_t n = 2 + char_count(text);
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 1;
    else if (c < 0x20) n += 5;  // \u00XX
  }
  return n;
}

}  // namespace

std::size_t compact_char_count(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return 4;
    case json::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>()).size();
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>()).size();
    case json::value_t::string:
      return string_char_count(v.get_ref<const std::string&>());
    case json::value_t::array: {
      std::size_t n = v.empty() ? 2 : 1 + v.size();  // brackets and commas
      for (const auto& item : v) n += compact_char_count(item);
      return n;
    }
    case json::value_t::object: {
      std::size_t n = v.empty() ? 2 : 1 + 2 * v.size();  // braces, commas and colons
      for (auto it = v.begin(); it != v.end(); ++it) n += string_char_count(it.key()) + compact_char_count(it.value());
      return n;
    }
    default:  // a fraction is written in the writer's shortest form
      return char_count(to_compact(v));
  }
}

json parse_strict(std::string_view text) { return parse_strict_everywhere<json>(text); }
ojson parse_strict_ordered(std::string_view text) { return parse_strict_everywhere<ojson>(text); }

json parse_strict_record(std::string_view text, std::initializer_list<std::string_view> record_paths) {
  return parse_strict_impl<json>(text, [&](std::string_view path) {
    for (std::string_view p : record_paths)
      if (p == path) return true;
    return false;
  });
}

std::optional<json> try_parse_strict(std::string_view text) {
  try {
    return parse_strict_everywhere<json>(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<ojson> try_parse_strict_ordered(std::string_view text) {
  try {
    return parse_strict_everywhere<ojson>(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<json> parse_lenient(std::string_view text) {
  json v;
  try {
    v = json::parse(
        text.begin(), text.end(),
        [](int depth, json::parse_event_t ev, json&) {
          check_depth(depth, ev);
          return true;
        },
        /*allow_exceptions=*/false);
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> get_bool(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::int64_t> get_int(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace tolk
