#include "tolk-tools/shell_read.hpp"

#include <algorithm>
#include <array>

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

bool is_ascii_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_space(char32_t c) { return is_ascii_space(c) || (c >= 0x85 && tolk::is_whitespace(c)); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_option(std::string_view t) { return t.size() > 1 && t[0] == '-'; }

// Cuts every piece at every occurrence of `sep`.
std::vector<std::string> cut_all(const std::vector<std::string>& pieces, std::string_view sep) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    std::size_t start = 0;
    for (;;) {
      std::size_t at = p.find(sep, start);
      if (at == std::string::npos) {
        out.push_back(p.substr(start));
        break;
      }
      out.push_back(p.substr(start, at - start));
      start = at + sep.size();
    }
  }
  return out;
}

std::vector<std::string> trim_drop_empty(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    auto t = tolk::trim(p);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> cut_lists_raw(std::string_view text) {
  std::vector<std::string> pieces{std::string(text)};
  pieces = cut_all(pieces, ";");
  pieces = cut_all(pieces, "\n");
  pieces = cut_all(pieces, "&&");
  pieces = cut_all(pieces, "||");
  return pieces;
}

std::string strip_dot_slash(std::string_view w) {
  while (starts_with(w, "./")) w.remove_prefix(2);
  return std::string(w);
}

bool is_rm_srm_unlink(std::string_view w) { return w == "rm" || w == "srm" || w == "unlink"; }

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

}  // namespace

std::string lower(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return tolk::to_lower(text);
  return tolk::ascii_lower(text);
}

// --- words and simple commands -------------------------------------------------------

namespace {

// Tokenizing, optionally noting for every byte of every token whether it stood outside quotes
// and unescaped (`1`) or not (`0`): only such a byte is an operator to a shell.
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
  auto add = [&](std::string_view bytes, bool plain) {
    cur += bytes;
    if (marks != nullptr) mark.append(bytes.size(), plain ? '1' : '0');
    started = true;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const CodePoint c = decode_at(text, i);
    const std::string_view raw = text.substr(i, c.len);
    const bool quoted = in_single || in_double;
    if (is_space(c.cp)) {
      if (quoted) {
        add(raw, false);
      } else {
        emit();
      }
    } else if (c.cp == '"') {
      if (in_single) {
        add(raw, false);
      } else {
        in_double = !in_double;
        started = true;
      }
    } else if (c.cp == '$' && !quoted && i + 1 < text.size() &&
               (text[i + 1] == '\'' || text[i + 1] == '"')) {
      // `$'..'` and `$".."` read like plain quotes: the `$` goes, the quote is read next.
    } else if (c.cp == '\'') {
      if (in_double) {
        add(raw, false);
      } else {
        in_single = !in_single;
        started = true;
      }
    } else if (c.cp == '\\') {
      if (in_single) {
        add(raw, false);
      } else if (i + 1 < text.size()) {
        const CodePoint next = decode_at(text, i + 1);
        add(text.substr(i + 1, next.len), false);
        i += 1 + next.len;
        continue;
      }
      // A backslash at the very end is dropped.
    } else {
      add(raw, !quoted);
    }
    i += c.len;
  }
  emit();
  return out;
}

}  // namespace

Tokens tokenize(std::string_view text) { return tokenize_marked(text, nullptr); }

std::string unfold_continuations(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string s(text);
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
  return trim_drop_empty(cut_all(cut_lists_raw(text), "|"));
}

std::vector<std::string> split_lists(std::string_view text) {
  return trim_drop_empty(cut_lists_raw(text));
}

std::vector<std::string> split_commands_any_shell(std::string_view text) {
  return trim_drop_empty(cut_all(split_pipeline_commands(text), "&"));
}

std::vector<std::string> split_commands_quoted(std::string_view text) {
  // The same quote and escape states as tokenize; separators count only outside them.
  std::vector<std::string> pieces;
  std::string cur;
  bool in_single = false, in_double = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_single) {
      if (c == '\'') in_single = false;
      cur += c;
      continue;
    }
    if (c == '\\') {
      cur += c;
      if (i + 1 < text.size()) cur += text[++i];
      continue;
    }
    if (in_double) {
      if (c == '"') in_double = false;
      cur += c;
      continue;
    }
    if (c == '\'') in_single = true;
    if (c == '"') in_double = true;
    if (c == ';' || c == '\n' || c == '|' || c == '&') {
      pieces.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  pieces.push_back(std::move(cur));
  return trim_drop_empty(pieces);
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

std::string prefix_word(std::string_view token) { return lower(normalize_leader(token)); }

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

LeaderAndArgs leader_and_args_of(Args tokens, std::size_t start) {
  const std::size_t i = skip_command_prefixes(tokens, start);
  if (i >= tokens.size()) return {"", {}, i > start};
  LeaderAndArgs out;
  out.leader = normalize_leader(tokens[i]);
  out.args.assign(tokens.begin() + static_cast<std::ptrdiff_t>(i) + 1, tokens.end());
  return out;
}

LeaderAndArgs leader_and_args(std::string_view simple_command) {
  const Tokens tokens = strip_redirects(tokenize(simple_command));
  return leader_and_args_of(tokens, 0);
}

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

// Cuts one word at its glued redirections. `plain` marks the bytes a shell reads as operators
// (all of them when the word's quoting is unknown). Each piece is appended to `out`, and to
// `redirect` (when given) whether it begins with an operator.
void cut_glued(std::string_view word, std::string_view plain, Tokens& out,
               std::vector<bool>* redirect) {
  const auto is_plain = [&](std::size_t from, std::size_t len) {
    return plain.substr(from, len).find('0') == std::string_view::npos;
  };
  const auto emit = [&](std::size_t from, std::size_t len, bool is_redirect) {
    out.emplace_back(word.substr(from, len));
    if (redirect != nullptr) redirect->push_back(is_redirect);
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
  for (const auto& token : tokens) cut_glued(token, std::string(token.size(), '1'), out, nullptr);
  return out;
}

ShellWords shell_words(std::string_view simple_command) {
  std::vector<std::string> marks;
  const Tokens tokens = tokenize_marked(simple_command, &marks);
  ShellWords sw;
  sw.words.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i)
    cut_glued(tokens[i], marks[i], sw.words, &sw.redirect);
  return sw;
}

Tokens command_words(std::string_view simple_command) {
  const ShellWords sw = shell_words(simple_command);
  Tokens out;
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

LeaderAndArgs read_simple_command(std::string_view simple_command) {
  LeaderAndArgs la = leader_and_args_of(command_words(simple_command), 0);
  drop_group_close(la.args);
  return la;
}

std::optional<std::string> here_string_script(std::string_view simple_command) {
  if (!is_posix_shell(lower(read_simple_command(simple_command).leader))) return std::nullopt;
  const ShellWords sw = shell_words(simple_command);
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

bool has_pipe(std::string_view text) {
  std::string s(text);
  for (std::size_t at = s.find("||"); at != std::string::npos; at = s.find("||", at + 2)) {
    s[at] = ' ';
    s[at + 1] = ' ';
  }
  return s.find('|') != std::string::npos;
}

std::vector<std::string> command_substitutions(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '`') {
      const std::size_t end = text.find('`', i + 1);
      const std::size_t stop = end == std::string_view::npos ? text.size() : end;
      out.emplace_back(text.substr(i + 1, stop - i - 1));
      i = stop == text.size() ? stop : stop + 1;
      continue;
    }
    if ((c == '$' || c == '<' || c == '>') && i + 1 < text.size() && text[i + 1] == '(') {
      int depth = 1;
      std::size_t j = i + 2;
      for (; j < text.size(); ++j) {
        if (text[j] == '(') ++depth;
        if (text[j] == ')' && --depth == 0) break;
      }
      out.emplace_back(text.substr(i + 2, std::min(j, text.size()) - i - 2));
      i = j < text.size() ? j + 1 : text.size();
      continue;
    }
    ++i;
  }
  return out;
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

// --- scripts handed to a shell or interpreter ----------------------------------------

bool is_posix_shell(std::string_view lower_leader) {
  return lower_leader == "sh" || lower_leader == "zsh" || lower_leader == "bash";
}

std::optional<std::size_t> shell_inline_script_index(Args shell_args) {
  bool armed = false;
  for (std::size_t i = 0; i < shell_args.size(); ++i) {
    const std::string& a = shell_args[i];
    if (starts_with(a, "--")) continue;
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
    const std::string l = lower(args[i]);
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
  const LeaderAndArgs la = leader_and_args(simple_command);
  const std::string l = lower(la.leader);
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
  const std::string l = lower(cmd->leader);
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
  // Cut at `&` as well: `true & xargs rm` runs xargs as surely as `true; xargs rm`.
  for (const auto& piece : split_commands_any_shell(text)) {
    const LeaderAndArgs la = read_simple_command(piece);
    if (lower(la.leader) == "xargs" && xargs_runs_rm(la.args)) return true;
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
  if (contains(simple_command, "$(") || contains(simple_command, "`") ||
      contains(simple_command, "${"))
    return false;
  const std::string l = lower(leader_and_args(simple_command).leader);
  return l == "grep" || l == "egrep" || l == "fgrep";
}

// --- looking through wrappers --------------------------------------------------------

namespace {

void visit_text(std::string_view text, int depth, std::vector<EffectiveCommand>& out);

void visit_command(LeaderAndArgs la, int depth, std::vector<EffectiveCommand>& out) {
  const std::string l = lower(la.leader);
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
  for (const auto& piece : split_commands_any_shell(text)) {
    visit_command(read_simple_command(piece), depth, out);
    if (depth < kMaxNesting) {
      if (auto script = here_string_script(piece)) visit_text(*script, depth + 1, out);
    }
  }
  if (depth >= kMaxNesting) return;
  for (const auto& sub : command_substitutions(text)) visit_text(sub, depth + 1, out);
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
    const std::string l = lower(c.leader);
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
    if (starts_with(path, p)) return std::string(h) + "/" + std::string(path.substr(p.size()));
  }
  return std::string(path);
}

std::string collapse_dot_segments(std::string_view path) {
  if (!starts_with(path, "/")) return std::string(path);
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
  std::string s = lower(expand_home(path, home));
  static constexpr std::string_view data = "/system/volumes/data";
  if (starts_with(s, data)) {
    if (s.size() == data.size()) {
      s = "/";
    } else if (s[data.size()] == '/') {
      s.erase(0, data.size());
    }
  }
  const std::string collapsed = collapse_dot_segments(s);
  std::string out = collapsed;
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out.empty() && starts_with(collapsed, "/")) return "/";
  return out;
}

bool is_within(std::string_view key, std::string_view root_key) {
  if (root_key == "/") return starts_with(key, "/");
  if (key == root_key) return true;
  return key.size() > root_key.size() && starts_with(key, root_key) && key[root_key.size()] == '/';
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
  out.base = starts_with(path, "/") ? "/" + joined : joined;
  return out;
}

}  // namespace tolk::tools::safety
