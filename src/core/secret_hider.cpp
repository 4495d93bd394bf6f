#include "core/secret_hider.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace tolk {

namespace {

// A part of the text to replace, [begin, end) in bytes.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Replaces every span (merged where they touch or overlap) by the mark.
std::string replace_spans(std::string_view text, std::vector<Span>& spans, std::string_view mark) {
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span merged = spans[i];
    for (++i; i < spans.size() && spans[i].begin <= merged.end; ++i) merged.end = std::max(merged.end, spans[i].end);
    if (merged.end <= done) continue;
    merged.begin = std::max(merged.begin, done);
    assert(merged.end <= text.size());
    out.append(text.substr(done, merged.begin - done));
    out.append(mark);
    done = merged.end;
  }
  out.append(text.substr(done));
  return out;
}

// Character classes by table: every pass asks them of every byte.
enum CharBits : std::uint8_t { kAlpha = 1, kDigit = 2, kBase64 = 4, kNameChar = 8, kBlank = 16, kQuote = 32 };

constexpr std::array<std::uint8_t, 256> kCharBits = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t b = 0;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) b |= kAlpha | kBase64 | kNameChar;
    if (c >= '0' && c <= '9') b |= kDigit | kBase64 | kNameChar;
    if (c == '+' || c == '/' || c == '=') b |= kBase64;
    if (c == '_' || c == '-' || c == '.') b |= kNameChar;
    if (c == ' ' || c == '\t' || c == '\r') b |= kBlank;
    if (c == '"' || c == '\'' || c == '`') b |= kQuote;
    t[static_cast<std::size_t>(c)] = b;
  }
  return t;
}();

inline bool has(char c, std::uint8_t bits) { return (kCharBits[static_cast<unsigned char>(c)] & bits) != 0; }
inline bool is_alpha(char c) { return has(c, kAlpha); }
inline bool is_digit(char c) { return has(c, kDigit); }
inline bool is_alnum(char c) { return has(c, kAlpha | kDigit); }
inline bool is_blank(char c) { return has(c, kBlank); }
inline bool is_quote(char c) { return has(c, kQuote); }

bool starts_at(std::string_view text, std::size_t at, std::string_view what) {
  return at <= text.size() && text.substr(at).starts_with(what);
}

// --- escapes ------------------------------------------------------------------------------
// Inside a JSON or YAML string a line break is written `\n` (`\\n` once more escaped), and a
// serialiser may write `/` as `\/` and `+` or `=` as `\u002b` or `\u003d`. Base64 itself has
// no backslash, so a backslash inside key text always starts one of these.

// Deeper runs are not read as escapes, so that a long run of backslashes costs no more
// than its length.
constexpr std::size_t kMaxEscapeDepth = 16;

std::size_t backslash_run(std::string_view text, std::size_t at) {
  std::size_t j = at;
  while (j < text.size() && text[j] == '\\' && j - at < kMaxEscapeDepth) ++j;
  return j - at;
}

// The length of an escaped line break (`\n`, `\\n`, …) at `at`, or 0.
std::size_t escaped_break(std::string_view text, std::size_t at) {
  const std::size_t run = backslash_run(text, at);
  if (run == 0 || at + run >= text.size()) return 0;
  return text[at + run] == 'n' ? run + 1 : 0;
}

// The "$" that `cat -e` and `sed -n l` put at the end of every line.
bool line_end_mark(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] == '$' &&
         (at + 1 == text.size() || text[at + 1] == '\n' || text[at + 1] == '\r' || escaped_break(text, at + 1));
}

// The length of an escaped carriage return or tab at `at`, or 0: white space within a line.
std::size_t escaped_blank(std::string_view text, std::size_t at) {
  const std::size_t run = backslash_run(text, at);
  if (run == 0 || at + run >= text.size()) return 0;
  return text[at + run] == 'r' || text[at + run] == 't' ? run + 1 : 0;
}

// A base64 character at `at`, plain or escaped: the character and the bytes it takes.
struct B64Char {
  char c = 0;
  std::size_t len = 0;
};

B64Char b64_escape(std::string_view text, std::size_t at) {
  const std::size_t run = backslash_run(text, at);
  const std::size_t j = at + run;
  if (j < text.size() && text[j] == '/') return {'/', run + 1};
  if (j + 5 <= text.size() && text[j] == 'u' && text[j + 1] == '0' && text[j + 2] == '0') {
    const char hi = text[j + 3];
    const char lo = static_cast<char>(text[j + 4] | 0x20);
    if (hi == '2' && lo == 'b') return {'+', run + 5};
    if (hi == '2' && lo == 'f') return {'/', run + 5};
    if (hi == '3' && lo == 'd') return {'=', run + 5};
  }
  return {};
}

inline B64Char b64_char(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (has(c, kBase64)) return {c, 1};
  return c == '\\' ? b64_escape(text, at) : B64Char{};
}

// Decodes base64 characters from `shift` on, stopping at padding or after `max_bytes`.
std::string b64_decode(std::string_view chars, std::size_t shift, std::size_t max_bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = shift; i < chars.size() && out.size() < max_bytes; ++i) {
    const int v = base64_digit(chars[i]);
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// --- lines --------------------------------------------------------------------------------
// A line ends at a real line feed or at an escaped one; `real` says the line began after a
// real one (or at the start of the text), where tools put their per-line prefixes.

struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool real = true;
};

std::size_t line_end_from(std::string_view text, std::size_t from);

// The line `at` is on.
Line line_around(std::string_view text, std::size_t at) {
  Line line;
  std::size_t j = at;
  while (j > 0) {
    const char c = text[j - 1];
    if (c == '\n') break;
    if (c == 'n' && j >= 2 && text[j - 2] == '\\') {
      line.real = false;
      break;
    }
    --j;
  }
  line.begin = j;
  line.end = line_end_from(text, at);
  return line;
}

// The end of the line that `from` is on.
std::size_t line_end_from(std::string_view text, std::size_t from) {
  std::size_t k = from;
  while (k < text.size() && text[k] != '\n' && escaped_break(text, k) == 0)
    k += text[k] == '\\' ? backslash_run(text, k) : 1;
  return k;
}

// Tools that print a file line by line often put the same prefix before every line: a file
// name (`grep -r`), a line number (`cat -n`, `grep -n`), a diff's "+". Only a prefix this
// short is looked for, so that a marker on a long line costs no more than the prefix.
constexpr std::size_t kMaxPrefixBytes = 256;

// The line `at` is on, when its start lies within kMaxPrefixBytes before `at`.
std::optional<Line> line_near(std::string_view text, std::size_t at) {
  Line line;
  std::size_t j = at;
  while (j > 0 && at - j <= kMaxPrefixBytes) {
    const char c = text[j - 1];
    if (c == '\n') break;
    if (c == 'n' && j >= 2 && text[j - 2] == '\\') {
      line.real = false;
      break;
    }
    --j;
  }
  if (j > 0 && at - j > kMaxPrefixBytes) return std::nullopt;
  line.begin = j;
  line.end = at;
  return line;
}

// The line before `line`, if there is one.
std::optional<Line> line_before(std::string_view text, const Line& line) {
  if (line.begin == 0) return std::nullopt;
  std::size_t end = line.begin - 1;  // the line feed, or the `n` of an escaped one
  if (!line.real) {
    while (end > 0 && text[end - 1] == '\\') --end;
  }
  return line_around(text, end);
}

// A prefix is compared by its shape: white space left out, a run of digits read as one
// digit, "-" and ":" alike.
std::string prefix_shape(std::string_view prefix) {
  std::string shape;
  if (prefix.size() > kMaxPrefixBytes) return shape;
  bool in_digits = false;
  for (char c : prefix) {
    if (is_blank(c)) {
      in_digits = false;
      continue;
    }
    if (is_digit(c)) {
      if (!in_digits) shape += '0';
      in_digits = true;
      continue;
    }
    in_digits = false;
    shape += c == '-' ? ':' : c;
  }
  return shape;
}

// Where a line's own text starts: after a prefix of the given shape when it has one, and
// after leading white space.
std::size_t content_start(std::string_view text, const Line& line, std::string_view shape) {
  const auto at_break = [&](std::size_t j) { return j >= text.size() || text[j] == '\n' || escaped_break(text, j); };
  std::size_t i = line.begin;
  if (line.real && !shape.empty()) {
    std::size_t k = 0;
    std::size_t j = line.begin;
    while (k < shape.size() && !at_break(j)) {
      const char c = text[j];
      if (is_blank(c)) {
        ++j;
      } else if (is_digit(c)) {
        if (shape[k] != '0') break;
        while (j < text.size() && is_digit(text[j])) ++j;
        ++k;
      } else if ((c == '-' ? ':' : c) == shape[k]) {
        ++j;
        ++k;
      } else {
        break;
      }
    }
    if (k == shape.size()) i = j;
  }
  while (!at_break(i)) {
    if (is_blank(text[i])) {
      ++i;
    } else if (const std::size_t e = escaped_blank(text, i)) {
      i += e;
    } else {
      break;
    }
  }
  return i;
}

// The end of a line's own text, trailing white space left out.
std::size_t content_end(std::string_view text, std::size_t from) {
  std::size_t end = line_end_from(text, from);
  if (end > from && line_end_mark(text, end - 1)) --end;
  while (end > from) {
    if (is_blank(text[end - 1])) {
      --end;
    } else if (end - from >= 2 && (text[end - 1] == 'r' || text[end - 1] == 't') && text[end - 2] == '\\') {
      end -= 2;
      while (end > from && text[end - 1] == '\\') --end;
    } else {
      break;
    }
  }
  return end;
}

// --- key markers --------------------------------------------------------------------------

struct Marker {
  std::size_t begin = 0;  // the first dash
  std::size_t end = 0;    // after the last dash
  bool private_key = false;
};

constexpr std::size_t kMaxLabelBytes = 80;

// A "-----BEGIN LABEL-----" (or "---- BEGIN LABEL ----", as SSH2 writes it) whose word
// starts at `word_at`.
std::optional<Marker> marker_at_word(std::string_view text, std::size_t word_at, std::string_view word) {
  std::size_t d = word_at;
  if (d > 0 && text[d - 1] == ' ') --d;
  std::size_t dashes = 0;
  while (d > 0 && text[d - 1] == '-' && dashes < 5) {
    --d;
    ++dashes;
  }
  if (dashes < 4) return std::nullopt;
  std::size_t i = word_at + word.size();
  if (i >= text.size() || text[i] != ' ') return std::nullopt;
  // The label, and the closing dashes, may be broken over lines (`fold`).
  const std::size_t label_begin = ++i;
  std::string label;
  std::size_t close = 0;
  while (i < text.size() && i - label_begin <= kMaxLabelBytes) {
    const char c = text[i];
    if ((is_alnum(c) || c == ' ') && close == 0) {
      label += c;
      ++i;
    } else if (c == '-') {
      ++close;
      ++i;
    } else if (const std::size_t brk = c == '\n' ? 1 : escaped_break(text, i); brk > 0 && !label.empty() && close < 4) {
      i += brk;
    } else {
      break;
    }
  }
  if (close < 4 || label.empty()) return std::nullopt;
  return Marker{d, i, label.find("PRIVATE KEY") != std::string::npos};
}

// A marker as `rev` prints it ("-----YEK ETAVIRP NIGEB-----") whose reversed word starts at
// `word_at`.
std::optional<Marker> reversed_marker_at_word(std::string_view text, std::size_t word_at, std::string_view word) {
  std::size_t i = word_at + word.size();
  if (i < text.size() && text[i] == ' ') ++i;
  std::size_t close = 0;
  while (i < text.size() && text[i] == '-' && close < 5) {
    ++i;
    ++close;
  }
  if (close < 4 || word_at == 0 || text[word_at - 1] != ' ') return std::nullopt;
  std::size_t b = word_at - 1;
  while (b > 0 && word_at - b <= kMaxLabelBytes && (is_alnum(text[b - 1]) || text[b - 1] == ' ')) --b;
  const std::string_view label = text.substr(b, word_at - 1 - b);
  std::size_t dashes = 0;
  while (b > 0 && text[b - 1] == '-' && dashes < 5) {
    --b;
    ++dashes;
  }
  if (dashes < 4 || label.empty()) return std::nullopt;
  return Marker{b, i, label.find("YEK ETAVIRP") != std::string_view::npos};
}

// An END marker starting at `at` (its first dash), if one does.
std::optional<Marker> end_marker_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '-') return std::nullopt;
  std::size_t i = at;
  while (i < text.size() && text[i] == '-' && i - at < 5) ++i;
  if (i - at < 4) return std::nullopt;
  if (i < text.size() && text[i] == ' ') ++i;
  if (!starts_at(text, i, "END ")) return std::nullopt;
  auto m = marker_at_word(text, i, "END");
  if (!m || m->begin != at) return std::nullopt;
  return m;
}

// A line of an encrypted PEM key's or an armour's header: "Proc-Type: 4,ENCRYPTED".
bool header_line_at(std::string_view text, std::size_t at, std::size_t end) {
  std::size_t i = at;
  if (i >= end || !is_alpha(text[i])) return false;
  while (i < end && i - at < 40 && (is_alnum(text[i]) || text[i] == '-')) ++i;
  return i + 1 < end && text[i] == ':' && text[i + 1] == ' ';
}

// The end of a token of key text at `at` (base64, an armour checksum "=abcd"), or npos when
// what starts there is not one. `width` gets the number of base64 characters.
std::size_t key_token_end(std::string_view text, std::size_t at, std::size_t& width) {
  std::size_t i = at;
  width = 0;
  // An armour's checksum line ("=abcd"), or a last line's padding as `rev` shows it.
  while (i < text.size() && text[i] == '=' && i - at < 2) ++i;
  while (i < text.size()) {
    const B64Char b = b64_char(text, i);
    if (b.len == 0 || b.c == '=') break;
    i += b.len;
    ++width;
  }
  if (width == 0) return std::string_view::npos;
  for (int pad = 0; pad < 2 && i < text.size(); ++pad) {
    const B64Char b = b64_char(text, i);
    if (b.c != '=') break;
    i += b.len;
    ++width;
  }
  if (i >= text.size()) return i;
  const char c = text[i];
  if (is_blank(c) || c == '\n' || escaped_break(text, i) || escaped_blank(text, i) || end_marker_at(text, i) ||
      line_end_mark(text, i))
    return i;
  if (is_quote(c) || c == '<' || c == ',' || c == ';' || c == '|' || c == ')' || c == '}' || c == ']') return i;
  const std::size_t run = backslash_run(text, i);
  if (run > 0 && i + run < text.size() && is_quote(text[i + run])) return i;  // an escaped closing quote
  return std::string_view::npos;
}

// Where a key block that goes on after `from` ends: its END line when the text reaches it,
// otherwise the last key text before anything else. `shape` is the prefix of its first line.
std::size_t block_end(std::string_view text, std::size_t from, std::string_view shape) {
  std::size_t pos = from;
  std::size_t end = from;
  bool seen_body = false;
  bool line_start = false;
  while (pos < text.size()) {
    const char c = text[pos];
    // Lines joined by `paste -sd,` or `tr '\n' ' '`, and `cat -e`'s line ends, part key text too.
    if (is_blank(c) || c == ',' || c == ';' || c == '|' || line_end_mark(text, pos)) {
      ++pos;
      continue;
    }
    if (const std::size_t e = escaped_blank(text, pos)) {
      pos += e;
      continue;
    }
    if (c == '\n' || escaped_break(text, pos)) {
      const bool real = c == '\n';
      pos += real ? 1 : escaped_break(text, pos);
      pos = content_start(text, Line{pos, pos, real}, shape);
      line_start = true;
      continue;
    }
    if (auto m = end_marker_at(text, pos)) return m->private_key ? m->end : end;
    if (line_start && !seen_body) {
      if (header_line_at(text, pos, text.size())) {
        pos = end = content_end(text, pos);
        line_start = false;
        continue;
      }
    }
    std::size_t width = 0;
    const std::size_t token_end = key_token_end(text, pos, width);
    if (token_end == std::string_view::npos) break;
    pos = end = token_end;
    seen_body = true;
    line_start = false;
    if (pos < text.size() && !is_blank(text[pos]) && text[pos] != '\n' && !escaped_break(text, pos) &&
        !escaped_blank(text, pos) && !end_marker_at(text, pos) && !line_end_mark(text, pos) && text[pos] != ',' &&
        text[pos] != ';' && text[pos] != '|') {
      break;  // a closing quote or bracket: the value the key sat in ends here
    }
  }
  return end;
}

// The lines of a key body next to a marker whose other half the text does not show: the
// nearest line may be the body's short last line, the lines after it are all as wide as one
// another, and the farthest may be shorter again (a line the tool cut, `tail -c`).
constexpr std::size_t kMinWrapWidth = 40;  // narrower lines are not read as one wrapped run

constexpr std::size_t kMinCutLineWidth = 16;  // a shorter far line is a word, not a cut line of key

class WidthRule {
 public:
  explicit WidthRule(std::size_t nearest_min) : nearest_min_(nearest_min) {}

  // A line of this width is the body's next line.
  bool take(std::size_t width) {
    if (done_ || width == 0) return false;
    if (nearest_ == 0) {
      if (width < nearest_min_) return false;
      nearest_ = width;
      return true;
    }
    if (full_ == 0 && width >= nearest_) {
      full_ = width;
      return true;
    }
    // The far line, cut short: after full lines only.
    const std::size_t full = full_ != 0 ? full_ : nearest_;
    if (width > full || full < kMinWrapWidth || width < kMinCutLineWidth) return false;
    if (width < full) done_ = true;
    return true;
  }
  bool started() const { return nearest_ != 0; }
  // Two lines, the second a full one, were taken.
  bool confirmed() const { return full_ >= kMinWrapWidth; }

 private:
  std::size_t nearest_min_;
  std::size_t nearest_ = 0;
  std::size_t full_ = 0;
  bool done_ = false;
};

// Where the body above a marker starts: above an END line that lost its BEGIN line (`sed 1d`,
// `tail`), or above a BEGIN line that came last (`tac`). Above the body of an encrypted PEM
// key or an armour, its header lines go too.
std::size_t body_start_above(std::string_view text, const Marker& marker, bool is_end) {
  // Key text may run on into an END marker on its line; the prefix is what comes before it.
  std::size_t tail = marker.begin;
  while (is_end && tail > 0 && has(text[tail - 1], kBase64)) --tail;
  const std::optional<Line> near = line_near(text, tail);
  const Line marker_line = near ? *near : Line{tail, tail, false};
  const std::string shape = prefix_shape(text.substr(marker_line.begin, tail - marker_line.begin));
  std::size_t start = marker.begin;
  WidthRule rule(is_end ? 1 : kMinWrapWidth);
  bool headers_only = false;
  const auto take_body = [&](std::size_t from, std::size_t to) {
    std::size_t width = 0;
    if (key_token_end(text, from, width) != to || !rule.take(width)) return false;
    start = from;
    return true;
  };
  const std::size_t first = std::min(content_start(text, marker_line, shape), tail);
  if (first < marker.begin && !take_body(first, marker.begin)) return start;
  if (!near) return start;
  for (std::optional<Line> line = line_before(text, marker_line); line; line = line_before(text, *line)) {
    const std::size_t from = content_start(text, *line, shape);
    const std::size_t to = content_end(text, from);
    const bool header = is_end && header_line_at(text, from, to);
    if (from >= to) {
      // A blank line: only the header lines of an encrypted key or an armour lie above it.
      if (!is_end || !rule.started()) return start;
      const std::optional<Line> above = line_before(text, *line);
      if (!above) return start;
      const std::size_t above_from = content_start(text, *above, shape);
      if (!header_line_at(text, above_from, above->end)) return start;
      headers_only = true;
      continue;
    }
    if (header) {
      if (!rule.started()) return start;
      headers_only = true;
      start = from;
      continue;
    }
    if (headers_only || !take_body(from, to)) return start;
  }
  return start;
}

// Where the body below an END line that came first (`tac`) ends.
std::size_t body_end_below(std::string_view text, const Marker& marker) {
  std::size_t pos = marker.end;
  while (pos < text.size() && (is_blank(text[pos]) || escaped_blank(text, pos)))
    pos += is_blank(text[pos]) ? 1 : escaped_blank(text, pos);
  const std::optional<Line> near = line_near(text, marker.begin);
  const std::string shape = near ? prefix_shape(text.substr(near->begin, marker.begin - near->begin)) : std::string();
  std::size_t end = marker.end;
  WidthRule rule(1);
  while (pos < text.size()) {
    const bool real = text[pos] == '\n';
    const std::size_t brk = real ? 1 : escaped_break(text, pos);
    if (brk == 0) break;
    const std::size_t from = content_start(text, Line{pos + brk, pos + brk, real}, shape);
    const std::size_t to = content_end(text, from);
    std::size_t width = 0;
    if (from >= to || key_token_end(text, from, width) != to || !rule.take(width)) break;
    if (rule.confirmed()) end = to;  // a word under an END line is no key on its own
    pos = to;
    while (pos < text.size() && (is_blank(text[pos]) || escaped_blank(text, pos)))
      pos += is_blank(text[pos]) ? 1 : escaped_blank(text, pos);
  }
  return end;
}

// --- base64 that decodes to a key ---------------------------------------------------------

bool der_length(std::string_view d, std::size_t& i, std::size_t& len) {
  if (i >= d.size()) return false;
  const auto b = static_cast<unsigned char>(d[i++]);
  if (b < 0x80) {
    len = b;
    return true;
  }
  const std::size_t n = b & 0x7f;
  if (n == 0 || n > 4 || i + n > d.size()) return false;
  len = 0;
  for (std::size_t k = 0; k < n; ++k) len = (len << 8) | static_cast<unsigned char>(d[i++]);
  return true;
}

constexpr std::size_t kMinKeyIntegerBytes = 64;  // an RSA modulus or a DSA prime, at least 512 bits

bool is_der_private_key(std::string_view d) {
  std::size_t i = 0;
  std::size_t len = 0;
  if (d.size() < 16 || static_cast<unsigned char>(d[i++]) != 0x30 || !der_length(d, i, len)) return false;
  if (i + 3 >= d.size()) return false;
  const auto first = static_cast<unsigned char>(d[i]);
  if (first == 0x02) {
    // version INTEGER
    if (d[i + 1] != 1) return false;
    const auto version = static_cast<unsigned char>(d[i + 2]);
    if (version > 3) return false;
    i += 3;
    const auto next = static_cast<unsigned char>(d[i++]);
    if (!der_length(d, i, len)) return false;
    if (next == 0x02) return len >= kMinKeyIntegerBytes;    // PKCS#1 RSA, DSA
    if (next == 0x30) return i < d.size() && d[i] == 0x06;  // PKCS#8, PKCS#12
    return next == 0x04 && version == 1;                    // SEC1 EC
  }
  if (first != 0x30) return false;
  // EncryptedPrivateKeyInfo: the algorithm is a PKCS#5 or PKCS#12 password scheme.
  ++i;
  if (!der_length(d, i, len) || i + 2 >= d.size() || d[i] != 0x06) return false;
  const std::string_view oid = d.substr(i + 2, std::min<std::size_t>(static_cast<unsigned char>(d[i + 1]), 10));
  static constexpr char kPkcs5[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x05";
  static constexpr char kPkcs12Pbe[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x01";
  return oid.starts_with(std::string_view(kPkcs5, 8)) || oid.starts_with(std::string_view(kPkcs12Pbe, 9));
}

bool is_pgp_secret_key_packet(std::string_view d) {
  if (d.size() < 12) return false;
  const auto b0 = static_cast<unsigned char>(d[0]);
  if ((b0 & 0x80) == 0) return false;
  unsigned tag = 0;
  std::size_t i = 1;
  if (b0 & 0x40) {
    tag = b0 & 0x3f;
    const auto l = static_cast<unsigned char>(d[1]);
    i = l < 192 ? 2 : l < 224 ? 3 : l == 255 ? 6 : 0;
  } else {
    tag = (b0 >> 2) & 0x0f;
    const unsigned lt = b0 & 3;
    i = lt == 0 ? 2 : lt == 1 ? 3 : lt == 2 ? 5 : 0;
  }
  if (i == 0 || (tag != 5 && tag != 7) || i + 8 > d.size()) return false;
  const auto version = static_cast<unsigned char>(d[i]);
  if (version < 3 || version > 6) return false;
  i += 5 + (version == 3 ? 2 : 0);
  const auto algo = static_cast<unsigned char>(d[i]);
  static constexpr std::array<unsigned char, 12> kAlgorithms = {1, 2, 3, 16, 17, 18, 19, 20, 22, 25, 27, 28};
  return std::find(kAlgorithms.begin(), kAlgorithms.end(), algo) != kAlgorithms.end();
}

// What the start of a run of base64 decodes to says it is a private key.
bool decodes_to_private_key(std::string_view decoded) {
  static constexpr char kSsh2Magic[] = "\x3f\x6f\xf9\xeb";
  return decoded.starts_with(std::string_view("openssh-key-v1\0", 15)) || decoded.starts_with("PuTTY-User-Key-File-") ||
         decoded.starts_with(std::string_view(kSsh2Magic, 4)) || is_pgp_secret_key_packet(decoded) ||
         is_der_private_key(decoded);
}

// A decoded text holding a BEGIN or END line of a private key.
bool holds_key_marker(std::string_view decoded) {
  for (std::string_view word : {"BEGIN", "END"}) {
    for (std::size_t at = decoded.find(word); at != std::string_view::npos; at = decoded.find(word, at + 1)) {
      if (auto m = marker_at_word(decoded, at, word); m && m->private_key) return true;
    }
  }
  return false;
}

// "-----" as base64 shows it when the dashes start 0, 1 or 2 bytes into a group of three:
// only the characters made wholly of the dashes' bits.
const std::array<std::string, 3>& encoded_dashes() {
  static const std::array<std::string, 3> forms = [] {
    std::array<std::string, 3> out;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      out[offset] = base64_inner("-----", offset);
    }
    return out;
  }();
  return forms;
}

constexpr std::size_t kMinKeyRunChars = 64;  // 48 bytes: the smallest key (Ed25519, PKCS#8)
constexpr std::size_t kMinMarkerRunChars = 16;
constexpr std::size_t kSignatureBytes = 64;

bool run_is_private_key(std::string_view chars) {
  if (chars.size() >= kMinKeyRunChars && decodes_to_private_key(b64_decode(chars, 0, kSignatureBytes))) return true;
  if (chars.size() < kMinMarkerRunChars) return false;
  const auto& dashes = encoded_dashes();
  if (std::none_of(dashes.begin(), dashes.end(),
                   [&](const std::string& f) { return chars.find(f) != std::string_view::npos; }))
    return false;
  // The run may not start on a group of four; one of the four shifts does.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    if (holds_key_marker(b64_decode(chars, shift, chars.size()))) return true;
  }
  return false;
}

// Every run of base64 that decodes to a private key. A run is one value of base64 characters
// (JSON escapes read as what they stand for), or such lines of one width broken by real or
// escaped line breaks, the last one no wider.
void find_encoded_keys(std::string_view text, std::vector<Span>& spans) {
  std::string chars;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_alnum(text[i]) && text[i] != '+' && text[i] != '/' && text[i] != '\\') {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    chars.clear();
    std::size_t width = 0;
    std::size_t end = key_token_end(text, i, width);
    if (end == std::string_view::npos || width == 0) {
      // Not a whole token of base64: step over the base64 part of it.
      std::size_t j = i;
      while (j < text.size()) {
        const B64Char b = b64_char(text, j);
        if (b.len == 0 || b.c == '=') break;
        j += b.len;
      }
      i = std::max(j, i + 1);
      continue;
    }
    if (width < kMinMarkerRunChars) {
      i = end;
      continue;
    }
    for (std::size_t k = begin; k < end;) {
      const B64Char b = b64_char(text, k);
      if (b.len == 0) break;
      chars += b.c;
      k += b.len;
    }
    const std::size_t first_width = width;
    // Lines that go on the same run.
    while (first_width >= kMinWrapWidth) {
      std::size_t j = end;
      while (j < text.size() && (is_blank(text[j]) || escaped_blank(text, j) || line_end_mark(text, j)))
        j += escaped_blank(text, j) ? escaped_blank(text, j) : 1;
      if (j >= text.size()) break;
      const bool real = text[j] == '\n';
      const std::size_t brk = real ? 1 : escaped_break(text, j);
      if (brk == 0) break;
      const std::size_t from = content_start(text, Line{j + brk, j + brk, real}, {});
      const std::size_t to = content_end(text, from);
      std::size_t w = 0;
      if (from >= to || key_token_end(text, from, w) != to || w > first_width) break;
      for (std::size_t k = from; k < to;) {
        const B64Char b = b64_char(text, k);
        chars += b.c;
        k += b.len;
      }
      end = to;
      if (w < first_width) break;
    }
    if (run_is_private_key(chars)) {
      // An armour's checksum line ("=abcd") right after the body goes with it.
      const std::size_t j = end < text.size() && text[end] == '\n' ? end + 1 : end + escaped_break(text, end);
      std::size_t w = 0;
      if (j > end && j < text.size() && text[j] == '=') {
        const std::size_t to = key_token_end(text, j, w);
        if (to != std::string_view::npos && w == 4) end = to;
      }
      spans.push_back({begin, end});
    }
    i = end;
  }
}

// --- dumps ------------------------------------------------------------------------------
// `xxd`, `xxd -p`, `xxd -i`, `hexdump -C`, `hexdump`, `od -c`, `od -x`, `od -t x1`: a key
// shown byte by byte. A run of dump lines whose bytes hold a private key goes whole, its
// text column too.

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = static_cast<char>(c | 0x20);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

bool is_hex_char(char c) { return hex_value(c) >= 0; }

constexpr std::size_t kMaxDumpLineBytes = 32;  // bytes a dump line shows, at most

// The bytes one dump line shows, and the same with each 16-bit word's bytes swapped (what
// `hexdump` and `od -x` print on a little-endian machine). False when the line is no dump
// line.
bool read_dump_line(std::string_view line, std::string& bytes, std::string& swapped) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  // An offset: hexadecimal or octal digits, then a colon or white space.
  std::size_t j = i;
  while (j < line.size() && is_hex_char(line[j])) ++j;
  const bool offset = j - i >= 6 && j < line.size() && (line[j] == ':' || line[j] == ' ');
  if (!offset) {
    // `xxd -p`: hexadecimal digits alone; `xxd -i`: "0x2d, 0x2d, …".
    if (j == line.size() && j - i >= 16 && (j - i) % 2 == 0) {
      for (std::size_t k = i; k + 1 < j; k += 2)
        bytes += static_cast<char>(hex_value(line[k]) * 16 + hex_value(line[k + 1]));
      swapped = bytes;
      return true;
    }
    for (std::size_t k = i; k < line.size();) {
      if (!line.substr(k).starts_with("0x") || k + 4 > line.size() || !is_hex_char(line[k + 2]) ||
          !is_hex_char(line[k + 3]))
        return false;
      bytes += static_cast<char>(hex_value(line[k + 2]) * 16 + hex_value(line[k + 3]));
      k += 4;
      if (k < line.size() && line[k] == ',') ++k;
      while (k < line.size() && line[k] == ' ') ++k;
    }
    swapped = bytes;
    return bytes.size() >= 4;
  }
  std::size_t k = line[j] == ':' ? j + 1 : j;
  const std::size_t data = k;
  // Hexadecimal bytes or 16-bit words, until the text column.
  while (k < line.size() && bytes.size() < kMaxDumpLineBytes) {
    while (k < line.size() && line[k] == ' ') ++k;
    std::size_t e = k;
    while (e < line.size() && is_hex_char(line[e])) ++e;
    const std::size_t n = e - k;
    if (n == 0 || (e < line.size() && line[e] != ' ') || (n != 2 && n != 4 && n != 8)) break;
    for (std::size_t h = k; h < e; h += 2) bytes += static_cast<char>(hex_value(line[h]) * 16 + hex_value(line[h + 1]));
    for (std::size_t h = k; h < e; h += 4) {
      if (h + 4 <= e) {
        swapped += static_cast<char>(hex_value(line[h + 2]) * 16 + hex_value(line[h + 3]));
        swapped += static_cast<char>(hex_value(line[h]) * 16 + hex_value(line[h + 1]));
      } else {
        swapped += static_cast<char>(hex_value(line[h]) * 16 + hex_value(line[h + 1]));
      }
    }
    k = e;
  }
  if (!bytes.empty()) return true;
  // `od -c`: cells four columns wide, a character, an escape or three octal digits.
  for (k = data; k < line.size(); k += 4) {
    const std::string_view cell = trim(line.substr(k, 4));
    if (cell.empty()) {
      bytes += ' ';
    } else if (cell.size() == 1) {
      bytes += cell[0];
    } else if (cell.size() == 2 && cell[0] == '\\') {
      const char e = cell[1];
      bytes += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
    } else if (cell.size() == 3 && std::all_of(cell.begin(), cell.end(), [](char c) { return c >= '0' && c <= '7'; })) {
      bytes += static_cast<char>(((cell[0] - '0') << 6) | ((cell[1] - '0') << 3) | (cell[2] - '0'));
    } else {
      return false;
    }
  }
  swapped = bytes;
  return !bytes.empty();
}

bool bytes_hold_private_key(std::string_view bytes) {
  return holds_key_marker(bytes) || bytes.find(std::string_view("openssh-key-v1\0", 15)) != std::string_view::npos ||
         bytes.find("Private-Lines:") != std::string_view::npos ||
         decodes_to_private_key(bytes.substr(0, kSignatureBytes));
}

void find_dumped_keys(std::string_view text, std::vector<Span>& spans) {
  std::string bytes;
  std::string swapped;
  std::string line_bytes;
  std::string line_swapped;
  std::size_t block_begin = 0;
  std::size_t block_end = 0;
  const auto close_block = [&] {
    if (!bytes.empty() && (bytes_hold_private_key(bytes) || bytes_hold_private_key(swapped)))
      spans.push_back({block_begin, block_end});
    bytes.clear();
    swapped.clear();
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size());
    std::size_t content = end;
    while (content > at && is_blank(text[content - 1])) --content;
    line_bytes.clear();
    line_swapped.clear();
    if (read_dump_line(text.substr(at, content - at), line_bytes, line_swapped)) {
      if (bytes.empty()) block_begin = at;
      bytes += line_bytes;
      swapped += line_swapped;
      block_end = content;
    } else if (text.substr(at, content - at) != "*") {  // `od` and `hexdump` write "*" for repeats
      close_block();
    }
    at = end + 1;
  }
  close_block();
}

// What `openssl pkey -text` prints of a key: "Private-Key: (2048 bit, 2 primes)", then its
// members, each a label ("privateExponent:", "ASN1 OID: prime256v1") and indented lines of
// hexadecimal pairs.
bool is_hex_pairs_line(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.size() < 2 || line.empty() || !is_blank(line[0])) return false;
  for (std::size_t i = 0; i < t.size(); i += 3) {
    if (i + 1 >= t.size() || !is_hex_char(t[i]) || !is_hex_char(t[i + 1])) return false;
    if (i + 2 < t.size() && t[i + 2] != ':') return false;
  }
  return true;
}

bool is_member_label(std::string_view line) {
  constexpr std::size_t kMaxLabel = 40;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > kMaxLabel || !is_alpha(line[0])) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return is_alnum(c) || c == ' ' || c == '-'; });
}

void find_openssl_key_texts(std::string_view text, std::vector<Span>& spans) {
  static constexpr std::string_view kHeader = "Private-Key:";
  std::size_t read_to = 0;  // a header inside lines already read leads to no others
  for (std::size_t at = text.find(kHeader); at != std::string_view::npos; at = text.find(kHeader, at + 1)) {
    if (at < read_to) continue;
    std::size_t end = at + kHeader.size();
    bool hex_seen = false;
    for (std::size_t pos = std::min(text.find('\n', at), text.size()); pos < text.size();) {
      const std::size_t next = std::min(text.find('\n', pos + 1), text.size());
      std::string_view line = text.substr(pos + 1, next - pos - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (is_hex_pairs_line(line)) {
        hex_seen = true;
      } else if (!is_member_label(line)) {
        break;
      }
      end = pos + 1 + line.size();
      pos = next;
    }
    read_to = end;
    if (hex_seen) spans.push_back({at, end});
  }
}

// "Private-Lines: N" and the lines after it: the private half of a PuTTY key.
void find_putty_private_lines(std::string_view text, std::vector<Span>& spans) {
  static constexpr std::string_view kPrivateLines = "Private-Lines:";
  for (std::size_t at = text.find(kPrivateLines); at != std::string_view::npos; at = text.find(kPrivateLines, at + 1)) {
    const std::optional<Line> line = line_near(text, at);
    const std::string shape = line ? prefix_shape(text.substr(line->begin, at - line->begin)) : std::string();
    spans.push_back({at, std::max(block_end(text, at + kPrivateLines.size(), shape), at + kPrivateLines.size())});
  }
}

// --- secret settings ----------------------------------------------------------------------

constexpr std::size_t kMaxNameBytes = 64;

inline bool is_name_char(char c) { return has(c, kNameChar); }

// The last two words of a name, split at non-alphanumerics, camelCase ("authToken",
// "APIKey") and between letters and digits; words of digits alone are dropped.
struct LastWords {
  std::string_view last;
  std::string_view previous;
  int count = 0;
};

LastWords last_words(std::string_view name) {
  LastWords w;
  std::size_t begin = 0;
  const auto flush = [&](std::size_t end) {
    if (end > begin && !is_digit(name[begin])) {
      w.previous = w.last;
      w.last = name.substr(begin, end - begin);
      ++w.count;
    }
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      flush(i);
      begin = i + 1;
      continue;
    }
    if (i > begin) {
      const char prev = name[i - 1];
      const bool upper = c >= 'A' && c <= 'Z';
      const bool prev_lower = prev >= 'a' && prev <= 'z';
      const bool prev_upper = prev >= 'A' && prev <= 'Z';
      const bool next_lower = i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z';
      if ((upper && prev_lower) || (upper && prev_upper && next_lower) || (is_digit(c) != is_digit(prev))) {
        flush(i);
        begin = i;
      }
    }
  }
  flush(name.size());
  return w;
}

constexpr std::array<std::string_view, 20> kSecretWords = {
    "token",      "secret",      "password",  "passwd",       "pwd",       "passphrase",  "passcode",
    "credential", "credentials", "auth",      "apikey",       "authtoken", "accesstoken", "refreshtoken",
    "secretkey",  "privatekey",  "accesskey", "clientsecret", "psk",       "pat"};
// The words before "key" that make it a secret key rather than a map key or a key's id.
constexpr std::array<std::string_view, 24> kKeyQualifiers = {
    "api",          "private", "secret",  "access", "account", "auth",    "client", "signing",
    "encryption",   "master",  "session", "shared", "app",     "license", "ssh",    "storage",
    "subscription", "hmac",    "jwt",     "sas",    "service", "deploy",  "admin",  "consumer"};
constexpr std::array<std::string_view, 6> kSecretSuffixes = {"password", "passwd", "token",
                                                             "secret",   "apikey", "passphrase"};

bool one_of_chars(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Equal, letters compared without case.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view w) {
  return std::any_of(set.begin(), set.end(), [&](std::string_view s) { return ieq(w, s); });
}

bool is_authorization(std::string_view name) { return ieq(name, "authorization") || ieq(name, "proxy-authorization"); }

// The members of a JSON Web Key that hold its private part.
bool is_jwk_private_member(std::string_view name) {
  return name == "d" || name == "p" || name == "q" || name == "dp" || name == "dq" || name == "qi" || name == "k";
}

// A value that only points at a secret kept elsewhere, or says nothing: it stays.
bool says_nothing(std::string_view v) {
  if (v.empty() || v.starts_with(kRedactedMark) || v.starts_with(kPrivateKeyMark)) return true;
  if (v[0] == '$' && v.size() > 1 && (is_alpha(v[1]) || v[1] == '_' || v[1] == '{' || v[1] == '(')) return true;
  if (v.starts_with("{{") || v.starts_with("/") || v.starts_with("~/") || v.starts_with("./") || v.starts_with("../"))
    return true;
  if (v.size() >= 2 && ((v.front() == '%' && v.back() == '%') || (v.front() == '<' && v.back() == '>'))) return true;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c == '*'; })) return true;
  for (std::string_view literal : {"true", "false", "yes", "no", "on", "off", "null", "nil", "none", "undefined"}) {
    if (ieq(v, literal)) return true;
  }
  return false;
}

// A quote at `at`, plain or escaped (`"`, `\"`, `\\\"`): its length, or 0.
std::size_t quote_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '"' || text[at] == '\'') return 1;
  const std::size_t run = backslash_run(text, at);
  if (run > 0 && at + run < text.size() && (text[at + run] == '"' || text[at + run] == '\'')) return run + 1;
  return 0;
}

// The quote that ends right before `at`, if one does: its length, or 0.
std::size_t quote_before(std::string_view text, std::size_t at) {
  if (at == 0 || (text[at - 1] != '"' && text[at - 1] != '\'')) return 0;
  std::size_t b = at - 1;
  while (b > 0 && text[b - 1] == '\\') --b;
  return at - b;
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

bool ends_value(std::string_view text, std::size_t i) {
  const char c = text[i];
  return c == '\n' || c == '\r' || is_quote(c) || escaped_break(text, i) || escaped_blank(text, i) ||
         (c == '\\' && quote_at(text, i));
}

// The end of a quoted value whose quote of `qlen` bytes starts at `open`; npos when the line
// holds no closing quote.
constexpr std::size_t kMaxQuotedBytes = 4096;

std::size_t closing_quote(std::string_view text, std::size_t open, std::size_t qlen) {
  const std::string_view quote = text.substr(open, qlen);
  for (std::size_t i = open + qlen; i < text.size() && text[i] != '\n' && i - open <= kMaxQuotedBytes; ++i) {
    if (qlen == 1 && text[i] == '\\') {
      ++i;  // an escaped character inside
      continue;
    }
    if (text.substr(i).starts_with(quote) && (qlen == 1 || text[i - 1] != '\\')) return i;
  }
  return std::string_view::npos;
}

// An unquoted value from `v`: to the end of the line for `name = value` and `name: value`
// (a value may hold spaces there), otherwise to the first white space or delimiter.
std::size_t bare_value_end(std::string_view text, std::size_t v, bool to_line_end) {
  std::size_t i = v;
  while (i < text.size() && !ends_value(text, i)) {
    const char c = text[i];
    if (to_line_end) {
      if ((c == ' ' || c == '\t') && i + 1 < text.size() && text[i + 1] == '#') break;
      if ((c == ',' && (i + 1 >= text.size() || text[i + 1] == ' ')) || c == '}' || c == ']') break;
    } else if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == ',' || c == ')' || c == '}' ||
               c == ']' || c == '<' || c == '>') {
      break;
    }
    ++i;
  }
  while (i > v && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  return i;
}

// The value of the next word (`--password value`, `.netrc`'s `password value`).
std::optional<Span> next_word_value(std::string_view text, std::size_t after_name) {
  if (after_name >= text.size() || (text[after_name] != ' ' && text[after_name] != '\t')) return std::nullopt;
  const std::size_t v = skip_blanks(text, after_name);
  if (v >= text.size() || text[v] == '-') return std::nullopt;
  if (const std::size_t q = quote_at(text, v)) {
    const std::size_t close = closing_quote(text, v, q);
    if (close == std::string_view::npos) return std::nullopt;
    return Span{v + q, close};
  }
  return Span{v, bare_value_end(text, v, false)};
}

// Whether `at` starts the first word of its line, and the word before it on that line.
struct LineWords {
  std::string_view previous;
  bool name_first = false;
};

// The start of the line `at` is on, looked for at most kMaxPrefixBytes back: npos when it
// lies further.
std::size_t nearby_line_begin(std::string_view text, std::size_t at) {
  const std::size_t from = at > kMaxPrefixBytes ? at - kMaxPrefixBytes : 0;
  const std::size_t nl = text.substr(from, at - from).rfind('\n');
  if (nl != std::string_view::npos) return from + nl + 1;
  return from == 0 ? 0 : std::string_view::npos;
}

LineWords line_words(std::string_view text, std::size_t at) {
  const std::size_t line_begin = nearby_line_begin(text, at);
  const std::size_t b = line_begin == std::string_view::npos ? at - kMaxPrefixBytes : line_begin;
  LineWords w;
  w.name_first = line_begin != std::string_view::npos && skip_blanks(text, b) == at;
  std::size_t e = at;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  std::size_t s = e;
  while (s > b && !is_blank(text[s - 1])) --s;
  w.previous = text.substr(s, e - s);
  return w;
}

// `.netrc` keeps `machine … login … password …` on one line or spread over several.
bool in_netrc_entry(std::string_view text, std::size_t at, bool name_first) {
  const std::size_t line_begin = nearby_line_begin(text, at);
  const std::size_t window = at > kMaxPrefixBytes ? at - kMaxPrefixBytes : 0;
  const std::size_t from = name_first || line_begin == std::string_view::npos ? window : line_begin;
  const std::string_view before = text.substr(from, at - from);
  return before.find("machine ") != std::string_view::npos || before.find("login ") != std::string_view::npos ||
         (!name_first && before.find("default ") != std::string_view::npos);
}

// A YAML block (`key: |` and the lines indented under it).
std::optional<Span> yaml_block(std::string_view text, std::size_t name_begin, std::size_t after_indicator) {
  std::size_t i = after_indicator;
  while (i < text.size() && (text[i] == '-' || text[i] == '+' || is_digit(text[i]))) ++i;
  i = skip_blanks(text, i);
  if (i < text.size() && text[i] == '\r') ++i;
  if (i >= text.size() || text[i] != '\n') return std::nullopt;
  const std::size_t line_begin = nearby_line_begin(text, name_begin);
  if (line_begin == std::string_view::npos) return std::nullopt;
  const std::size_t indent = skip_blanks(text, line_begin) - line_begin;
  std::optional<Span> block;
  std::size_t pos = i + 1;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::size_t content = skip_blanks(text, pos);
    const bool blank = content >= end || (content + 1 == end && text[content] == '\r');
    if (!blank && content - pos <= indent) break;
    if (!blank) block = Span{block ? block->begin : content, end > content && text[end - 1] == '\r' ? end - 1 : end};
    pos = end + 1;
  }
  return block;
}

enum class NameKind { Secret, Authorization, JwkMember };

// A setting's value, and whether it is hidden (a value that says nothing stays, but is still
// stepped over).
struct Setting {
  Span value;
  bool hide = true;
};

Setting setting(std::string_view text, Span value) {
  return {value, !says_nothing(text.substr(value.begin, value.end - value.begin))};
}

// The value a secret-named word at [name_begin, name_end) is set to, if it is a setting.
std::optional<Setting> setting_value(std::string_view text, std::size_t name_begin, std::size_t name_end,
                                     NameKind kind) {
  const std::string_view name = text.substr(name_begin, name_end - name_begin);
  const std::size_t qb = quote_before(text, name_begin);
  std::size_t k = name_end;
  bool quoted_name = false;
  if (qb > 0 && text.substr(k, qb) == text.substr(name_begin - qb, qb)) {
    k += qb;
    quoted_name = true;
  }
  if (kind == NameKind::JwkMember && !quoted_name) return std::nullopt;
  k = skip_blanks(text, k);
  std::size_t op = 0;
  if (k < text.size()) {
    const char c = text[k];
    const char d = k + 1 < text.size() ? text[k + 1] : '\0';
    if (c == '=' && d != '=') {
      op = d == '>' ? 2 : 1;
    } else if (c == ':' && d == '=') {
      op = 2;
    } else if (c == ':' && d != ':' && !(d == '/' && k + 2 < text.size() && text[k + 2] == '/')) {
      op = 1;
    } else if (c == '?' && d == '=') {
      op = 2;
    }
  }
  // A call that sets it: `define('DB_PASSWORD', 'x')`, `setPassword("x")`. Only a quoted
  // value counts here.
  bool call = false;
  if (op == 0 && kind == NameKind::Secret && k < text.size()) {
    const std::size_t open = name_begin - qb;
    std::size_t before = open;
    while (before > 0 && text[before - 1] == ' ') --before;
    if (quoted_name && text[k] == ',' && before > 0 && text[before - 1] == '(') {
      op = 1;
      call = true;
    } else if (!quoted_name && text[k] == '(' && k == name_end) {
      op = 1;
      call = true;
    }
  }
  if (op == 0) {
    if (quoted_name || kind != NameKind::Secret) return std::nullopt;
    if (name_begin > 0 && text[name_begin - 1] == '<' && name_end < text.size() && text[name_end] == '>') {
      const std::string_view rest = text.substr(name_end + 1, kMaxQuotedBytes);
      const std::size_t inner_end = rest.find_first_of("<\n");
      if (inner_end == std::string_view::npos || !rest.substr(inner_end).starts_with("</")) return std::nullopt;
      const std::size_t close = name_end + 1 + inner_end;
      const std::string_view inner = trim(text.substr(name_end + 1, close - name_end - 1));
      const std::size_t b = static_cast<std::size_t>(inner.data() - text.data());
      return setting(text, Span{b, b + inner.size()});
    }
    const LineWords w = line_words(text, name_begin);
    const bool flag = name.starts_with("--");
    const bool netrc = (name == "password" || name == "passwd") && in_netrc_entry(text, name_begin, w.name_first);
    const bool server_conf = w.name_first && (name == "requirepass" || name == "masterauth");
    const bool setenv = w.previous == "setenv";
    if (!flag && !netrc && !server_conf && !setenv) return std::nullopt;
    const auto v = next_word_value(text, name_end);
    if (!v) return std::nullopt;
    return setting(text, *v);
  }
  std::size_t v = k + op;
  const bool blank_after = v < text.size() && (text[v] == ' ' || text[v] == '\t');
  v = skip_blanks(text, v);
  if (v >= text.size() || (call && !quote_at(text, v))) return std::nullopt;
  std::size_t begin = v;
  std::size_t end = v;
  if (const std::size_t q = quote_at(text, v)) {
    // The quote that closes the string the name sits in (`grep "token:" f`): no value.
    if (!quoted_name && qb > 0 && text.substr(v, q) == text.substr(name_begin - qb, qb)) return std::nullopt;
    const std::size_t close = closing_quote(text, v, q);
    begin = v + q;
    end = close == std::string_view::npos ? bare_value_end(text, begin, true) : close;
  } else if (text[v] == '|' || text[v] == '>') {
    if (kind != NameKind::Secret) return std::nullopt;
    const auto block = yaml_block(text, name_begin, v + 1);
    if (!block) return std::nullopt;
    return setting(text, *block);
  } else if (text[v] == '{' || text[v] == '[') {
    return std::nullopt;
  } else {
    end = bare_value_end(text, v, blank_after && !quoted_name && !name.starts_with("-"));
  }
  if (kind == NameKind::Authorization) {
    // Keep the scheme: "Bearer [redacted]".
    std::size_t s = begin;
    while (s < end && is_alpha(text[s])) ++s;
    if (s > begin && s < end && text[s] == ' ') begin = skip_blanks(text, s);
  }
  return setting(text, Span{begin, end});
}

// `curl -u user:password`, `--user user:password`: the password.
std::optional<Span> user_option_password(std::string_view text, std::size_t name_end, std::string_view name) {
  if (name != "-u" && name != "--user") return std::nullopt;
  std::size_t v = name_end;
  if (v < text.size() && text[v] == '=') ++v;
  v = skip_blanks(text, v);
  const std::size_t q = quote_at(text, v);
  const std::size_t from = v + q;
  const std::size_t end = q ? closing_quote(text, v, q) : bare_value_end(text, from, false);
  if (end == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.substr(from, end - from).find(':');
  if (colon == std::string_view::npos || from + colon + 1 >= end) return std::nullopt;
  return Span{from + colon + 1, end};
}

void find_secret_settings(std::string_view text, std::vector<Span>& spans) {
  const bool jwk = text.find("\"kty\"") != std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_name_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && is_name_char(text[j])) ++j;
    const std::string_view name = text.substr(i, j - i);
    if (const auto password = user_option_password(text, j, name)) {
      if (!says_nothing(text.substr(password->begin, password->end - password->begin))) spans.push_back(*password);
      i = std::max(j, password->end);
      continue;
    }
    std::optional<NameKind> kind;
    if (name.size() <= kMaxNameBytes) {
      if (is_authorization(name)) {
        kind = NameKind::Authorization;
      } else if (is_secret_name(name) || name == "requirepass" || name == "masterauth") {
        kind = NameKind::Secret;
      } else if (jwk && is_jwk_private_member(name)) {
        kind = NameKind::JwkMember;
      }
    }
    if (kind) {
      if (const auto v = setting_value(text, i, j, *kind)) {
        if (v->hide) spans.push_back(v->value);
        i = std::max(j, v->value.end);
        continue;
      }
    }
    i = j;
  }
}

// The password of `scheme://user:password@host`.
void find_url_passwords(std::string_view text, std::vector<Span>& spans) {
  constexpr std::size_t kMaxUserInfoBytes = 256;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const std::size_t from = at + 3;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = from; i < text.size() && i - from <= kMaxUserInfoBytes; ++i) {
      const char c = text[i];
      if (c == '@') {
        if (colon != std::string_view::npos && i > colon + 1 && !says_nothing(text.substr(colon + 1, i - colon - 1)))
          spans.push_back({colon + 1, i});
        break;
      }
      if (c == '/' || c == '?' || c == '#' || is_blank(c) || c == '\n' || is_quote(c) || c == '<' || c == '>' ||
          c == '\\')
        break;
      if (c == ':' && colon == std::string_view::npos) colon = i;
    }
  }
}

// --- provider tokens ----------------------------------------------------------------------

enum class Chars : std::uint8_t { Alnum, AlnumUnderscore, UrlSafe, UrlSafeDot, UpperDigit, Hex, SlackToken, Path };

bool in_class(Chars cls, char c) {
  switch (cls) {
    case Chars::Alnum: return is_alnum(c);
    case Chars::AlnumUnderscore: return is_alnum(c) || c == '_';
    case Chars::UrlSafe: return is_alnum(c) || c == '_' || c == '-';
    case Chars::UrlSafeDot: return is_alnum(c) || c == '_' || c == '-' || c == '.';
    case Chars::UpperDigit: return (c >= 'A' && c <= 'Z') || is_digit(c);
    case Chars::Hex: return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    case Chars::SlackToken: return is_alnum(c) || c == '-';
    case Chars::Path: return is_alnum(c) || c == '/' || c == '_' || c == '-';
  }
  return false;
}

struct TokenShape {
  std::string_view prefix;
  Chars body;
  std::uint16_t min;  // characters after the prefix
  std::uint16_t max;
  bool keep_prefix = false;  // a URL whose host may stay: only its secret path goes
};

// Shapes as each provider documents its tokens. A token must start a word; its body may not
// run on past `max` characters of its class.
constexpr TokenShape kTokenShapes[] = {
    // GitHub: ghp_ (personal), gho_ (OAuth), ghu_ (user-to-server), ghs_ (server-to-server),
    // ghr_ (refresh) + 36 characters, which may grow to 255 in all; fine-grained tokens
    // github_pat_ + 22 + "_" + 59.
    {"ghp_", Chars::AlnumUnderscore, 36, 251},
    {"gho_", Chars::AlnumUnderscore, 36, 251},
    {"ghu_", Chars::AlnumUnderscore, 36, 251},
    {"ghs_", Chars::AlnumUnderscore, 36, 251},
    {"ghr_", Chars::AlnumUnderscore, 36, 251},
    {"github_pat_", Chars::AlnumUnderscore, 82, 244},
    // GitLab: personal, project and group access tokens glpat- + 20 or more (newer ones carry
    // dotted parts); OAuth application secrets, deploy, runner, pipeline trigger, CI build,
    // incoming mail, feed and agent tokens.
    {"glpat-", Chars::UrlSafeDot, 20, 255},
    {"gloas-", Chars::UrlSafeDot, 20, 255},
    {"gldt-", Chars::UrlSafeDot, 20, 255},
    {"glrt-", Chars::UrlSafeDot, 20, 255},
    {"glptt-", Chars::UrlSafeDot, 20, 255},
    {"glcbt-", Chars::UrlSafeDot, 20, 255},
    {"glimt-", Chars::UrlSafeDot, 20, 255},
    {"glft-", Chars::UrlSafeDot, 20, 255},
    {"glagent-", Chars::UrlSafeDot, 20, 255},
    // AWS access key ids: AKIA (long-lived), ASIA (temporary, STS), ABIA (STS service bearer
    // token), ACCA (context-specific) + 16; the secret key beside them is handled apart.
    {"AKIA", Chars::UpperDigit, 16, 16},
    {"ASIA", Chars::UpperDigit, 16, 16},
    {"ABIA", Chars::UpperDigit, 16, 16},
    {"ACCA", Chars::UpperDigit, 16, 16},
    // Google: API keys AIza + 35; OAuth client secrets GOCSPX- + 28; OAuth access tokens ya29.
    {"AIza", Chars::UrlSafe, 35, 35},
    {"GOCSPX-", Chars::UrlSafe, 28, 64},
    {"ya29.", Chars::UrlSafeDot, 30, 2048},
    // Slack: bot, user, workspace app, refresh, legacy and rotating tokens, app-level tokens;
    // incoming webhooks and workflow triggers (the host stays, the secret path goes).
    {"xoxb-", Chars::SlackToken, 10, 255},
    {"xoxp-", Chars::SlackToken, 10, 255},
    {"xoxa-", Chars::SlackToken, 10, 255},
    {"xoxr-", Chars::SlackToken, 10, 255},
    {"xoxs-", Chars::SlackToken, 10, 255},
    {"xoxe.xoxp-", Chars::SlackToken, 10, 255},
    {"xoxe-", Chars::SlackToken, 10, 255},
    {"xapp-", Chars::SlackToken, 10, 255},
    {"hooks.slack.com/services/", Chars::Path, 20, 255, true},
    {"hooks.slack.com/workflows/", Chars::Path, 20, 255, true},
    {"hooks.slack.com/triggers/", Chars::Path, 20, 255, true},
    // Discord webhooks: /api/webhooks/<id>/<token>.
    {"discord.com/api/webhooks/", Chars::Path, 20, 255, true},
    {"discordapp.com/api/webhooks/", Chars::Path, 20, 255, true},
    // Stripe: secret and restricted keys, live and test; webhook signing secrets.
    {"sk_live_", Chars::Alnum, 10, 247},
    {"sk_test_", Chars::Alnum, 10, 247},
    {"rk_live_", Chars::Alnum, 10, 247},
    {"rk_test_", Chars::Alnum, 10, 247},
    {"whsec_", Chars::Alnum, 24, 255},
    // OpenAI (sk-proj-, sk-svcacct-, sk-admin-, and the older sk- + 48) and Anthropic
    // (sk-ant-api03-, sk-ant-admin01-, sk-ant-oat01-) secret keys: sk- and a long body.
    {"sk-", Chars::UrlSafe, 32, 255},
    // npm access tokens: npm_ + 36.
    {"npm_", Chars::Alnum, 36, 36},
    // PyPI API tokens: pypi- and a macaroon.
    {"pypi-", Chars::UrlSafe, 50, 1024},
    // Hugging Face user access tokens: hf_ + 34.
    {"hf_", Chars::Alnum, 30, 64},
    // DigitalOcean: personal access tokens dop_v1_, OAuth tokens doo_v1_, refresh tokens
    // dor_v1_ + 64 hexadecimal digits.
    {"dop_v1_", Chars::Hex, 64, 64},
    {"doo_v1_", Chars::Hex, 64, 64},
    {"dor_v1_", Chars::Hex, 64, 64},
    // Twilio API keys: SK + 32 hexadecimal digits (the secret beside one goes by its name).
    {"SK", Chars::Hex, 32, 32},
    // SendGrid API keys: SG. + 22 + "." + 43, 69 characters in all.
    {"SG.", Chars::UrlSafeDot, 66, 66},
    // Shopify: public, custom and private app access tokens, app shared secrets: + 32 hex.
    {"shpat_", Chars::Hex, 32, 32},
    {"shpca_", Chars::Hex, 32, 32},
    {"shppa_", Chars::Hex, 32, 32},
    {"shpss_", Chars::Hex, 32, 32},
    // HashiCorp Vault service, batch and recovery tokens.
    {"hvs.", Chars::UrlSafe, 24, 255},
    {"hvb.", Chars::UrlSafe, 24, 255},
    {"hvr.", Chars::UrlSafe, 24, 255},
    // Tailscale auth and API keys.
    {"tskey-", Chars::UrlSafe, 20, 255},
    // age secret keys.
    {"AGE-SECRET-KEY-1", Chars::UpperDigit, 58, 58},
    // Sentry organisation and user auth tokens.
    {"sntrys_", Chars::UrlSafeDot, 40, 1024},
    {"sntryu_", Chars::Hex, 64, 64},
    // Databricks personal access tokens: dapi + 32 hex.
    {"dapi", Chars::Hex, 32, 32},
    // Postman API keys.
    {"PMAK-", Chars::UrlSafe, 50, 80},
    // Doppler personal, service and CLI tokens.
    {"dp.pt.", Chars::Alnum, 40, 64},
    {"dp.st.", Chars::UrlSafeDot, 40, 128},
    {"dp.ct.", Chars::Alnum, 40, 64},
    // Linear API keys.
    {"lin_api_", Chars::Alnum, 40, 40},
    // Notion integration tokens.
    {"ntn_", Chars::Alnum, 40, 64},
    // Groq API keys.
    {"gsk_", Chars::Alnum, 48, 64},
    // Replicate API tokens.
    {"r8_", Chars::Alnum, 37, 40},
    // Atlassian API tokens.
    {"ATATT3", Chars::UrlSafe, 100, 400},
    // Heroku API keys.
    {"HRKU-", Chars::UrlSafe, 36, 80},
};

// JSON Web Tokens: eyJ… "." … "." … (header and payload are base64url JSON), and longer
// dotted forms (JWE). `scanned` gets where the reading stopped: no token starts before it
// when none starts at `at`.
std::size_t jwt_end(std::string_view text, std::size_t at, std::size_t& scanned) {
  constexpr std::size_t kMinPartChars = 10;
  std::size_t i = at;
  int dots = 0;
  std::size_t part = 0;
  std::size_t first_part = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '.') {
      if (dots == 0) first_part = part;
      if (part == 0 && dots < 1) break;
      ++dots;
      part = 0;
    } else if (is_alnum(c) || c == '_' || c == '-') {
      ++part;
    } else {
      break;
    }
    ++i;
  }
  scanned = i;
  if (dots < 2 || first_part < kMinPartChars) return std::string_view::npos;
  while (i > at && text[i - 1] == '.' && dots > 2) --i;  // a sentence's full stop after it
  return i;
}

constexpr std::size_t kAwsSecretChars = 40;

bool is_aws_secret_char(char c) { return is_alnum(c) || c == '/' || c == '+'; }

// An AWS secret access key on the line of its access key id: 40 characters of base64 on
// their own.
void find_aws_secrets_near(std::string_view text, std::size_t id_at, std::vector<Span>& spans) {
  const std::size_t from = id_at > kMaxPrefixBytes ? id_at - kMaxPrefixBytes : 0;
  const std::size_t nl = text.substr(from, id_at - from).rfind('\n');
  const std::size_t begin = nl == std::string_view::npos ? from : from + nl + 1;
  const std::size_t end = std::min(text.substr(0, std::min(text.size(), id_at + kMaxPrefixBytes)).find('\n', id_at),
                                   std::min(text.size(), id_at + kMaxPrefixBytes));
  std::size_t i = begin;
  while (i < end) {
    if (!is_aws_secret_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < end && is_aws_secret_char(text[j])) ++j;
    if (j - i == kAwsSecretChars && (j == end || text[j] != '=')) spans.push_back({i, j});
    i = j;
  }
}

void find_provider_tokens(std::string_view text, std::vector<Span>& spans) {
  static const auto by_first = [] {
    std::array<std::vector<const TokenShape*>, 256> index;
    for (const TokenShape& s : kTokenShapes) index[static_cast<unsigned char>(s.prefix[0])].push_back(&s);
    return index;
  }();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i > 0 && (is_alnum(text[i - 1]) || text[i - 1] == '_')) continue;
    if (c == 'e' && starts_at(text, i, "eyJ")) {
      std::size_t scanned = i;
      if (const std::size_t end = jwt_end(text, i, scanned); end != std::string_view::npos) {
        spans.push_back({i, end});
        i = end - 1;
      } else {
        if (scanned > i) i = scanned - 1;
      }
      continue;
    }
    for (const TokenShape* s : by_first[static_cast<unsigned char>(c)]) {
      if (!starts_at(text, i, s->prefix)) continue;
      const std::size_t body = i + s->prefix.size();
      std::size_t j = body;
      while (j < text.size() && j - body <= s->max && in_class(s->body, text[j])) ++j;
      const std::size_t n = j - body;
      if (n > s->max) {
        // A run longer than the longest token is a longer word, wherever in it a prefix shows.
        while (j < text.size() && in_class(s->body, text[j])) ++j;
        i = j - 1;
        break;
      }
      if (n < s->min) continue;
      spans.push_back({s->keep_prefix ? body : i, j});
      if (s->body == Chars::UpperDigit && s->min == 16) find_aws_secrets_near(text, i, spans);
      i = j - 1;
      break;
    }
  }
}

}  // namespace

bool is_secret_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  const LastWords w = last_words(name);
  if (w.count == 0 || w.last.size() < 3) return false;
  // Every word and suffix below starts with one of these letters or ends with one of those.
  const char first = static_cast<char>(w.last.front() | 0x20);
  const char end = static_cast<char>(w.last.back() | 0x20);
  if (!one_of_chars(first, "ackprst") && !one_of_chars(end, "denty")) return false;
  if (in(kSecretWords, w.last)) return true;
  if (ieq(w.last, "key") && in(kKeyQualifiers, w.previous)) return true;
  if (ieq(w.last, "pass") && w.count > 1) return true;
  if (w.count == 1) {
    for (std::string_view suffix : kSecretSuffixes) {
      if (w.last.size() > suffix.size() && ieq(w.last.substr(w.last.size() - suffix.size()), suffix)) return true;
    }
  }
  return false;
}

std::string hide_private_keys(std::string_view text) {
  std::vector<Span> spans;
  // A BEGIN line and what follows it as far as it reads as key text, and a body above it
  // when the lines came in reverse order; an END line and the body above it, or below it.
  const auto hide_around = [&](const Marker& m, bool is_end) {
    std::size_t end = m.end;
    if (is_end) {
      end = body_end_below(text, m);
    } else {
      const std::optional<Line> line = line_near(text, m.begin);
      end = block_end(text, m.end, line ? prefix_shape(text.substr(line->begin, m.begin - line->begin)) : "");
    }
    spans.push_back({body_start_above(text, m, is_end), end});
  };
  for (const bool is_end : {false, true}) {
    const std::string_view word = is_end ? "END" : "BEGIN";
    const std::string_view drow = is_end ? "DNE" : "NIGEB";
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
      if (const auto m = marker_at_word(text, at, word); m && m->private_key) hide_around(*m, is_end);
    }
    for (std::size_t at = text.find(drow); at != std::string_view::npos; at = text.find(drow, at + 1)) {
      if (const auto m = reversed_marker_at_word(text, at, drow); m && m->private_key) hide_around(*m, is_end);
    }
  }
  find_putty_private_lines(text, spans);
  find_encoded_keys(text, spans);
  find_dumped_keys(text, spans);
  find_openssl_key_texts(text, spans);
  return replace_spans(text, spans, kPrivateKeyMark);
}

std::string hide_secret_values(std::string_view text) {
  std::vector<Span> spans;
  find_secret_settings(text, spans);
  find_url_passwords(text, spans);
  find_provider_tokens(text, spans);
  return replace_spans(text, spans, kRedactedMark);
}

std::string hide_secrets(std::string_view text) { return hide_secret_values(hide_private_keys(text)); }

json hide_private_keys_in(const json& value) {
  if (value.is_string()) return hide_private_keys(value.get_ref<const std::string&>());
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[hide_private_keys(it.key())] = hide_private_keys_in(it.value());
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(hide_private_keys_in(item));
    return out;
  }
  return value;
}

json hide_secrets_in(const json& value) {
  if (value.is_string()) return hide_secrets(value.get_ref<const std::string&>());
  if (value.is_object()) {
    const bool jwk = value.contains("kty");
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      json member = hide_secrets_in(it.value());
      const bool secret = is_secret_name(it.key()) || (jwk && is_jwk_private_member(it.key()));
      if (secret && member.is_string() && !says_nothing(member.get_ref<const std::string&>())) member = kRedactedMark;
      out[hide_secrets(it.key())] = std::move(member);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(hide_secrets_in(item));
    return out;
  }
  return value;
}

}  // namespace tolk
