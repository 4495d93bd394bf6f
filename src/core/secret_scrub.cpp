#include "core/secret_scrub.hpp"

#include <algorithm>
#include <cassert>
#include <deque>
#include <set>

#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tolk {

namespace {

bool is_space_byte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_hex_byte(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool has_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_space_byte(static_cast<unsigned char>(c)); });
}

std::string without_space(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!is_space_byte(static_cast<unsigned char>(c))) out += c;
  return out;
}

std::string reversed_chars(std::string_view s) {
  if (!is_valid_utf8(s)) return std::string(s.rbegin(), s.rend());
  std::u32string cps = to_code_points(s);
  std::reverse(cps.begin(), cps.end());
  return from_code_points(cps);
}

std::string rot13(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
  }
  return out;
}

std::string json_escaped(std::string_view s) {
  const std::string quoted = json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// How `od -c` prints the value, without its column padding (the compact reading drops it):
// a space vanishes, the C escapes stay as two characters, other bytes are three octal digits.
// `doubled_backslash`: some `od`s print a backslash as "\\".
std::string od_chars(std::string_view s, bool doubled_backslash) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case ' ': break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += doubled_backslash ? "\\\\" : "\\"; break;
      default:
        if (c > 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          out += static_cast<char>('0' + ((c >> 6) & 7));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        }
    }
  }
  return out;
}

// The text as dump tools break it up, joined again: white space is left out, and so is the
// offset column at a line's start ("0000020" of `od`, "00000010:" of `xxd`, hexdump's
// "00000010"), a run of at least six hex digits followed by a colon or white space. `at`
// maps each kept byte back to its place in the text.
struct CompactReading {
  std::string bytes;
  std::vector<std::size_t> at;
};

constexpr std::size_t kMinOffsetDigits = 6;

CompactReading compact_reading(std::string_view text) {
  CompactReading r;
  r.bytes.reserve(text.size());
  r.at.reserve(text.size());
  bool line_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    if (line_start) {
      line_start = false;
      std::size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      std::size_t k = j;
      while (k < text.size() && is_hex_byte(static_cast<unsigned char>(text[k]))) ++k;
      if (k - j >= kMinOffsetDigits && k < text.size() && (text[k] == ':' || text[k] == ' ' || text[k] == '\t')) {
        i = text[k] == ':' ? k + 1 : k;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') line_start = true;
    if (!is_space_byte(c)) {
      r.bytes += static_cast<char>(c);
      r.at.push_back(i);
    }
    ++i;
  }
  return r;
}

}  // namespace

SecretScrubber::SecretScrubber(const std::vector<std::string>& secrets) {
  nodes_.emplace_back();
  std::set<std::string> seen;
  for (const std::string& s : secrets) {
    if (s.size() < kMinPlainSecretBytes || !seen.insert(s).second) continue;
    const bool encoded = s.size() >= kMinEncodedSecretBytes;
    add(s, true, encoded && !has_space(s));
    if (!encoded) continue;
    if (std::string escaped = json_escaped(s); escaped != s) add(escaped, true, false);
    const std::string reversed = reversed_chars(s);
    add(reversed, true, !has_space(reversed));
    if (std::string rotated = rot13(s); rotated != s) add(rotated, true, !has_space(rotated));
    const std::string hex = hex_encode(s);
    add(hex, true, true);
    add(to_upper(hex), true, true);
    for (std::size_t offset = 0; offset < 3; ++offset) {
      for (bool url_safe : {false, true}) add(base64_inner(s, offset, url_safe), true, true);
    }
    // Broken over lines or columns.
    if (std::string joined = without_space(s); joined.size() >= kMinEncodedSecretBytes) add(joined, false, true);
    for (bool doubled : {false, true}) {
      if (std::string od = od_chars(s, doubled); od.size() >= kMinEncodedSecretBytes) add(od, false, true);
    }
  }
  link();
}

void SecretScrubber::add(const std::string& form, bool raw, bool compact) {
  if (form.empty()) return;
  std::int32_t state = 0;
  for (unsigned char c : form) {
    auto& next = nodes_[static_cast<std::size_t>(state)].next;
    auto it = std::find_if(next.begin(), next.end(), [c](const auto& e) { return e.first == c; });
    if (it != next.end()) {
      state = it->second;
      continue;
    }
    const auto child = static_cast<std::int32_t>(nodes_.size());
    next.emplace_back(c, child);
    nodes_.emplace_back();
    state = child;
  }
  // A node stands for one text: the same form added twice is one pattern for both readings.
  std::int32_t& id = nodes_[static_cast<std::size_t>(state)].pattern;
  if (id >= 0) {
    patterns_[static_cast<std::size_t>(id)].raw |= raw;
    patterns_[static_cast<std::size_t>(id)].compact |= compact;
    return;
  }
  id = static_cast<std::int32_t>(patterns_.size());
  patterns_.push_back(Pattern{form.size(), raw, compact});
}

// Fail links breadth first, so each node's links point at nodes already done.
void SecretScrubber::link() {
  std::fill(std::begin(root_next_), std::end(root_next_), 0);
  std::deque<std::int32_t> queue;
  for (const auto& [c, child] : nodes_[0].next) {
    root_next_[c] = child;
    nodes_[static_cast<std::size_t>(child)].fail = 0;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const std::int32_t id = queue.front();
    queue.pop_front();
    for (const auto& [c, child] : nodes_[static_cast<std::size_t>(id)].next) {
      const std::int32_t fail = step(nodes_[static_cast<std::size_t>(id)].fail, c);
      Node& node = nodes_[static_cast<std::size_t>(child)];
      node.fail = fail;
      const Node& via = nodes_[static_cast<std::size_t>(fail)];
      node.out_link = via.pattern < 0 ? via.out_link : fail;
      queue.push_back(child);
    }
  }
}

std::int32_t SecretScrubber::step(std::int32_t state, unsigned char c) const {
  while (state != 0) {
    const auto& next = nodes_[static_cast<std::size_t>(state)].next;
    for (const auto& [byte, child] : next)
      if (byte == c) return child;
    state = nodes_[static_cast<std::size_t>(state)].fail;
  }
  return root_next_[c];
}

template <typename OnMatch>
void SecretScrubber::scan(std::string_view view, bool compact, OnMatch&& on_match) const {
  std::int32_t state = 0;
  for (std::size_t i = 0; i < view.size(); ++i) {
    state = step(state, static_cast<unsigned char>(view[i]));
    const Node& here = nodes_[static_cast<std::size_t>(state)];
    for (std::int32_t n = here.pattern < 0 ? here.out_link : state; n > 0;
         n = nodes_[static_cast<std::size_t>(n)].out_link) {
      const Pattern& p = patterns_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(n)].pattern)];
      if (compact ? p.compact : p.raw) on_match(i + 1 - p.size, i);
    }
  }
}

std::string SecretScrubber::text(std::string_view s) const {
  if (patterns_.empty() || s.empty()) return std::string(s);
  std::vector<Span> spans;
  scan(s, false, [&](std::size_t first, std::size_t last) { spans.push_back({first, last + 1}); });
  const CompactReading compact = compact_reading(s);
  scan(compact.bytes, true, [&](std::size_t first, std::size_t last) {
    spans.push_back({compact.at[first], compact.at[last] + 1});
  });
  if (spans.empty()) return std::string(s);

  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span merged = spans[i];
    for (++i; i < spans.size() && spans[i].begin <= merged.end; ++i) merged.end = std::max(merged.end, spans[i].end);
    assert(merged.begin >= done && merged.end <= s.size());
    out.append(s.substr(done, merged.begin - done));
    out.append(kRedactedMark);
    done = merged.end;
  }
  out.append(s.substr(done));
  return out;
}

json SecretScrubber::value(const json& v, std::string_view dropped_key) const {
  if (patterns_.empty()) return v;
  if (v.is_string()) return text(v.get_ref<const std::string&>());
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!dropped_key.empty() && it.key() == dropped_key) continue;
      out[text(it.key())] = value(it.value(), dropped_key);
    }
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& item : v) out.push_back(value(item, dropped_key));
    return out;
  }
  return v;
}

}  // namespace tolk
