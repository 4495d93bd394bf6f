#include "tolk-tools/shell_read.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"

namespace tolk::tools::safety {

namespace {

// One code point of possibly malformed UTF-8. A malformed byte is read as itself (one byte,
// not white space), so nothing is ever lost or rewritten.
struct CodePoint {
  char32_t cp;
  std::size_t len;
};

CodePoint decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (i + need >= s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

inline bool is_ascii_space(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_space(char32_t c) { return is_ascii_space(c) || (c >= 0x85 && tolk::is_whitespace(c)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_option(std::string_view t) { return t.size() > 1 && t[0] == '-'; }

// Which single characters the quote-ignoring cut cuts at, besides `;`, line feeds, `&&`
// and `||`.
enum class CutAlso { Nothing, Pipes, PipesAndAmpersands };

// The quote-ignoring cut in one pass, trimmed, empties dropped. It gives what cutting the
// whole text at `;`, then line feeds, then `&&`, then `||` (then `|`, then `&`), each cut
// applied to every piece of the one before, gives: those separators share no character but
// `&` and `|`, and a doubled one is taken first from the left, as each cut finds it.
std::vector<std::string> quote_blind_cut(std::string_view text, CutAlso also) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const auto piece = [&](std::size_t end) {
    const std::string_view t = tolk::trim(text.substr(start, end - start));
    if (!t.empty()) out.emplace_back(t);
  };
  static constexpr std::array<bool, 256> kSeparator = [] {
    std::array<bool, 256> out{};
    for (unsigned char c : std::string_view(";\n&|")) out[c] = true;
    return out;
  }();
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && !kSeparator[static_cast<unsigned char>(text[i])]) ++i;
    if (i == text.size()) break;
    const char c = text[i];
    const bool doubled = i + 1 < text.size() && text[i + 1] == c;
    std::size_t len = 0;
    if (c == ';' || c == '\n') {
      len = 1;
    } else if (c == '&' || c == '|') {
      if (doubled) {
        len = 2;
      } else if (c == '|' ? also != CutAlso::Nothing : also == CutAlso::PipesAndAmpersands) {
        len = 1;
      }
    }
    if (len == 0) {
      ++i;
      continue;
    }
    piece(i);
    i += len;
    start = i;
  }
  piece(text.size());
  return out;
}

std::string strip_dot_slash(std::string_view w) {
  while (w.starts_with("./")) w.remove_prefix(2);
  return std::string(w);
}

bool is_rm_srm_unlink(std::string_view w) { return w == "rm" || w == "srm" || w == "unlink"; }

}  // namespace

// --- words and simple commands -------------------------------------------------------

namespace {

// How a byte of a word was written: bare (`1`, the only kind a shell reads as an operator),
// inside double quotes (`d`, where `$` still expands), or inside single quotes or escaped
// (`0`).
constexpr char kBare = '1';
constexpr char kDoubleQuoted = 'd';
constexpr char kLiteral = '0';

// Tokenizing, optionally noting how every byte of every token was written (see above).
Tokens tokenize_marked(std::string_view text, std::vector<std::string>* marks) {
  Tokens out;
  std::string cur, mark;
  bool started = false, in_single = false, in_double = false;
  auto emit = [&] {
    if (started) {
      out.push_back(std::move(cur));
      if (marks != nullptr) marks->push_back(std::move(mark));
    }
    cur.clear();
    mark.clear();
    started = false;
  };
  auto add = [&](std::string_view bytes, char how) {
    cur += bytes;
    if (marks != nullptr) mark.append(bytes.size(), how);
    started = true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const CodePoint c = byte < 0x80 ? CodePoint{byte, 1} : decode_at(text, i);
    const std::string_view raw = text.substr(i, c.len);
    const bool quoted = in_single || in_double;
    if (is_space(c.cp)) {
      if (quoted) {
        add(raw, in_double ? kDoubleQuoted : kLiteral);
      } else {
        emit();
      }
    } else if (c.cp == '"') {
      if (in_single) {
        add(raw, kLiteral);
      } else {
        in_double = !in_double;
        started = true;
      }
    } else if (c.cp == '$' && !quoted && i + 1 < text.size() &&
               (text[i + 1] == '\'' || text[i + 1] == '"')) {
      // `$'..'` and `$".."` read like plain quotes: the `$` goes, the quote is read next.
    } else if (c.cp == '\'') {
      if (in_double) {
        add(raw, kDoubleQuoted);
      } else {
        in_single = !in_single;
        started = true;
      }
    } else if (c.cp == '\\') {
      if (in_single) {
        add(raw, kLiteral);
      } else if (i + 1 < text.size()) {
        const CodePoint next = decode_at(text, i + 1);
        add(text.substr(i + 1, next.len), kLiteral);
        i += 1 + next.len;
        continue;
      }
      // A backslash at the very end is dropped.
    } else {
      // A run of ordinary ASCII characters is taken in one step.
      std::size_t end = i + c.len;
      if (c.len == 1) {
        const auto ordinary = [](char b) {
          return static_cast<unsigned char>(b) < 0x80 && !is_ascii_space(static_cast<unsigned char>(b)) && b != '"' &&
                 b != '\'' && b != '$' && b != '\\';
        };
        while (end < text.size() && ordinary(text[end])) ++end;
      }
      add(text.substr(i, end - i), in_single ? kLiteral : in_double ? kDoubleQuoted : kBare);
      i = end;
      continue;
    }
    i += c.len;
  }
  emit();
  return out;
}

}  // namespace

Tokens tokenize(std::string_view text) { return tokenize_marked(text, nullptr); }

std::string unfold_continuations(std::string_view text) {
  // A body the program reads as data holds no continuation: a quoted body keeps its
  // backslashes, and the delimiter line that ends a body is found before any line is joined.
  std::string s = here_documents_inline(text);
  if (s.find('\\') == std::string::npos) return s;
  auto remove_all = [&s](std::string_view pat) {
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (;;) {
      std::size_t at = s.find(pat, start);
      if (at == std::string::npos) break;
      out.append(s, start, at - start);
      start = at + pat.size();
    }
    out.append(s, start, std::string::npos);
    s = std::move(out);
  };
  remove_all("\\\r\n");
  remove_all("\\\n");
  return s;
}

std::vector<std::string> split_pipeline_commands(std::string_view text) {
  return quote_blind_cut(text, CutAlso::Pipes);
}

std::vector<std::string> split_lists(std::string_view text) {
  return quote_blind_cut(text, CutAlso::Nothing);
}

std::vector<std::string> split_commands_any_shell(std::string_view text) {
  return quote_blind_cut(text, CutAlso::PipesAndAmpersands);
}

namespace {

// None when the word is no redirection; otherwise whether it takes the next word as its
// target. Output: an optional leading `&` or fd digits, then `>` (`>`, `2>>`, `&>`, `2>&1`,
// `>out`); it takes the next word when it ends in `>`. Input: fd digits, then `<`; it takes
// the next word when only `<`s follow the digits.
std::optional<bool> redirection(std::string_view t) {
  std::size_t i = 0;
  if (!t.empty() && t[0] == '&') {
    i = 1;
  } else {
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '>') return t.back() == '>';
  std::size_t d = 0;
  while (d < t.size() && is_digit(t[d])) ++d;
  if (d < t.size() && t[d] == '<') return t.find_first_not_of('<', d) == std::string_view::npos;
  return std::nullopt;
}

}  // namespace

Tokens strip_redirects(Args tokens) {
  Tokens out;
  bool drop_next = false;
  for (const auto& t : tokens) {
    if (drop_next) {
      drop_next = false;
      continue;
    }
    if (auto takes_next = redirection(t)) {
      drop_next = *takes_next;
      continue;
    }
    out.push_back(t);
  }
  return out;
}

bool is_assignment(std::string_view token) {
  const std::size_t eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (is_digit(token[0])) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = token[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string normalize_leader(std::string_view token) {
  std::string_view rest = token;
  while (!rest.empty() && (rest[0] == '{' || rest[0] == '(')) rest.remove_prefix(1);
  if (rest.empty()) return std::string(token);
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::string(rest);
  return std::string(rest.substr(slash + 1));
}

namespace {

std::string prefix_word(std::string_view token) { return tolk::to_lower(normalize_leader(token)); }

bool is_plain_prefix(std::string_view w) {
  static constexpr std::array<std::string_view, 14> words{
      "!", "(", "{", "if", "do", "then", "elif", "else", "while", "until", "nohup", "noglob",
      "nocorrect", "builtin"};
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Each prefix word's own options; `i` points just after the word, the result is the
// index of the next token to look at.
std::size_t skip_env(Args t, std::size_t i) {
  while (i < t.size() && !t[i].empty() && (t[i][0] == '-' || is_assignment(t[i]))) ++i;
  return i;
}

std::size_t skip_exec(Args t, std::size_t i) {
  while (i < t.size() && is_option(t[i])) {
    const bool takes = t[i] == "-a";
    ++i;
    if (takes && i < t.size()) ++i;
  }
  return i;
}

std::size_t skip_simple_options(Args t, std::size_t i) {
  while (i < t.size() && is_option(t[i])) ++i;
  return i;
}

std::size_t skip_nice(Args t, std::size_t i) {
  while (i < t.size() && !t[i].empty() && t[i][0] == '-') {
    const bool takes = t[i] == "-n" || t[i] == "--adjustment";
    ++i;
    if (takes && i < t.size()) ++i;
  }
  return i;
}

std::size_t skip_arch(Args t, std::size_t i) {
  while (i < t.size() && !t[i].empty() && t[i][0] == '-') ++i;
  return i;
}

std::size_t skip_script(Args t, std::size_t i) {
  while (i < t.size() && is_option(t[i])) {
    const bool takes = t[i] == "-t";
    ++i;
    if (takes && i < t.size()) ++i;
  }
  // The typescript file, when a command follows it.
  if (i < t.size() && i + 1 < t.size()) ++i;
  return i;
}

std::size_t skip_timeout(Args t, std::size_t i) {
  while (i < t.size()) {
    const std::string& w = t[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.find('=') != std::string::npos) {
      ++i;
      continue;
    }
    if (w == "-k" || w == "-s" || w == "--kill-after" || w == "--signal") {
      ++i;
      if (i < t.size()) ++i;
      continue;
    }
    if (is_option(w)) {
      ++i;
      continue;
    }
    break;
  }
  if (i < t.size()) ++i;  // the duration
  return i;
}

std::size_t skip_caffeinate(Args t, std::size_t i) {
  while (i < t.size() && is_option(t[i])) {
    const bool takes = t[i] == "-t" || t[i] == "-w";
    ++i;
    if (takes && i < t.size()) ++i;
  }
  return i;
}

}  // namespace

std::size_t skip_sudo(Args tokens, std::size_t index) {
  if (index >= tokens.size() || prefix_word(tokens[index]) != "sudo") return index;
  static constexpr std::array<std::string_view, 12> with_value{
      "-u", "-g", "-h", "-p", "-C", "-D", "--user", "--host", "--group", "--chdir", "--prompt",
      "--close-from"};
  std::size_t i = index + 1;
  while (i < tokens.size() && !tokens[i].empty() && tokens[i][0] == '-') {
    const bool takes =
        std::find(with_value.begin(), with_value.end(), tokens[i]) != with_value.end();
    ++i;
    if (takes && i < tokens.size()) ++i;
  }
  return i;
}

std::size_t skip_command_prefixes(Args tokens, std::size_t start) {
  std::size_t i = start;
  while (i < tokens.size()) {
    if (is_assignment(tokens[i])) {
      ++i;
      continue;
    }
    const std::string w = prefix_word(tokens[i]);
    if (is_plain_prefix(w)) {
      ++i;
    } else if (w == "sudo") {
      i = skip_sudo(tokens, i);
    } else if (w == "env") {
      i = skip_env(tokens, i + 1);
    } else if (w == "exec") {
      i = skip_exec(tokens, i + 1);
    } else if (w == "command" || w == "time") {
      i = skip_simple_options(tokens, i + 1);
    } else if (w == "nice") {
      i = skip_nice(tokens, i + 1);
    } else if (w == "arch") {
      i = skip_arch(tokens, i + 1);
    } else if (w == "script") {
      i = skip_script(tokens, i + 1);
    } else if (w == "timeout") {
      i = skip_timeout(tokens, i + 1);
    } else if (w == "caffeinate") {
      i = skip_caffeinate(tokens, i + 1);
    } else {
      break;
    }
  }
  return i;
}

namespace {

// `$` followed by a name, `{`, `(`, a digit or a special parameter, a backtick, or a brace
// expansion (`{a,b}`): a word holding one is built by the shell from something this reading
// cannot see.
bool holds_expansion(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (word[k] == '`') return true;
    if (word[k] == '{') {
      const std::size_t end = word.find_first_of("{}", k + 1);
      if (end != std::string_view::npos && word[end] == '}' &&
          word.substr(k, end - k).find(',') != std::string_view::npos)
        return true;
    }
    if (word[k] != '$' || k + 1 == word.size()) continue;
    const char c = word[k + 1];
    const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (name || is_digit(c) || std::string_view("{(@*#?!$-=~^+").find(c) != std::string_view::npos)
      return true;
  }
  return false;
}

}  // namespace

namespace {

// The command's leader read from `tokens`, its arguments left out; and where they start
// (past the end when there is no leader).
std::pair<LeaderAndArgs, std::size_t> leader_of(Args tokens, std::size_t start) {
  const std::size_t i = skip_command_prefixes(tokens, start);
  if (i >= tokens.size()) return {LeaderAndArgs{"", {}, i > start}, tokens.size()};
  LeaderAndArgs out;
  out.from_expansion = holds_expansion(tokens[i]);
  out.leader = normalize_leader(tokens[i]);
  out.by_path = tokens[i].find('/') != std::string::npos;
  return {std::move(out), i + 1};
}

}  // namespace

LeaderAndArgs leader_and_args_of(Args tokens, std::size_t start) {
  auto [out, args] = leader_of(tokens, start);
  out.args.assign(tokens.begin() + static_cast<std::ptrdiff_t>(args), tokens.end());
  return out;
}

LeaderAndArgs leader_and_args(std::string_view simple_command) { return *shared_leader_and_args(simple_command); }

void drop_group_close(Tokens& args) {
  if (args.empty()) return;
  std::string& last = args.back();
  if (last.empty() || last.back() != ')' || last.find('(') != std::string::npos) return;
  const std::size_t keep = last.find_last_not_of(')');
  if (keep == std::string::npos) {
    args.pop_back();
  } else {
    last.resize(keep + 1);
  }
}

namespace {

bool is_arrow(char c) { return c == '<' || c == '>'; }

// Length of the redirection operator at the start of `t` (`>`, `2>>`, `&>`, `2>&`, `<<<`,
// `0<`), or 0 when `t` does not begin with one.
std::size_t redirect_operator_length(std::string_view t) {
  std::size_t i = 0;
  if (!t.empty() && t[0] == '&') {
    i = 1;
  } else {
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i >= t.size() || !is_arrow(t[i])) return 0;
  const char arrow = t[i];
  while (i < t.size() && t[i] == arrow) ++i;
  if (i < t.size() && t[i] == '&') ++i;  // `>&2`, `2>&1`, `<&0`
  return i;
}

}  // namespace

namespace {

// Cuts one word at its glued redirections. `quoting` tells how each byte was written (all
// bare when the word's quoting is unknown); only bare bytes are operators. Each piece is
// appended to `out`, and, when given, whether it begins with an operator to `redirect` and
// its quoting to `pieces_quoting`.
void cut_glued(std::string_view word, std::string_view quoting, Tokens& out,
               std::vector<bool>* redirect, std::vector<std::string>* pieces_quoting) {
  const auto is_plain = [&](std::size_t from, std::size_t len) {
    return quoting.substr(from, len).find_first_not_of(kBare) == std::string_view::npos;
  };
  const auto emit = [&](std::size_t from, std::size_t len, bool is_redirect) {
    out.emplace_back(word.substr(from, len));
    if (redirect != nullptr) redirect->push_back(is_redirect);
    if (pieces_quoting != nullptr) pieces_quoting->emplace_back(quoting.substr(from, len));
  };
  std::size_t at = 0;
  while (at < word.size()) {
    const std::string_view rest = word.substr(at);
    std::size_t op = redirect_operator_length(rest);
    if (op > 0 && !is_plain(at, op)) op = 0;
    // A here-string's word is script text: it is kept whole.
    if (op > 0 && rest.substr(0, op).find("<<<") != std::string_view::npos) break;
    std::size_t cut = std::string_view::npos;
    for (std::size_t k = op; k < rest.size(); ++k) {
      if (is_arrow(rest[k]) && is_plain(at + k, 1)) {
        cut = k;
        break;
      }
    }
    if (cut == std::string_view::npos || cut == 0) break;
    emit(at, cut, op > 0);
    at += cut;
  }
  if (at < word.size() || word.empty()) {
    std::size_t op = redirect_operator_length(word.substr(at));
    if (op > 0 && !is_plain(at, op)) op = 0;
    emit(at, word.size() - at, op > 0);
  }
}

}  // namespace

Tokens split_glued_redirects(Args tokens) {
  Tokens out;
  out.reserve(tokens.size());
  for (const auto& token : tokens)
    cut_glued(token, std::string(token.size(), kBare), out, nullptr, nullptr);
  return out;
}

namespace {

// One decision reads the same simple command many times over: every gate does, and within a
// gate so do its leader, redirection, here-string and script readers. The last few readings
// made on this thread are kept by their text, so each is done once; a kept reading is the one
// reading the text again would give.
template <class T, class Read>
std::shared_ptr<const T> kept_reading(std::string_view text, Read read) {
  struct Entry {
    std::string text;
    std::shared_ptr<const T> value;
  };
  constexpr std::size_t kKept = 32;
  thread_local std::array<Entry, kKept> kept;
  thread_local std::size_t next = 0;
  for (const Entry& e : kept) {
    if (e.value && e.text == text) return e.value;
  }
  auto value = std::make_shared<const T>(read(text));
  kept[next] = Entry{std::string(text), value};
  next = (next + 1) % kKept;
  return value;
}

std::shared_ptr<const ShellWords> kept_shell_words(std::string_view simple_command) {
  return kept_reading<ShellWords>(simple_command, [](std::string_view text) {
    std::vector<std::string> marks;
    Tokens tokens = tokenize_marked(text, &marks);
    ShellWords sw;
    sw.words.reserve(tokens.size());
    sw.redirect.reserve(tokens.size());
    sw.quoting.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (std::none_of(tokens[i].begin(), tokens[i].end(), [](char c) { return is_arrow(c); })) {
        // Nothing to cut off: the word stands as it is.
        sw.words.push_back(std::move(tokens[i]));
        sw.redirect.push_back(false);
        sw.quoting.push_back(std::move(marks[i]));
      } else {
        cut_glued(tokens[i], marks[i], sw.words, &sw.redirect, &sw.quoting);
      }
    }
    return sw;
  });
}

}  // namespace

ShellWords shell_words(std::string_view simple_command) { return *kept_shell_words(simple_command); }

std::shared_ptr<const LeaderAndArgs> shared_leader_and_args(std::string_view simple_command) {
  return kept_reading<LeaderAndArgs>(simple_command, [](std::string_view text) {
    return leader_and_args_of(strip_redirects(tokenize(text)), 0);
  });
}

Tokens command_words(std::string_view simple_command) {
  const auto kept = kept_shell_words(simple_command);
  const ShellWords& sw = *kept;
  Tokens out;
  out.reserve(sw.words.size());
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    const auto takes_next = sw.redirect[i] ? redirection(sw.words[i]) : std::nullopt;
    if (!takes_next) {
      out.push_back(sw.words[i]);
    } else if (*takes_next) {
      ++i;
    }
  }
  return out;
}

std::shared_ptr<const LeaderAndArgs> shared_simple_command(std::string_view simple_command) {
  return kept_reading<LeaderAndArgs>(simple_command, [](std::string_view text) {
    // As leader_and_args_of(command_words(text)), the words moved rather than copied twice.
    Tokens words = command_words(text);
    auto [la, args] = leader_of(words, 0);
    la.args.assign(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(args)),
                   std::make_move_iterator(words.end()));
    drop_group_close(la.args);
    return la;
  });
}

LeaderAndArgs read_simple_command(std::string_view simple_command) { return *shared_simple_command(simple_command); }

std::optional<std::string> here_string_script(std::string_view simple_command) {
  if (!is_posix_shell(tolk::to_lower(shared_simple_command(simple_command)->leader))) return std::nullopt;
  const auto kept = kept_shell_words(simple_command);
  const ShellWords& sw = *kept;
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    const std::string& t = sw.words[i];
    if (!sw.redirect[i]) continue;
    const std::size_t d = t.find_first_not_of("0123456789");
    if (d == std::string::npos || t.compare(d, 3, "<<<") != 0) continue;
    if (t.size() > d + 3) return t.substr(d + 3);
    if (i + 1 < sw.words.size()) return sw.words[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::string leading_word(std::string_view text) {
  const std::string_view trimmed = tolk::trim(text);
  // An ASCII run up to white space is its own code points; anything else is decoded.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (static_cast<unsigned char>(trimmed[i]) >= 0x80) break;
    if (is_ascii_white_space(trimmed[i]) || i + 1 == trimmed.size())
      return std::string(trimmed.substr(0, is_ascii_white_space(trimmed[i]) ? i : i + 1));
  }
  const std::u32string cps = tolk::to_code_points(trimmed);
  const auto end = std::find_if(cps.begin(), cps.end(), [](char32_t cp) { return tolk::is_whitespace(cp); });
  return tolk::from_code_points(std::u32string_view(cps.data(), static_cast<std::size_t>(end - cps.begin())));
}

bool has_pipe(std::string_view text) {
  std::string s(text);
  for (std::size_t at = s.find("||"); at != std::string::npos; at = s.find("||", at + 2)) {
    s[at] = ' ';
    s[at + 1] = ' ';
  }
  return s.find('|') != std::string::npos;
}

std::string quote_words(Args words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

// --- the reader: simple commands as a shell cuts them ------------------------------------

namespace {

// The kinds of bracket the reader keeps open.
enum class Level : std::uint8_t {
  Top,
  Subshell,      // `( ... )`, also the inner bracket of `((` and `$((`
  Brace,         // `{ ...; }`
  Substitution,  // `$( ... )`, `<( ... )`, `>( ... )`
  Backticks,     // `` `...` ``
  Parameter,     // `${ ... }`: part of a word, never cut
};

// One open bracket and the simple command being read inside it.
struct Frame {
  Level kind = Level::Top;
  bool emits = true;            // its commands are reported (not nested too deep)
  bool in_substitution = false;
  bool arithmetic = false;      // the body of `$((...))`, and brackets inside it
  // Inside `((` or `$((`, where `<<` is a shift, never a here-document.
  bool no_here_document = false;
  int substitution_depth = 0;
  std::size_t begin = 0;        // where the current simple command began
  bool piped = false;           // the current command reads the output of a pipe
  bool single = false;          // inside '...' (or $'...' when ansi)
  bool ansi = false;
  bool dbl = false;             // inside "..."
  bool word_start = true;       // the next character begins a word
  bool command_start = true;    // no command word yet: `(` opens a subshell, `{` a group
  bool first_word = false;      // the word being read began at command start
  std::size_t word_begin = 0;
  int parens = 0;               // bare `(` inside a word, awaiting their `)`
  int cases = 0;                // open `case ... esac`: a `)` there ends a pattern
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A character after which a word cannot go on: `}` closes a group only when one follows.
bool ends_word(char c) {
  return c == '\0' || is_blank(c) || std::string_view("\n;&|()<>").find(c) != std::string_view::npos;
}

// Words after which a shell still expects a command: `if (...)`, `then { ...; }`, `! (...)`.
bool keeps_command_position(std::string_view word) {
  return tolk::one_of(word, {"!", "if", "then", "else", "elif", "do", "while", "until", "time"});
}

// A here-document as the reader in here-document mode finds it: the operator and its word,
// the body's lines, and where the text goes on after the delimiter line.
struct HereDocument {
  std::size_t op_begin = 0, word_end = 0;
  std::size_t body_begin = 0, body_end = 0, resume = 0;
  std::string delimiter;
  bool quoted = false;            // a quote or backslash in the word: the body is not expanded
  bool strip_tabs = false;        // `<<-`
  std::size_t command_begin = 0;  // where the simple command that holds it begins
  std::size_t depth = 0;          // brackets open at the operator
};

class Cutter {
 public:
  // In here-document mode the bodies of here-documents are found and passed over (not read as
  // commands), and `uncertain` tells when the reading cannot be sure of where one ends.
  explicit Cutter(std::string_view text, bool here_documents = false) : t_(text), here_documents_(here_documents) {
    frames_.emplace_back();
  }

  CommandLine run() {
    while (i_ < t_.size()) step();
    CommandLine out;
    while (frames_.size() > 1) {
      out.open_quote = out.open_quote || frames_.back().single || frames_.back().dbl;
      close(t_.size(), t_.size());
    }
    // A here-document with no line after its operator has an empty body.
    for (HereDocument& d : pending_) {
      d.body_begin = d.body_end = d.resume = t_.size();
      docs_.push_back(std::move(d));
    }
    pending_.clear();
    out.open_quote = out.open_quote || frames_.back().single || frames_.back().dbl;
    cut(frames_.back(), t_.size(), t_.size(), false);
    out.too_deep = too_deep_;
    std::stable_sort(spans_.begin(), spans_.end(),
                     [](const Span& a, const Span& b) { return a.begin < b.begin; });
    for (const Span& s : spans_) {
      const std::string_view text = tolk::trim(t_.substr(s.begin, s.end - s.begin));
      if (!text.empty())
        out.commands.push_back({.text = std::string(text),
                                .in_substitution = s.in_substitution,
                                .piped = s.piped,
                                .arithmetic = s.arithmetic});
    }
    return out;
  }

  const std::vector<HereDocument>& here_documents() const { return docs_; }
  bool uncertain() const { return uncertain_; }
  // The simple command that begins at `begin`, trimmed; empty when none was read there.
  std::string_view command_at(std::size_t begin) const {
    for (const Span& s : spans_)
      if (s.begin == begin) return tolk::trim(t_.substr(s.begin, s.end - s.begin));
    return {};
  }

 private:
  struct Span {
    std::size_t begin, end;
    bool in_substitution, piped, arithmetic;
  };

  char at(std::size_t k) const { return k < t_.size() ? t_[k] : '\0'; }

  void begin_word(Frame& f) {
    if (!f.word_start) return;
    f.word_start = false;
    f.word_begin = i_;
    f.first_word = f.command_start;
  }

  void end_word(Frame& f, std::size_t end) {
    if (f.word_start) return;
    if (f.first_word) {
      const std::string_view word = t_.substr(f.word_begin, end - f.word_begin);
      f.command_start = keeps_command_position(word);
      if (word == "case") ++f.cases;
      if (word == "esac" && f.cases > 0) --f.cases;
    }
    f.first_word = false;
    f.word_start = true;
  }

  // The current simple command of `f` ends at `end`; the next one begins at `next`.
  void cut(Frame& f, std::size_t end, std::size_t next, bool piped) {
    end_word(f, end);
    if (f.emits && end > f.begin) spans_.push_back({f.begin, end, f.in_substitution, f.piped, f.arithmetic});
    f.begin = next;
    f.piped = piped;
    f.word_start = true;
    f.command_start = true;
    f.first_word = false;
    f.parens = 0;
  }

  void push(Level kind, std::size_t begin) {
    const Frame& parent = frames_.back();
    const bool substitution = kind == Level::Substitution || kind == Level::Backticks;
    Frame f;
    f.kind = kind;
    f.substitution_depth = parent.substitution_depth + (substitution ? 1 : 0);
    f.in_substitution = parent.in_substitution || substitution;
    f.arithmetic = parent.arithmetic && kind == Level::Subshell;
    f.no_here_document = parent.no_here_document || f.arithmetic;
    f.emits = parent.emits && f.substitution_depth <= kMaxNesting;
    too_deep_ = too_deep_ || (parent.emits && !f.emits);
    f.begin = begin;
    f.piped = (kind == Level::Subshell || kind == Level::Brace) && parent.piped;
    frames_.push_back(f);
  }

  // Closes the innermost bracket at `end`; what follows it begins at `next`.
  void close(std::size_t end, std::size_t next) {
    const Level kind = frames_.back().kind;
    if (kind != Level::Parameter) cut(frames_.back(), end, end, false);
    frames_.pop_back();
    if (kind == Level::Subshell || kind == Level::Brace) {
      // The group stands for a whole command; a redirection after it is read on its own.
      Frame& parent = frames_.back();
      parent.begin = next;
      parent.word_start = true;
      parent.command_start = false;
      parent.first_word = false;
    }
  }

  // Opens `$(`, `${`, `$((`, `$'` or `$"` at `i_`; false when the `$` is plain text.
  bool dollar(Frame& f) {
    const char next = at(i_ + 1);
    if (next == '(') {
      push(Level::Substitution, i_ + 2);
      i_ += 2;
      // `$((`: arithmetic. Its body is still read as commands (a bracket there may be a
      // subshell zsh runs), marked so that plain arithmetic is known for what it is.
      if (at(i_) == '(') {
        push(Level::Subshell, i_ + 1);
        frames_.back().arithmetic = true;
        frames_.back().no_here_document = true;
        ++i_;
      }
    } else if (next == '{') {
      push(Level::Parameter, i_ + 2);
      i_ += 2;
    } else if (next == '\'' && !f.dbl) {
      f.single = true;
      f.ansi = true;
      i_ += 2;
    } else if (next == '"' && !f.dbl) {
      f.dbl = true;
      i_ += 2;
    } else {
      return false;
    }
    return true;
  }

  void step() {
    Frame& f = frames_.back();
    const char c = t_[i_];
    // Old-style substitution ends at the first unescaped backtick, quoting or not.
    if (f.kind == Level::Backticks && (c == '`' || c == '\\')) {
      if (c == '`') {
        close(i_, i_ + 1);
        ++i_;
      } else {
        if (!f.single && !f.dbl) begin_word(f);
        i_ += 2;
      }
      return;
    }
    if (f.single) {
      if (f.ansi && c == '\\') {
        i_ += 2;
        return;
      }
      if (c == '\'') f.single = f.ansi = false;
      ++i_;
      return;
    }
    if (c == '\\') {
      begin_word(f);
      i_ += 2;  // the escaped character is text, a newline included (a continuation)
      return;
    }
    if (f.dbl) {
      if (c == '"') {
        f.dbl = false;
      } else if (c == '`') {
        push(Level::Backticks, i_ + 1);
      } else if (c == '$' && dollar(f)) {
        return;
      }
      ++i_;
      return;
    }
    if (f.kind == Level::Parameter) {
      if (c == '}') {
        close(i_, i_ + 1);
      } else if (c == '\'') {
        f.single = true;
      } else if (c == '"') {
        f.dbl = true;
      } else if (c == '`') {
        push(Level::Backticks, i_ + 1);
      } else if (c == '$' && dollar(f)) {
        return;
      }
      ++i_;
      return;
    }
    bare(f, c);
  }

  // A character outside quotes in a level that holds commands.
  void bare(Frame& f, char c) {
    const char next = at(i_ + 1);
    switch (c) {
      case '\n':
        cut(f, i_, i_ + 1, false);
        ++i_;
        if (!pending_.empty()) pass_bodies();
        return;
      case ';':
        cut(f, i_, i_ + 1, false);
        ++i_;
        return;
      case '&':
        if (next == '&') {
          cut(f, i_, i_ + 2, false);
          i_ += 2;
        } else if (next == '>') {  // `&>`, `&>>`: a redirection
          end_word(f, i_);
          i_ += at(i_ + 2) == '>' ? 3 : 2;
        } else {
          cut(f, i_, i_ + 1, false);
          ++i_;
        }
        return;
      case '|':
        if (next == '|') {
          cut(f, i_, i_ + 2, false);
          i_ += 2;
        } else {
          const std::size_t len = next == '&' ? 2 : 1;
          cut(f, i_, i_ + len, true);
          i_ += len;
        }
        return;
      case '<':
      case '>':
        if (next == '(') {
          begin_word(f);
          push(Level::Substitution, i_ + 2);
          i_ += 2;
          return;
        }
        if (here_documents_ && c == '<' && next == '<' && at(i_ + 2) != '<') {
          here_document_operator(f);
          return;
        }
        // A redirection operator: `>`, `>>`, `>|`, `>&`, `<`, `<<`, `<<-`, `<<<`, `<&`, `<>`.
        end_word(f, i_);
        ++i_;
        while (i_ < t_.size() && std::string_view("<>&|-").find(t_[i_]) != std::string_view::npos) ++i_;
        return;
      case '(':
        if (f.word_start && f.command_start) {
          push(Level::Subshell, i_ + 1);
          // `((`: arithmetic, where `<<` shifts.
          if (next == '(') frames_.back().no_here_document = true;
        } else {
          begin_word(f);
          ++f.parens;
        }
        ++i_;
        return;
      case ')':
        end_word(f, i_);
        if (f.cases > 0) {
          // The end of a `case` pattern: a command follows it (`a) rm x;;`).
          cut(f, i_, i_ + 1, false);
        } else if (f.parens > 0) {
          --f.parens;
        } else if (f.kind == Level::Subshell || f.kind == Level::Substitution) {
          close(i_, i_ + 1);
        } else {
          begin_word(f);  // a stray `)` is text
        }
        ++i_;
        return;
      case '{':
        if (f.word_start && f.command_start && (next == '\0' || next == '\n' || is_blank(next))) {
          push(Level::Brace, i_ + 1);
        } else {
          begin_word(f);
        }
        ++i_;
        return;
      case '}':
        if (f.kind == Level::Brace && f.word_start && f.command_start && ends_word(next)) {
          close(i_, i_ + 1);
        } else {
          begin_word(f);
        }
        ++i_;
        return;
      case '#':
        if (f.word_start) {
          // A comment ends the command and runs to the end of the line.
          const std::size_t nl = std::min(t_.find('\n', i_), t_.size());
          cut(f, i_, nl, f.piped);
          i_ = nl;
        } else {
          ++i_;
        }
        return;
      case '\'':
        begin_word(f);
        f.single = true;
        ++i_;
        return;
      case '"':
        begin_word(f);
        f.dbl = true;
        ++i_;
        return;
      case '`':
        begin_word(f);
        push(Level::Backticks, i_ + 1);
        ++i_;
        return;
      case '$':
        begin_word(f);
        if (!dollar(f)) ++i_;
        return;
      default:
        if (is_blank(c)) {
          end_word(f, i_);
        } else {
          begin_word(f);
        }
        ++i_;
        return;
    }
  }

  bool in_backticks() const {
    return std::any_of(frames_.begin(), frames_.end(), [](const Frame& f) { return f.kind == Level::Backticks; });
  }

  // The delimiter word at `j` as zsh reads it, when it is one this reading is sure of: plain
  // characters, and quotes or backslashes around plain text. Sets `end` past the word.
  std::optional<std::string> delimiter_word(std::size_t j, std::size_t& end, bool& quoted) const {
    static constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.,:@%+=/-";
    std::string word;
    quoted = false;
    while (j < t_.size()) {
      const char c = t_[j];
      if (kPlain.find(c) != std::string_view::npos) {
        word += c;
        ++j;
      } else if (c == '\\' && j + 1 < t_.size() && t_[j + 1] != '\n') {
        word += t_[j + 1];
        quoted = true;
        j += 2;
      } else if (c == '\'' || c == '"') {
        const std::size_t close = t_.find(c, j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inner = t_.substr(j + 1, close - j - 1);
        const bool plain = std::all_of(inner.begin(), inner.end(), [&](char x) {
          return c == '\'' ? x != '\n' : (x == ' ' || kPlain.find(x) != std::string_view::npos);
        });
        if (!plain) return std::nullopt;
        word += inner;
        quoted = true;
        j = close + 1;
      } else {
        break;
      }
    }
    // Only a shell metacharacter (or the end) ends the word; a `(` may begin a qualifier.
    if (word.empty() ||
        (j < t_.size() && !is_blank(t_[j]) && std::string_view("\n;&|)<>").find(t_[j]) == std::string_view::npos))
      return std::nullopt;
    end = j;
    return word;
  }

  // `<<` or `<<-` and its delimiter word at `i_`; the body follows the line's end.
  void here_document_operator(Frame& f) {
    end_word(f, i_);
    if (f.no_here_document || in_backticks()) uncertain_ = true;
    HereDocument d;
    d.op_begin = i_;
    std::size_t j = i_ + 2;
    d.strip_tabs = at(j) == '-';
    if (d.strip_tabs) ++j;
    while (at(j) == ' ' || at(j) == '\t') ++j;
    std::optional<std::string> word = delimiter_word(j, d.word_end, d.quoted);
    if (!word) {
      uncertain_ = true;
      i_ = j;
      return;
    }
    d.delimiter = std::move(*word);
    d.command_begin = f.begin;
    d.depth = frames_.size();
    i_ = d.word_end;
    pending_.push_back(std::move(d));
  }

  // At the end of a line that holds here-document operators: each body in turn, up to a line
  // that is its delimiter. A line is taken for the delimiter whenever zsh could take it for
  // one (blanks around it ignored), so a body never runs past where zsh ends it: what zsh runs
  // after it is always read. A line ending in a backslash may join the next for zsh, so where
  // one stands the reading is not sure.
  void pass_bodies() {
    for (HereDocument& d : pending_) {
      if (d.depth != frames_.size() || in_backticks()) uncertain_ = true;
      d.body_begin = i_;
      d.body_end = t_.size();
      std::size_t pos = i_;
      while (pos < t_.size()) {
        const std::size_t nl = t_.find('\n', pos);
        const std::size_t line_end = nl == std::string_view::npos ? t_.size() : nl;
        const std::size_t next = nl == std::string_view::npos ? t_.size() : nl + 1;
        const std::string_view line = t_.substr(pos, line_end - pos);
        if (tolk::trim(line) == d.delimiter) {
          d.body_end = pos;
          pos = next;
          break;
        }
        if (!line.empty() && line.back() == '\\') uncertain_ = true;
        pos = next;
      }
      d.resume = pos;
      i_ = pos;
      docs_.push_back(std::move(d));
    }
    pending_.clear();
    frames_.back().begin = i_;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<Frame> frames_;
  std::vector<Span> spans_;
  bool too_deep_ = false;
  bool here_documents_ = false;
  std::vector<HereDocument> pending_;
  std::vector<HereDocument> docs_;
  bool uncertain_ = false;
};

// The length of the expansion that starts at `word[i]` (a `$` or a backtick that is not
// literal), or 0 when there is none: `${...}` and `$(...)` to their matching close, `$NAME`,
// `$1`, `$@` and the like, and a backtick pair.
std::size_t expansion_length(std::string_view word, std::string_view quoting, std::size_t i) {
  const auto live = [&](std::size_t k) { return k < word.size() && quoting[k] != kLiteral; };
  const auto matching = [&](char open, char close) {
    int depth = 0;
    for (std::size_t k = i + 1; k < word.size(); ++k) {
      if (!live(k)) continue;
      if (word[k] == open) ++depth;
      if (word[k] == close && --depth == 0) return k + 1 - i;
    }
    return word.size() - i;
  };
  if (word[i] == '`') {
    for (std::size_t k = i + 1; k < word.size(); ++k)
      if (live(k) && word[k] == '`') return k + 1 - i;
    return word.size() - i;
  }
  if (!live(i + 1)) return 0;
  const char c = word[i + 1];
  if (c == '{') return matching('{', '}');
  if (c == '(') return matching('(', ')');
  const auto name_char = [](char ch, bool first) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || (!first && is_digit(ch));
  };
  if (name_char(c, true)) {
    std::size_t k = i + 2;
    while (live(k) && quoting[k] == quoting[i + 1] && name_char(word[k], false)) ++k;
    return k - i;
  }
  if (is_digit(c) || std::string_view("@*#?!$-").find(c) != std::string_view::npos) return 2;
  return 0;
}

// Values the line gave to names earlier on (`x=rm; $x -rf ~`), as its readers see them.
using Values = std::unordered_map<std::string, std::string>;

// One word taken apart at its expansions: a bare `$IFS` or `${IFS}`, which a shell's field
// splitting turns into a word break, and, when `all`, every other expansion too: a name the
// line gave a value reads as that value (split at blanks), any other expansion as nothing
// (`s${X}ecurity` as `security`, `$X` as no word at all).
std::vector<std::string> taken_apart(std::string_view word, std::string_view quoting, bool all,
                                     const Values& values) {
  std::vector<std::string> pieces;
  std::string cur;
  bool cut = false;
  const auto field_break = [&] {
    if (!cur.empty()) pieces.push_back(std::move(cur));
    cur.clear();
    cut = true;
  };
  for (std::size_t i = 0; i < word.size();) {
    const bool live = quoting[i] != kLiteral && (word[i] == '$' || word[i] == '`');
    const std::size_t len = live ? expansion_length(word, quoting, i) : 0;
    if (len > 0) {
      const std::string_view e = word.substr(i, len);
      if (quoting[i] == kBare && (e == "$IFS" || e == "${IFS}")) {
        field_break();
        i += len;
        continue;
      }
      if (all) {
        const std::string_view name =
            e.starts_with("${") && e.ends_with("}") ? e.substr(2, e.size() - 3) : e.substr(1);
        if (auto it = values.find(std::string(name)); it != values.end()) {
          const std::vector<std::string_view> fields = tolk::split(it->second, ' ');
          for (std::size_t k = 0; k < fields.size(); ++k) {
            if (k > 0) field_break();
            cur += fields[k];
          }
        }
        cut = true;
        i += len;
        continue;
      }
    }
    const std::size_t take = std::max<std::size_t>(len, 1);
    cur.append(word.substr(i, take));
    i += take;
  }
  if (!cur.empty() || !cut) pieces.push_back(std::move(cur));
  return pieces;
}

// A word with a bare brace expansion (`{rm,-rf,/}`, `x{a,b}`) as the words it expands to:
// the first `{...}` holding a bare `,` and no other brace; none when there is no such group.
std::optional<std::vector<std::pair<std::string, std::string>>> brace_words(std::string_view word,
                                                                            std::string_view quoting) {
  for (std::size_t open = 0; open < word.size(); ++open) {
    if (word[open] != '{' || quoting[open] != kBare) continue;
    std::vector<std::size_t> commas;
    std::size_t close = open + 1;
    for (; close < word.size(); ++close) {
      if (quoting[close] != kBare) continue;
      if (word[close] == ',') commas.push_back(close);
      if (word[close] == '{' || word[close] == '}') break;
    }
    if (close == word.size() || word[close] != '}' || commas.empty()) continue;
    std::vector<std::pair<std::string, std::string>> out;
    commas.push_back(close);
    std::size_t from = open + 1;
    for (std::size_t comma : commas) {
      const auto part = [&](std::string_view text) {
        return std::string(text.substr(0, open)) + std::string(text.substr(from, comma - from)) +
               std::string(text.substr(close + 1));
      };
      out.emplace_back(part(word), part(quoting));
      from = comma + 1;
    }
    return out;
  }
  return std::nullopt;
}

// A command read with its expansions taken apart, and its command word when that was one of
// the words taken apart ("" otherwise).
struct Apart {
  std::string text;
  std::string command_word;
};

std::optional<Apart> taken_apart_command(std::string_view simple_command, const Values& values) {
  if (simple_command.find_first_of("$`{") == std::string_view::npos) return std::nullopt;
  const auto kept = kept_shell_words(simple_command);
  const ShellWords& sw = *kept;
  // The command word, found the way read_simple_command finds it.
  Tokens words;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    if (sw.redirect[i]) {
      if (redirection(sw.words[i]).value_or(false)) ++i;
      continue;
    }
    words.push_back(sw.words[i]);
    at.push_back(i);
  }
  const std::size_t k = skip_command_prefixes(words, 0);
  const std::size_t command_at = k < words.size() ? at[k] : sw.words.size();

  // Rebuilt as text: every word single-quoted, so that it reads back as the same word; a
  // redirection keeps its operator bare, so that it still redirects.
  std::string out;
  bool changed = false;
  std::string command_word;
  const auto append = [&out](const std::string& word) {
    if (!out.empty()) out += ' ';
    out += quote_words(Tokens{word});
  };
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    const std::string& w = sw.words[i];
    if (sw.redirect[i]) {
      const std::size_t op = redirect_operator_length(w);
      if (!out.empty()) out += ' ';
      out.append(w, 0, op);
      if (op < w.size()) out += quote_words(Tokens{w.substr(op)});
      continue;
    }
    const bool command = i == command_at;
    std::vector<std::pair<std::string, std::string>> expanded{{w, sw.quoting[i]}};
    if (command) {
      if (auto braces = brace_words(w, sw.quoting[i])) {
        expanded = std::move(*braces);
        changed = true;
      }
    }
    for (const auto& [word, quoting] : expanded) {
      const std::vector<std::string> pieces = taken_apart(word, quoting, command, values);
      if (pieces.size() != 1 || pieces[0] != word) changed = true;
      for (const auto& p : pieces) append(p);
    }
    if (command) command_word = w;
  }
  if (!changed) return std::nullopt;
  const bool word_taken_apart = !command_word.empty() && holds_expansion(command_word);
  return Apart{std::move(out), word_taken_apart ? std::move(command_word) : std::string()};
}

// Names a simple command gives a value to the rest of the line: one made only of
// assignments, or an `export`, `declare`, `typeset` or `readonly` of them.
void remember_values(std::string_view simple_command, Values& values) {
  if (simple_command.find('=') == std::string_view::npos) return;
  const Tokens words = command_words(simple_command);
  std::size_t i = 0;
  if (!words.empty() && tolk::one_of(words[0], {"export", "declare", "typeset", "readonly", "local"})) {
    i = 1;
    while (i < words.size() && words[i].starts_with("-")) ++i;
  }
  if (i == words.size() || !std::all_of(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(), is_assignment))
    return;
  for (; i < words.size(); ++i) {
    const std::size_t eq = words[i].find('=');
    values[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
}

}  // namespace

CommandLine shell_commands(std::string_view text) { return Cutter(text).run(); }

namespace {

// Programs that take what comes on their standard input as data: text to show, count, sort,
// search or encode, never a script or a list of files to open. A here-document given to one
// of them is read as its input, as the same program reading a file would be.
constexpr std::string_view kDataReaders[] = {
    "cat",      "sort",    "uniq", "wc",     "head",    "tail",    "grep",      "egrep",     "fgrep",  "tr",
    "cut",      "column",  "nl",   "fold",   "fmt",     "rev",     "tac",       "paste",     "base64", "xxd",
    "od",       "hexdump", "md5",  "md5sum", "shasum",  "sha1sum", "sha256sum", "sha512sum", "cksum",  "iconv",
    "jq",       "sed",     "awk",  "tee",    "less",    "more",    "diff",      "cmp",       "comm",   "expand",
    "unexpand", "strings", "file", "plutil", "xmllint", "read",    "printf",    "echo",
};

// The simple command takes its standard input as data: a data reader by its name, with no
// argument that names standard input as a file (`sed -f -`, `awk -f /dev/stdin`, where the
// input would be its script).
bool takes_input_as_data(std::string_view simple_command) {
  if (simple_command.empty()) return false;
  const auto read = shared_simple_command(simple_command);
  if (read->from_expansion) return false;
  const std::string program = tolk::to_lower(read->leader);
  if (std::find(std::begin(kDataReaders), std::end(kDataReaders), program) == std::end(kDataReaders)) return false;
  return std::none_of(read->args.begin(), read->args.end(), [](const std::string& a) {
    return a == "-" || a.starts_with("/dev/stdin") || a.starts_with("/dev/fd/0") || a.starts_with("/proc/self/fd/0");
  });
}

// Where the bracket opened just before `start` closes (the index past its `close`), reading
// quotes and backslashes as a shell does; npos when it never closes.
std::size_t bracket_end(std::string_view t, std::size_t start, char open, char close) {
  int level = 1;
  for (std::size_t i = start; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = t.find('\'', i + 1);
      if (i == std::string_view::npos) return i;
    } else if (c == '"') {
      for (++i; i < t.size() && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      if (i >= t.size()) return std::string_view::npos;
    } else if (c == open) {
      ++level;
    } else if (c == close && --level == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Plain text of a body, which the program only reads, stands as one inert word: nothing in
// it is a command, a separator, a quote, an escape, a path or a name any reader looks for.
constexpr std::string_view kPlainText = "'_'";

// The length of the expansion a here-document body expands at `body[i]` (a `$` or a
// backtick): `$(…)` and `$((…))`, `${…}`, `$name` with a subscript, `$1`, `$?` and the like,
// and a backtick pair. 0 where the `$` is a plain character; npos where the reading is not
// sure (an expansion left open, zsh's `$#name`, `$=name`, `$~name`, `$^name`, `$+name`).
std::size_t body_expansion_length(std::string_view body, std::size_t i) {
  const auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  if (body[i] == '`') {
    for (std::size_t k = i + 1; k < body.size(); ++k) {
      if (body[k] == '\\') ++k;
      else if (body[k] == '`') return k + 1 - i;
    }
    return std::string_view::npos;
  }
  if (i + 1 >= body.size()) return 0;
  const char next = body[i + 1];
  if (next == '(' || next == '{') {
    const std::size_t end = bracket_end(body, i + 2, next, next == '(' ? ')' : '}');
    return end == std::string_view::npos ? end : end - i;
  }
  if (std::string_view("#=~^+").find(next) != std::string_view::npos) return std::string_view::npos;
  if (std::isdigit(static_cast<unsigned char>(next)) != 0 ||
      std::string_view("@*?$!-").find(next) != std::string_view::npos)
    return 2;
  if (!name_char(next)) return 0;
  std::size_t k = i + 1;
  while (k < body.size() && name_char(body[k])) ++k;
  if (k < body.size() && body[k] == '[') {
    const std::size_t end = bracket_end(body, k + 1, '[', ']');
    if (end == std::string_view::npos) return end;
    k = end;
  }
  return k - i;
}

// The here-string word for a body: each expansion of an unquoted delimiter's body in double
// quotes, as it would stand on the command line, and the plain text between as kPlainText.
// None where the body's expansions cannot be read for sure.
std::optional<std::string> body_word(std::string_view body, bool expands) {
  if (body.empty()) return std::string("''");
  if (!expands) return std::string(kPlainText);
  std::string out;
  bool literal = false;
  const auto flush = [&] {
    if (literal) out += kPlainText;
    literal = false;
  };
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '\\' && i + 1 < body.size() && std::string_view("$`\\").find(body[i + 1]) != std::string_view::npos) {
      literal = true;
      i += 2;
      continue;
    }
    const std::size_t n = (c == '$' || c == '`') ? body_expansion_length(body, i) : 0;
    if (n == std::string_view::npos) return std::nullopt;
    if (n == 0) {
      literal = true;
      ++i;
      continue;
    }
    flush();
    out += '"';
    out += body.substr(i, n);
    out += '"';
    i += n;
  }
  flush();
  return out;
}

// The body as the program reads it: with `<<-`, each line's leading tabs dropped.
std::string body_text(std::string_view body, bool strip_tabs) {
  if (!strip_tabs) return std::string(body);
  std::string out;
  bool line_start = true;
  for (char c : body) {
    if (line_start && c == '\t') continue;
    line_start = c == '\n';
    out += c;
  }
  return out;
}

}  // namespace

std::string here_documents_inline(std::string_view text) {
  // `<<` that is not part of a here-string's `<<<`.
  bool operator_seen = false;
  for (std::size_t at = text.find("<<"); at != std::string_view::npos && !operator_seen; at = text.find("<<", at + 1))
    operator_seen = (at + 2 >= text.size() || text[at + 2] != '<') && (at == 0 || text[at - 1] != '<');
  if (!operator_seen) return std::string(text);
  Cutter cutter(text, true);
  const CommandLine line = cutter.run();
  if (cutter.uncertain() || cutter.here_documents().empty() || line.too_deep) return std::string(text);
  // A program that runs code, fed by a pipe, may be running a body as its script: the line is
  // read as it stands, every line of every body as a command.
  for (const SimpleCommand& c : line.commands)
    if (c.piped && is_code_reader(tolk::to_lower(shared_simple_command(c.text)->leader))) return std::string(text);
  struct Edit {
    std::size_t begin, end;
    std::string with;
  };
  std::vector<Edit> edits;
  for (const HereDocument& d : cutter.here_documents()) {
    if (!takes_input_as_data(cutter.command_at(d.command_begin))) continue;
    const std::string body = body_text(text.substr(d.body_begin, d.body_end - d.body_begin), d.strip_tabs);
    std::optional<std::string> word = body_word(body, !d.quoted);
    if (!word) continue;
    edits.push_back({d.op_begin, d.word_end, "<<< " + *word});
    edits.push_back({d.body_begin, d.resume, ""});
  }
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(at, e.begin - at));
    out += e.with;
    at = e.end;
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::string> expansions_taken_apart(std::string_view simple_command) {
  auto apart = taken_apart_command(simple_command, {});
  if (!apart) return std::nullopt;
  return std::move(apart->text);
}

namespace {

// The shell's own reading of a text, with each command's reading with expansions taken apart
// after it: the part of commands_to_judge that every second cut shares.
CommandLine read_shell_reading(std::string_view text) {
  CommandLine line = shell_commands(unfold_continuations(text));
  CommandLine out;
  out.open_quote = line.open_quote;
  out.too_deep = line.too_deep;
  // A text read once as arithmetic and once as a command of its own is kept as both.
  std::unordered_set<std::string> seen;
  const auto add = [&](SimpleCommand c) {
    if (seen.insert((c.arithmetic ? "$((" : "") + c.text).second) out.commands.push_back(std::move(c));
  };
  Values values;
  for (SimpleCommand& c : line.commands) {
    std::optional<Apart> apart = taken_apart_command(c.text, values);
    remember_values(c.text, values);
    const bool in_substitution = c.in_substitution, piped = c.piped;
    add(std::move(c));
    if (apart) {
      add({.text = std::move(apart->text),
           .in_substitution = in_substitution,
           .piped = piped,
           .expanded_word = std::move(apart->command_word)});
    }
  }
  return out;
}

// The shell's reading of the text, then the pieces of the second cut it did not give.
CommandLine with_second_cut(const CommandLine& shell, const std::vector<std::string>& pieces) {
  // Views of the shell's commands and of the pieces, which both outlive the set.
  std::unordered_set<std::string_view> seen;
  for (const SimpleCommand& c : shell.commands) seen.insert(c.text);
  CommandLine out;
  out.open_quote = shell.open_quote;
  out.too_deep = shell.too_deep;
  out.commands.reserve(shell.commands.size() + pieces.size());
  out.commands = shell.commands;
  for (const std::string& piece : pieces) {
    if (seen.insert(piece).second) out.commands.push_back({.text = piece});
  }
  return out;
}

}  // namespace

// Every gate asks for the commands of the whole line, so they are kept like a simple
// command's words: the shell's reading once per text, and each second cut beside it.
// A here-document's body is the program's input (here_documents_inline, which the shell's
// reading gets through unfold_continuations): the second cut must not take its lines for
// commands either.
std::shared_ptr<const CommandLine> shared_commands_to_judge(std::string_view text, AlsoCut also) {
  const auto shell = [](std::string_view t) {
    return kept_reading<CommandLine>(t, [](std::string_view u) { return read_shell_reading(u); });
  };
  switch (also) {
    case AlsoCut::Pipeline:
      return kept_reading<CommandLine>(text, [&](std::string_view t) {
        return with_second_cut(*shell(t), split_pipeline_commands(here_documents_inline(t)));
      });
    case AlsoCut::AnyShell:
      return kept_reading<CommandLine>(text, [&](std::string_view t) {
        return with_second_cut(*shell(t), split_commands_any_shell(here_documents_inline(t)));
      });
    case AlsoCut::None:
      break;
  }
  return shell(text);
}

CommandLine commands_to_judge(std::string_view text, AlsoCut also) { return *shared_commands_to_judge(text, also); }

// --- scripts handed to a shell or interpreter ----------------------------------------

bool is_posix_shell(std::string_view lower_leader) {
  return lower_leader == "sh" || lower_leader == "zsh" || lower_leader == "bash";
}

bool is_code_reader(std::string_view program) {
  return is_posix_shell(program) || program.starts_with("python") ||
         tolk::one_of(program, {"dash", "ksh", "csh", "tcsh", "fish", "perl", "ruby", "node", "nodejs", "osascript",
                                "swift", "php", "lua", "tclsh"});
}

std::optional<std::size_t> shell_inline_script_index(Args shell_args) {
  bool armed = false;
  for (std::size_t i = 0; i < shell_args.size(); ++i) {
    const std::string& a = shell_args[i];
    if (std::string_view(a).starts_with("--")) continue;
    if (is_option(a)) {
      if (a.find('c', 1) != std::string::npos) armed = true;
      continue;
    }
    if (armed) return i;
  }
  return std::nullopt;
}

std::optional<std::string> shell_inline_script(Args shell_args) {
  if (auto i = shell_inline_script_index(shell_args)) return shell_args[*i];
  return std::nullopt;
}

namespace {

std::string eval_payload(Args args) {
  std::string out;
  std::size_t size = 0;
  for (const auto& a : args) size += a.size() + 1;
  out.reserve(size);
  bool first = true;
  for (const auto& a : args) {
    if (!a.empty() && a[0] == '-') continue;
    if (!first) out += ' ';
    out += a;
    first = false;
  }
  return out;
}

std::optional<std::string> joined_after_flag(Args args,
                                             std::initializer_list<std::string_view> flags) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string l = tolk::to_lower(args[i]);
    if (std::find(flags.begin(), flags.end(), l) == flags.end()) continue;
    std::string out;
    for (std::size_t k = i + 1; k < args.size(); ++k) {
      if (k > i + 1) out += ' ';
      out += args[k];
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> shell_payloads(std::string_view simple_command) {
  const auto kept = shared_leader_and_args(simple_command);
  const LeaderAndArgs& la = *kept;
  const std::string l = tolk::to_lower(la.leader);
  if (is_posix_shell(l)) {
    if (auto s = shell_inline_script(la.args)) return {*s};
    return {};
  }
  if (l == "eval") return {eval_payload(la.args)};
  return {};
}

std::optional<std::string> interpreter_script(std::string_view lower_leader, Args args) {
  if (is_posix_shell(lower_leader)) return shell_inline_script(args);
  if (lower_leader == "cmd" || lower_leader == "cmd.exe")
    return joined_after_flag(args, {"/c", "/k", "-c"});
  if (lower_leader == "pwsh" || lower_leader == "pwsh.exe" || lower_leader == "powershell" ||
      lower_leader == "powershell.exe")
    return joined_after_flag(args, {"-command", "-c", "-encodedcommand", "-file"});
  return std::nullopt;
}

// --- delete words, xargs, find -------------------------------------------------------

bool is_delete_leader(std::string_view word) {
  return word == "rm" || word == "srm" || word == "shred" || word == "rmdir" ||
         word == "unlink";
}

std::optional<std::size_t> xargs_command_index(Args xargs_args) {
  static constexpr std::array<std::string_view, 17> with_value{
      "-I", "-J", "-L", "-n", "-P", "-R", "-S", "-s", "-E", "-d", "-a", "--arg-file",
      "--max-args", "--delimiter", "--max-chars", "--max-procs", "--process-slot-var"};
  std::size_t i = 0;
  while (i < xargs_args.size()) {
    const std::string& t = xargs_args[i];
    if (t.empty() || t[0] != '-') return i;
    const bool takes = std::find(with_value.begin(), with_value.end(), t) != with_value.end();
    i += takes ? 2 : 1;
  }
  return std::nullopt;
}

std::optional<LeaderAndArgs> xargs_command(Args xargs_args) {
  const auto idx = xargs_command_index(xargs_args);
  if (!idx) return std::nullopt;
  return leader_and_args_of(xargs_args, *idx);
}

bool xargs_is_harmless(Args xargs_args) {
  const auto cmd = xargs_command(xargs_args);
  if (!cmd) return true;
  // Only wrappers after xargs: the program arrives with the input.
  if (cmd->only_prefixes) return false;
  const std::string l = tolk::to_lower(cmd->leader);
  if (is_delete_leader(l) || is_posix_shell(l) || l == "eval" || l == "xargs") return false;
  const auto idx = *xargs_command_index(xargs_args);
  return !runs_delete(xargs_args.subspan(idx));
}

bool xargs_runs_rm(Args xargs_args) {
  for (const auto& a : xargs_args)
    if (is_rm_srm_unlink(strip_dot_slash(a))) return true;
  // The command xargs runs, read like the program given on its own: `/bin/rm`, `sudo rm`,
  // `sh -c 'rm "$@"'`.
  const auto idx = xargs_command_index(xargs_args);
  return idx && runs_delete(xargs_args.subspan(*idx));
}

bool has_xargs_rm(std::string_view text) {
  const auto line = shared_commands_to_judge(text, AlsoCut::AnyShell);
  for (const SimpleCommand& c : line->commands) {
    const auto la = shared_simple_command(c.text);
    if (tolk::to_lower(la->leader) == "xargs" && xargs_runs_rm(la->args)) return true;
  }
  return false;
}

Tokens find_roots(Args find_args) {
  Tokens out;
  for (const auto& a : find_args) {
    if ((!a.empty() && a[0] == '-') || a == "!" || a == "(") break;
    out.push_back(a);
  }
  return out;
}

std::vector<Tokens> find_exec_commands(Args find_args) {
  std::vector<Tokens> out;
  for (std::size_t i = 0; i < find_args.size(); ++i) {
    const std::string& a = find_args[i];
    if (a != "-exec" && a != "-execdir" && a != "-ok" && a != "-okdir") continue;
    Tokens cmd;
    std::size_t k = i + 1;
    for (; k < find_args.size(); ++k) {
      const std::string& w = find_args[k];
      if (w == ";" || (w == "+" && !cmd.empty() && cmd.back() == "{}")) break;
      cmd.push_back(w);
    }
    // The shared cutting reads a quoted `';'` as a cut followed by an unclosed quote, which
    // leaves one empty word behind, and it would pose as the command's last operand (the
    // destination of `mv`). find itself runs no unterminated command, so dropping it hides
    // nothing.
    if (k == find_args.size() && !cmd.empty() && cmd.back().empty()) cmd.pop_back();
    if (!cmd.empty()) out.push_back(std::move(cmd));
    i = k;
  }
  return out;
}

bool find_args_destructive(Args find_args) {
  for (const auto& a : find_args)
    if (a == "-delete") return true;
  for (const auto& cmd : find_exec_commands(find_args)) {
    if (is_rm_srm_unlink(strip_dot_slash(cmd[0]))) return true;
    if (runs_delete(cmd)) return true;
  }
  return false;
}

bool is_inert_pattern_command(std::string_view simple_command) {
  if (tolk::contains(simple_command, "$(") || tolk::contains(simple_command, "`") ||
      tolk::contains(simple_command, "${"))
    return false;
  const std::string l = tolk::to_lower(shared_leader_and_args(simple_command)->leader);
  return l == "grep" || l == "egrep" || l == "fgrep";
}

// --- what a command hands on, and where it writes -------------------------------------

std::vector<std::string> nested_scripts(const LeaderAndArgs& command) {
  const std::string l = tolk::to_lower(command.leader);
  std::optional<std::string> script =
      l == "eval" ? std::optional<std::string>(eval_payload(command.args)) : interpreter_script(l, command.args);
  if (!script) return {};
  return {std::move(*script)};
}

std::shared_ptr<const std::vector<std::string>> shared_nested_scripts(std::string_view simple_command) {
  return kept_reading<std::vector<std::string>>(simple_command, [](std::string_view text) {
    return nested_scripts(*shared_simple_command(text));
  });
}

std::vector<std::string> nested_scripts(std::string_view simple_command) {
  std::vector<std::string> scripts = *shared_nested_scripts(simple_command);
  if (auto script = here_string_script(simple_command)) scripts.push_back(std::move(*script));
  return scripts;
}

std::vector<LeaderAndArgs> launched_commands(const LeaderAndArgs& command) {
  const std::string l = tolk::to_lower(command.leader);
  std::vector<LeaderAndArgs> out;
  const auto add = [&out](Args tokens) {
    LeaderAndArgs la = leader_and_args_of(tokens);
    if (!la.leader.empty()) out.push_back(std::move(la));
  };
  if (l == "xargs") {
    if (auto idx = xargs_command_index(command.args)) add(Args(command.args).subspan(*idx));
  } else if (l == "find") {
    for (const Tokens& exec : find_exec_commands(command.args)) add(exec);
  }
  return out;
}

namespace {

// The target of the output redirection at `i`, if the word there is one: the rest after the
// `&`/digits and the `>` run, or else the next word.
std::optional<std::string> output_target_at(Args tokens, std::size_t i) {
  std::string_view t = tokens[i];
  std::size_t k = 0;
  if (!t.empty() && t[0] == '&') {
    k = 1;
  } else {
    while (k < t.size() && is_digit(t[k])) ++k;
  }
  if (k >= t.size() || t[k] != '>') return std::nullopt;
  std::size_t r = t.find_first_not_of("0123456789&");
  r = t.find_first_not_of('>', r);
  if (r != std::string_view::npos) return std::string(t.substr(r));
  if (i + 1 < tokens.size()) return tokens[i + 1];
  return std::nullopt;
}

}  // namespace

std::vector<std::string> output_redirect_targets(std::span<const std::string> tokens) {
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (auto target = output_target_at(tokens, i)) targets.push_back(std::move(*target));
  }
  return targets;
}

std::vector<std::string> output_redirect_targets(std::string_view simple_command) {
  const auto kept = kept_shell_words(simple_command);
  const ShellWords& sw = *kept;
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    if (!sw.redirect[i]) continue;
    if (auto target = output_target_at(sw.words, i)) targets.push_back(std::move(*target));
  }
  return targets;
}

std::vector<ShellWord> output_redirect_words(std::string_view simple_command) {
  const auto kept = kept_shell_words(simple_command);
  const ShellWords& sw = *kept;
  std::vector<ShellWord> targets;
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    if (!sw.redirect[i]) continue;
    const auto target = output_target_at(sw.words, i);
    if (!target) continue;
    // Glued to its operator (`>f`) or the next word, as output_target_at took it; `>& f`
    // takes the next word as `>&f` does.
    const std::string_view word = sw.words[i];
    const std::size_t r = word.find_first_not_of('>', word.find_first_not_of("0123456789&"));
    if (*target == "&" && r != std::string_view::npos && i + 1 < sw.words.size()) {
      targets.push_back({"&" + sw.words[i + 1], sw.quoting[i].substr(r) + sw.quoting[i + 1]});
    } else {
      targets.push_back({*target, r != std::string_view::npos ? sw.quoting[i].substr(r) : sw.quoting[i + 1]});
    }
  }
  return targets;
}

std::vector<std::string> output_targets(std::string_view simple_command) {
  std::vector<std::string> targets = output_redirect_targets(simple_command);
  const auto kept = shared_simple_command(simple_command);
  const LeaderAndArgs& la = *kept;
  const std::string l = tolk::to_lower(la.leader);
  if (l != "tee" && l != "dd") return targets;
  for (const std::string& a : la.args) {
    if (l == "tee" && (a.empty() || a[0] != '-')) targets.push_back(a);
    if (l == "dd" && tolk::to_lower(a).starts_with("of=")) targets.push_back(a.substr(3));
  }
  return targets;
}

InputRedirect input_redirect(std::string_view simple_command) {
  const auto kept = kept_shell_words(simple_command);
  const ShellWords& sw = *kept;
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    if (!sw.redirect[i]) continue;
    const std::string_view w = sw.words[i];
    const std::size_t d = w.find_first_not_of("0123456789");
    if (d == std::string_view::npos || w[d] != '<') continue;
    if (w.substr(d).starts_with("<<<")) return InputRedirect::HereString;
    if (w.substr(d).starts_with("<<")) return InputRedirect::HereDocument;
    return InputRedirect::File;
  }
  return InputRedirect::None;
}

// --- looking through wrappers --------------------------------------------------------

namespace {

void visit_text(std::string_view text, int depth, std::vector<EffectiveCommand>& out);

void visit_command(LeaderAndArgs la, int depth, std::vector<EffectiveCommand>& out) {
  const std::string l = tolk::to_lower(la.leader);
  out.push_back({la.leader, la.args, depth, false});
  if (depth >= kMaxNesting) return;
  if (auto script = interpreter_script(l, la.args)) visit_text(*script, depth + 1, out);
  if (l == "eval") visit_text(eval_payload(la.args), depth + 1, out);
  if (l == "xargs") {
    if (auto cmd = xargs_command(la.args)) {
      if (cmd->only_prefixes) {
        out.push_back({"", {}, depth + 1, true});
      } else {
        visit_command(std::move(*cmd), depth + 1, out);
      }
    }
  }
  if (l == "find") {
    for (const auto& cmd : find_exec_commands(la.args))
      visit_command(leader_and_args_of(cmd, 0), depth + 1, out);
  }
}

void visit_text(std::string_view text, int depth, std::vector<EffectiveCommand>& out) {
  const auto line = shared_commands_to_judge(text, AlsoCut::AnyShell);
  // Substitutions nested past the reader's depth run something no one has read.
  if (line->too_deep) out.push_back({"", {}, depth + 1, true});
  for (const SimpleCommand& c : line->commands) {
    visit_command(read_simple_command(c.text), depth, out);
    if (depth < kMaxNesting) {
      if (auto script = here_string_script(c.text)) visit_text(*script, depth + 1, out);
    }
  }
}

}  // namespace

std::vector<EffectiveCommand> effective_commands(std::string_view text) {
  std::vector<EffectiveCommand> out;
  visit_text(text, 0, out);
  return out;
}

std::vector<EffectiveCommand> effective_commands_of(const std::string& leader, Args args) {
  std::vector<EffectiveCommand> out;
  visit_command({leader, Tokens(args.begin(), args.end())}, 0, out);
  return out;
}

bool runs_delete(Args words) {
  LeaderAndArgs la = leader_and_args_of(words, 0);
  if (la.only_prefixes) return true;  // only wrappers: the program cannot be read
  for (const auto& c : effective_commands_of(la.leader, la.args)) {
    if (c.program_from_input) return true;
    const std::string l = tolk::to_lower(c.leader);
    if (is_delete_leader(l) || l == "eval") return true;
    if (l == "find" && std::find(c.args.begin(), c.args.end(), "-delete") != c.args.end())
      return true;
  }
  return false;
}

// --- paths and keys ------------------------------------------------------------------

std::string expand_home(std::string_view path, std::string_view home) {
  std::string_view h = home;
  while (!h.empty() && h.back() == '/') h.remove_suffix(1);
  if (path == "~" || path == "$HOME" || path == "${HOME}") return std::string(h);
  for (std::string_view p : {std::string_view("~/"), std::string_view("$HOME/"),
                             std::string_view("${HOME}/")}) {
    if (std::string_view(path).starts_with(p)) return std::string(h) + "/" + std::string(path.substr(p.size()));
  }
  return std::string(path);
}

std::string collapse_dot_segments(std::string_view path) {
  if (!std::string_view(path).starts_with("/")) return std::string(path);
  std::vector<std::string_view> kept;
  for (std::string_view seg : tolk::split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

bool has_dot_segment(std::string_view path) {
  for (std::string_view seg : tolk::split(path, '/'))
    if (seg == "." || seg == "..") return true;
  return false;
}

std::string norm(std::string_view path, std::string_view home) {
  std::string s = tolk::to_lower(expand_home(path, home));
  static constexpr std::string_view data = "/system/volumes/data";
  if (std::string_view(s).starts_with(data)) {
    if (s.size() == data.size()) {
      s = "/";
    } else if (s[data.size()] == '/') {
      s.erase(0, data.size());
    }
  }
  const std::string collapsed = collapse_dot_segments(s);
  std::string out = collapsed;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty() && std::string_view(collapsed).starts_with("/")) return "/";
  return out;
}

bool is_within(std::string_view key, std::string_view root_key) {
  if (root_key == "/") return std::string_view(key).starts_with("/");
  if (key == root_key) return true;
  return key.size() > root_key.size() && std::string_view(key).starts_with(root_key) && key[root_key.size()] == '/';
}

BaseAndGlob base_and_glob(std::string_view path) {
  BaseAndGlob out;
  std::string joined;
  for (std::string_view seg : tolk::split(path, '/')) {
    if (seg.empty()) continue;
    if (seg.find_first_of("*?[") != std::string_view::npos) {
      out.glob = true;
      break;
    }
    if (!joined.empty()) joined += '/';
    joined += seg;
  }
  out.base = std::string_view(path).starts_with("/") ? "/" + joined : joined;
  return out;
}

}  // namespace tolk::tools::safety
