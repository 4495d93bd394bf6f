#include "tolk-tools/shell_scanner.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tolk::tools::safety {

namespace {

using Chars = std::u32string_view;

bool is_word_char(char32_t c) {
  return is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'/' || c == U'_';
}

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool ends_with(std::u32string_view s, std::u32string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A here-document whose body starts after the next line end.
struct PendingHereDoc {
  std::u32string delimiter;
  bool expands = true;      // no quoting character appeared in the delimiter word
  bool strip_tabs = false;  // `<<-`
};

class Scanner {
 public:
  Scanner(Chars chars, unsigned depth) : c_(chars), depth_(depth) {}

  // Too deep a text is one `sudo` segment when the word test finds the word, else nothing.
  std::vector<Segment> segments() {
    if (depth_ >= kMaxScanDepth) {
      if (contains_sudo_word(from_code_points(c_))) return {Segment{"sudo"}};
      return {};
    }
    return scan();
  }

 private:
  std::vector<Segment> scan() {
    std::size_t i = 0;
    const std::size_t n = c_.size();
    while (i < n) {
      const char32_t ch = c_[i];
      switch (ch) {
        case U';': case U'&': case U'(': case U')': case U'{': case U'}': case U'|':
          close_segment();
          ++i;
          continue;
        case U'\n':
          close_segment();
          i = pending_.empty() ? i + 1 : read_here_doc_bodies(i + 1);
          continue;
        case U'#':
          if (open_) break;
          while (i < n && c_[i] != U'\n') ++i;  // the newline itself is read normally
          continue;
        case U'\'': {
          std::size_t j = i + 1;
          while (j < n && c_[j] != U'\'') word_.push_back(c_[j++]);
          open_ = true;
          i = j < n ? j + 1 : n;
          continue;
        }
        case U'"':
          i = read_double_quoted(i + 1);
          open_ = true;
          continue;
        case U'\\':
          if (i + 1 >= n) {
            ++i;  // a final lone backslash is dropped
          } else if (c_[i + 1] == U'\n') {
            i += 2;  // line continuation
          } else {
            word_.push_back(c_[i + 1]);
            open_ = true;
            i += 2;
          }
          continue;
        case U'`': {
          auto [inner, next] = take_until(c_, i + 1);
          scan_nested(inner);
          open_ = true;
          i = next;
          continue;
        }
        case U'$':
          if (i + 1 < n && c_[i + 1] == U'(') {
            if (i + 2 < n && c_[i + 2] == U'(') {
              i = take_balanced(c_, i + 2).second;  // arithmetic: nothing runs
            } else {
              auto [inner, next] = take_balanced(c_, i + 2);
              scan_nested(inner);
              i = next;
            }
            open_ = true;
            continue;
          }
          if (i + 1 < n && c_[i + 1] == U'\'') {
            i = read_ansi_quoted(i + 2);
            open_ = true;
            continue;
          }
          break;
        case U'<':
          if (i + 2 < n && c_[i + 1] == U'<' && c_[i + 2] == U'<') {
            // A here-string: its word is read as an ordinary word (so a substitution in it
            // is scanned), never as a here-document delimiter.
            word_.append(U"<<<");
            open_ = true;
            i += 3;
            continue;
          }
          if (i + 1 < n && c_[i + 1] == U'<') {
            i = read_here_doc_operator(i + 2);
            continue;
          }
          break;
        default:
          if (is_whitespace(ch)) {
            close_word();
            ++i;
            continue;
          }
          break;
      }
      word_.push_back(ch);
      open_ = true;
      ++i;
    }
    close_segment();
    return std::move(result_);
  }

  void close_word() {
    if (!open_) return;
    segment_.push_back(from_code_points(word_));
    word_.clear();
    open_ = false;
  }

  void close_segment() {
    close_word();
    if (!segment_.empty()) result_.push_back(std::move(segment_));
    segment_.clear();
  }

  void scan_nested(Chars inner) {
    auto nested = Scanner(inner, depth_ + 1).segments();
    for (auto& s : nested) result_.push_back(std::move(s));
  }

  // After the opening `"`; returns the index past the closing one.
  std::size_t read_double_quoted(std::size_t j) {
    const std::size_t n = c_.size();
    while (j < n) {
      const char32_t ch = c_[j];
      if (ch == U'"') return j + 1;
      if (ch == U'$' && j + 1 < n && c_[j + 1] == U'(') {
        auto [inner, next] = take_balanced(c_, j + 2);
        scan_nested(inner);
        j = next;
        continue;
      }
      if (ch == U'`') {
        auto [inner, next] = take_until(c_, j + 1);
        scan_nested(inner);
        j = next;
        continue;
      }
      if (ch == U'\\' && j + 1 < n) {
        const char32_t esc = c_[j + 1];
        if (esc == U'"' || esc == U'$' || esc == U'\\' || esc == U'`') {
          word_.push_back(esc);
          j += 2;
          continue;
        }
        if (esc == U'\n') {
          j += 2;
          continue;
        }
      }
      word_.push_back(ch);
      ++j;
    }
    return n;
  }

  // After `$'`; no escape is interpreted, an escaped quote does not close.
  std::size_t read_ansi_quoted(std::size_t j) {
    const std::size_t n = c_.size();
    while (j < n && c_[j] != U'\'') {
      if (c_[j] == U'\\' && j + 1 < n) {
        word_.push_back(c_[j + 1]);
        j += 2;
      } else {
        word_.push_back(c_[j++]);
      }
    }
    return j < n ? j + 1 : n;
  }

  // After `<<`; registers the here-document and returns the index past its delimiter word.
  std::size_t read_here_doc_operator(std::size_t j) {
    const std::size_t n = c_.size();
    PendingHereDoc doc;
    if (j < n && c_[j] == U'-') {
      doc.strip_tabs = true;
      ++j;
    }
    while (j < n && c_[j] != U'\n' && is_whitespace(c_[j])) ++j;
    while (j < n && !is_whitespace(c_[j])) {
      const char32_t ch = c_[j++];
      if (ch == U'"' || ch == U'\'' || ch == U'\\') {
        doc.expands = false;
      } else {
        doc.delimiter.push_back(ch);
      }
    }
    if (!doc.delimiter.empty()) pending_.push_back(std::move(doc));
    return j;
  }

  // From the start of the line after the operators' line; returns where scanning goes on.
  std::size_t read_here_doc_bodies(std::size_t pos) {
    const std::size_t n = c_.size();
    for (const auto& doc : pending_) {
      const std::size_t body_start = pos;
      std::size_t next = n;
      while (pos < n) {
        std::size_t end = c_.find(U'\n', pos);
        if (end == Chars::npos) end = n;
        Chars line = c_.substr(pos, end - pos);
        if (doc.strip_tabs) {
          while (!line.empty() && line.front() == U'\t') line.remove_prefix(1);
        }
        pos = end < n ? end + 1 : n;
        if (line == doc.delimiter) {
          next = pos;
          break;
        }
      }
      if (next == n) pos = n;
      if (doc.expands) scan_body_substitutions(c_.substr(body_start, pos - body_start));
    }
    pending_.clear();
    word_.clear();
    open_ = false;
    return pos;
  }

  void scan_body_substitutions(Chars body) {
    std::size_t k = 0;
    while (k < body.size()) {
      const char32_t ch = body[k];
      if (ch == U'\\') {
        k += 2;
      } else if (ch == U'`') {
        auto [inner, next] = take_until(body, k + 1);
        scan_nested(inner);
        k = next;
      } else if (ch == U'$' && k + 1 < body.size() && body[k + 1] == U'(') {
        if (k + 2 < body.size() && body[k + 2] == U'(') {
          k = take_balanced(body, k + 2).second;
        } else {
          auto [inner, next] = take_balanced(body, k + 2);
          scan_nested(inner);
          k = next;
        }
      } else {
        ++k;
      }
    }
  }

  Chars c_;
  unsigned depth_;
  std::u32string word_;
  bool open_ = false;  // a word exists even while empty, as after ''
  Segment segment_;
  std::vector<Segment> result_;
  std::vector<PendingHereDoc> pending_;
};

bool is_assignment_word(std::u32string_view w) {
  const std::size_t eq = w.find(U'=');
  if (eq == std::u32string_view::npos || eq == 0) return false;
  if (w[0] != U'_' && !is_ascii_letter(w[0])) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(eq),
                     [](char32_t c) { return c == U'_' || is_ascii_letter(c) || is_ascii_digit(c); });
}

bool is_keyword(std::string_view w) {
  return one_of(w, {"!", "do", "if", "then", "else", "elif", "time", "while", "until"});
}

bool is_wrapper(std::string_view w) {
  return one_of(w, {"env", "exec", "nice", "xargs", "nohup", "command", "builtin"});
}

bool is_shell_name(std::string_view w) {
  return one_of(w, {"sh", "bash", "dash", "zsh", "ksh", "csh", "tcsh"});
}

bool only_ascii_digits(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string join_words(const Segment& seg, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < seg.size(); ++k) {
    if (k > from) out.push_back(' ');
    out += seg[k];
  }
  return out;
}

bool nested_runs_sudo(std::string_view text, unsigned depth) {
  return is_sudo_command(text) || invokes_sudo(text, depth + 1);
}

bool segment_runs_sudo(const Segment& seg, unsigned depth) {
  std::size_t k = 0;
  while (k < seg.size()) {
    const std::string& word = seg[k];
    const std::u32string w = to_code_points(word);
    const std::u32string_view bare =
        !w.empty() && w.front() == U'\\' ? std::u32string_view(w).substr(1) : std::u32string_view(w);
    if (bare == U"sudo" || (bare.size() >= 5 && ends_with(w, U"/sudo"))) return true;
    if (word == "eval") return nested_runs_sudo(join_words(seg, k + 1), depth);
    if (is_assignment_word(w) || is_keyword(word)) {
      ++k;
      continue;
    }
    if (is_wrapper(word)) {
      ++k;
      while (k < seg.size() && (seg[k].starts_with('-') || only_ascii_digits(seg[k]))) ++k;
      continue;
    }
    // The command word: only a shell's `-c` script is looked into.
    const std::size_t slash = word.rfind('/');
    const std::string_view base =
        slash == std::string::npos ? std::string_view(word) : std::string_view(word).substr(slash + 1);
    if (is_shell_name(base)) {
      auto c = std::find(seg.begin() + static_cast<std::ptrdiff_t>(k) + 1, seg.end(), "-c");
      if (c != seg.end() && c + 1 != seg.end()) return nested_runs_sudo(*(c + 1), depth);
    }
    return false;
  }
  return false;
}

}  // namespace

bool is_sudo_command(std::string_view command) {
  const std::u32string c = to_code_points(trim_start(command));
  if (!c.starts_with(U"sudo")) return false;
  return c.size() == 4 || is_whitespace(c[4]);
}

bool contains_sudo_word(std::string_view text) {
  const std::u32string c = to_code_points(text);
  std::size_t i = 0;
  while (i < c.size()) {
    if (!is_word_char(c[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < c.size() && is_word_char(c[j])) ++j;
    std::u32string_view run(c.data() + i, j - i);
    if (run == U"sudo" || (run.size() > 4 && ends_with(run, U"/sudo"))) return true;
    i = j;
  }
  return false;
}

std::pair<std::u32string, std::size_t> take_until(std::u32string_view chars, std::size_t start) {
  std::size_t end = chars.find(U'`', start);
  if (end == std::u32string_view::npos) {
    return {std::u32string(start < chars.size() ? chars.substr(start) : Chars{}), chars.size()};
  }
  return {std::u32string(chars.substr(start, end - start)), end + 1};
}

std::pair<std::u32string, std::size_t> take_balanced(std::u32string_view chars, std::size_t start) {
  std::u32string out;
  std::size_t level = 1;
  std::size_t i = start;
  const std::size_t n = chars.size();
  while (i < n) {
    const char32_t ch = chars[i];
    if (ch == U'"' || ch == U'\'') {
      out.push_back(ch);
      ++i;
      while (i < n) {
        const char32_t q = chars[i];
        if (ch == U'"' && q == U'\\' && i + 1 < n) {
          out.push_back(q);
          out.push_back(chars[i + 1]);
          i += 2;
          continue;
        }
        out.push_back(q);
        ++i;
        if (q == ch) break;
      }
      continue;
    }
    if (ch == U'(') {
      ++level;
    } else if (ch == U')') {
      if (level == 1) return {std::move(out), i + 1};
      --level;
    } else if (ch == U'\\' && i + 1 < n) {
      out.push_back(ch);
      out.push_back(chars[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(ch);
    ++i;
  }
  return {std::move(out), n};
}

std::vector<Segment> shell_segments_at(std::string_view command, unsigned depth) {
  const std::u32string chars = to_code_points(command);
  return Scanner(chars, depth).segments();
}

bool invokes_sudo(std::string_view command, unsigned depth) {
  if (depth >= kMaxScanDepth) return contains_sudo_word(command);
  for (const auto& seg : shell_segments_at(command, 0)) {
    if (segment_runs_sudo(seg, depth)) return true;
  }
  return false;
}

std::string strip_leading_sudo(std::string_view command) {
  if (!is_sudo_command(command)) return std::string(command);
  const std::u32string c = to_code_points(trim_start(command));
  std::size_t i = 4;  // past `sudo`
  for (;;) {
    while (i < c.size() && is_whitespace(c[i])) ++i;
    std::size_t j = i;
    while (j < c.size() && !is_whitespace(c[j])) ++j;
    std::u32string_view word(c.data() + i, j - i);
    const bool flag_cluster =
        word.size() > 1 && word[0] == U'-' &&
        std::all_of(word.begin() + 1, word.end(), [](char32_t f) {
          return std::u32string_view(U"nSEHbkKA").find(f) != std::u32string_view::npos;
        });
    if (!flag_cluster) break;
    i = j;
  }
  return from_code_points(std::u32string_view(c).substr(i));
}

}  // namespace tolk::tools::safety
