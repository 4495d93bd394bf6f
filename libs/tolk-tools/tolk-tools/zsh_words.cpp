#include "tolk-tools/zsh_words.hpp"

#include <algorithm>
#include <cstdint>

#include "core/text.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

namespace {

// How many texts one word (or one variable) may stand for before it counts as unknown.
constexpr std::size_t kMaxWordTexts = 64;

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return is_ascii_white_space(c); }

bool is_name(std::string_view s) {
  return !s.empty() && is_name_start(s.front()) && std::all_of(s.begin(), s.end(), is_name_char);
}

// Index just past the bracket that closes the one at `open`, quotes and escapes skipped;
// the end of the text when it is never closed.
std::size_t close_of(std::string_view t, std::size_t open, char o, char c) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch == '\\') {
      ++i;
    } else if (ch == '\'' || ch == '`') {
      const std::size_t e = t.find(ch, i + 1);
      if (e == std::string_view::npos) return t.size();
      i = e;
    } else if (ch == '"') {
      std::size_t e = i + 1;
      while (e < t.size() && t[e] != '"') e += t[e] == '\\' ? 2 : 1;
      if (e >= t.size()) return t.size();
      i = e;
    } else if (ch == o) {
      ++depth;
    } else if (ch == c && --depth == 0) {
      return i + 1;
    }
  }
  return t.size();
}

// --- words as zsh reads them --------------------------------------------------------------

enum class PieceKind : std::uint8_t { Text, Tilde, Variable, Unknown };

struct Piece {
  PieceKind kind = PieceKind::Text;
  std::string text;   // Text: the characters; Variable: the name
  bool bare = false;  // Text written outside quotes (braces expand there)
};

struct RawWord {
  std::vector<Piece> pieces;
  char redirect = 0;
};

void add_text(RawWord& w, char ch, bool bare) {
  if (w.pieces.empty() || w.pieces.back().kind != PieceKind::Text || w.pieces.back().bare != bare)
    w.pieces.push_back(Piece{PieceKind::Text, {}, bare});
  w.pieces.back().text.push_back(ch);
}

void add_unknown(RawWord& w) { w.pieces.push_back(Piece{PieceKind::Unknown, {}, false}); }

// `$'…'` with its escapes decoded; `i` is at the `$`. Returns the index past the closing quote.
std::size_t ansi_c_quoted(std::string_view t, std::size_t i, RawWord& w) {
  std::size_t k = i + 2;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (k < t.size() && t[k] != '\'') {
    if (t[k] != '\\' || k + 1 >= t.size()) {
      add_text(w, t[k++], false);
      continue;
    }
    const char e = t[k + 1];
    k += 2;
    switch (e) {
      case 'n': add_text(w, '\n', false); break;
      case 't': add_text(w, '\t', false); break;
      case 'r': add_text(w, '\r', false); break;
      case 'a': add_text(w, '\a', false); break;
      case 'b': add_text(w, '\b', false); break;
      case 'f': add_text(w, '\f', false); break;
      case 'v': add_text(w, '\v', false); break;
      case 'e':
      case 'E': add_text(w, '\x1b', false); break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && k < t.size() && hex(t[k]) >= 0) v = v * 16 + hex(t[k++]), ++n;
        add_text(w, static_cast<char>(v), false);
        break;
      }
      case 'u':
      case 'U': {
        // A code point beyond ASCII cannot spell a path of the lists; it stays unknown text.
        int v = 0, n = 0;
        const int most = e == 'u' ? 4 : 8;
        while (n < most && k < t.size() && hex(t[k]) >= 0) v = v * 16 + hex(t[k++]), ++n;
        if (v < 0x80) {
          add_text(w, static_cast<char>(v), false);
        } else {
          add_unknown(w);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0', n = 1;
          while (n < 3 && k < t.size() && t[k] >= '0' && t[k] <= '7') v = v * 8 + (t[k++] - '0'), ++n;
          add_text(w, static_cast<char>(v & 0xff), false);
        } else {
          add_text(w, e, false);
        }
    }
  }
  return k < t.size() ? k + 1 : t.size();
}

// A `$` expansion at `i`; returns the index past it.
std::size_t dollar(std::string_view t, std::size_t i, RawWord& w, bool bare) {
  if (i + 1 >= t.size()) {
    add_text(w, '$', bare);
    return i + 1;
  }
  const char c = t[i + 1];
  if (c == '{') {
    const std::size_t e = close_of(t, i + 1, '{', '}');
    const std::string_view inner = e > i + 3 ? t.substr(i + 2, e - i - 3) : std::string_view();
    if (e <= t.size() && t[e - 1] == '}' && is_name(inner)) {
      w.pieces.push_back(Piece{PieceKind::Variable, std::string(inner), false});
    } else {
      add_unknown(w);
    }
    return e;
  }
  if (c == '(' || c == '[') {
    add_unknown(w);
    return close_of(t, i + 1, c, c == '(' ? ')' : ']');
  }
  if (is_name_start(c)) {
    std::size_t j = i + 1;
    while (j < t.size() && is_name_char(t[j])) ++j;
    const std::string name(t.substr(i + 1, j - i - 1));
    if (j < t.size() && t[j] == '[') {  // a subscript
      add_unknown(w);
      return close_of(t, j, '[', ']');
    }
    if (j + 1 < t.size() && t[j] == ':' && (std::isalpha(static_cast<unsigned char>(t[j + 1])) || t[j + 1] == '&')) {
      add_unknown(w);  // a modifier (`$x:h`)
      return j + 2;
    }
    w.pieces.push_back(Piece{PieceKind::Variable, name, false});
    return j;
  }
  if ((c >= '0' && c <= '9') || std::string_view("@*#?$!-").find(c) != std::string_view::npos) {
    add_unknown(w);
    return i + 2;
  }
  if (std::string_view("~=^+").find(c) != std::string_view::npos && i + 2 < t.size() &&
      (is_name_start(t[i + 2]) || t[i + 2] == '{')) {
    add_unknown(w);
    std::size_t j = i + 2;
    if (t[j] == '{') return close_of(t, j, '{', '}');
    while (j < t.size() && is_name_char(t[j])) ++j;
    return j;
  }
  add_text(w, '$', bare);
  return i + 1;
}

// `~`, `~/…` at `i` (a word's start, or after `=`); `~user`, `~+`, `~-` and `~[…]` are
// unknown. Returns the index past it.
std::size_t tilde(std::string_view t, std::size_t i, RawWord& w) {
  std::size_t j = i + 1;
  while (j < t.size() && t[j] != '/' && !is_blank(t[j]) && t[j] != '<' && t[j] != '>' && t[j] != ':') ++j;
  if (j == i + 1) {
    w.pieces.push_back(Piece{PieceKind::Tilde, {}, false});
  } else {
    // Another user's home, or a folder of the stack: somewhere from the root.
    add_text(w, '/', false);
    add_unknown(w);
  }
  return j;
}

// One word from `i` up to a blank or a redirection outside quotes.
std::size_t lex_word(std::string_view t, std::size_t i, RawWord& w) {
  const std::size_t start = i;
  while (i < t.size()) {
    const char ch = t[i];
    if (is_blank(ch)) break;
    if (i == start && ch == '~') {
      i = tilde(t, i, w);
      continue;
    }
    if ((ch == '<' || ch == '>' || (ch == '=' && i == start)) && i + 1 < t.size() && t[i + 1] == '(') {
      add_unknown(w);  // process substitution
      i = close_of(t, i + 1, '(', ')');
      continue;
    }
    if (ch == '=' && i == start && i + 1 < t.size() && is_name_start(t[i + 1])) {
      add_unknown(w);  // `=cmd`: where the command lies
      while (i + 1 < t.size() && !is_blank(t[i + 1])) ++i;
      ++i;
      continue;
    }
    if (ch == '<' || ch == '>' || ch == '|' || ch == ';' || (ch == '&' && i + 1 < t.size() && t[i + 1] == '>')) break;
    if (ch == '\\') {
      if (i + 1 < t.size() && t[i + 1] != '\n') add_text(w, t[i + 1], false);
      i += 2;
    } else if (ch == '\'') {
      const std::size_t e = t.find('\'', i + 1);
      const std::size_t end = e == std::string_view::npos ? t.size() : e;
      for (std::size_t k = i + 1; k < end; ++k) add_text(w, t[k], false);
      if (end == i + 1) w.pieces.push_back(Piece{PieceKind::Text, {}, false});
      i = end < t.size() ? end + 1 : end;
    } else if (ch == '$' && i + 1 < t.size() && t[i + 1] == '\'') {
      i = ansi_c_quoted(t, i, w);
    } else if (ch == '"' || (ch == '$' && i + 1 < t.size() && t[i + 1] == '"')) {
      i += ch == '"' ? 1 : 2;
      bool any = false;
      while (i < t.size() && t[i] != '"') {
        any = true;
        if (t[i] == '\\' && i + 1 < t.size() && std::string_view("$`\"\\\n").find(t[i + 1]) != std::string_view::npos) {
          if (t[i + 1] != '\n') add_text(w, t[i + 1], false);
          i += 2;
        } else if (t[i] == '$') {
          i = dollar(t, i, w, false);
        } else if (t[i] == '`') {
          add_unknown(w);
          const std::size_t e = t.find('`', i + 1);
          i = e == std::string_view::npos ? t.size() : e + 1;
        } else {
          add_text(w, t[i++], false);
        }
      }
      if (!any) w.pieces.push_back(Piece{PieceKind::Text, {}, false});
      if (i < t.size()) ++i;
    } else if (ch == '$') {
      i = dollar(t, i, w, true);
    } else if (ch == '`') {
      add_unknown(w);
      const std::size_t e = t.find('`', i + 1);
      i = e == std::string_view::npos ? t.size() : e + 1;
    } else {
      add_text(w, ch, true);
      ++i;
      // zsh expands a tilde after the `=` of an assignment; any `=` is taken as one.
      if (ch == '=' && i < t.size() && t[i] == '~') i = tilde(t, i, w);
    }
  }
  return i;
}

// The words of a simple command, redirection targets marked.
std::vector<RawWord> lex(std::string_view t) {
  std::vector<RawWord> words;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && is_blank(t[i])) ++i;
    if (i >= t.size() || t[i] == '#') break;
    RawWord w;
    std::size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    const bool redirect = j < t.size() && (((t[j] == '<' || t[j] == '>') && !(j + 1 < t.size() && t[j + 1] == '(')) ||
                                           (t[j] == '&' && j + 1 < t.size() && t[j + 1] == '>'));
    if (redirect) {
      std::size_t k = j;
      while (k < t.size() && std::string_view("<>&|!").find(t[k]) != std::string_view::npos) ++k;
      const std::string_view op = t.substr(j, k - j);
      if (op.ends_with('&') && k < t.size() && ((t[k] >= '0' && t[k] <= '9') || t[k] == '-')) {
        while (k < t.size() && !is_blank(t[k])) ++k;  // a descriptor copied or closed
        i = k;
        continue;
      }
      w.redirect = op.starts_with("<<") ? 'h' : op.find('>') != std::string_view::npos ? '>' : '<';
      i = k;
      while (i < t.size() && is_blank(t[i])) ++i;
      if (i >= t.size()) break;
    }
    const std::size_t end = lex_word(t, i, w);
    if (end == i && w.pieces.empty()) {
      ++i;  // a stray operator character
      continue;
    }
    i = end;
    words.push_back(std::move(w));
  }
  return words;
}

// --- expansion -------------------------------------------------------------------------------

// The alternatives of the first brace expansion of a text written outside quotes (`{a,b}`,
// `{1..3}`), each expanded again; the text itself when it holds none or gives too many.
std::vector<std::string> brace_alternatives(const std::string& s, int depth = 0) {
  if (depth > 8) return {s};
  for (std::size_t open = s.find('{'); open != std::string::npos; open = s.find('{', open + 1)) {
    int level = 0;
    std::size_t close = std::string::npos;
    std::vector<std::size_t> commas;
    for (std::size_t k = open; k < s.size(); ++k) {
      if (s[k] == '{') ++level;
      if (s[k] == '}' && --level == 0) {
        close = k;
        break;
      }
      if (s[k] == ',' && level == 1) commas.push_back(k);
    }
    if (close == std::string::npos) break;
    const std::string pre = s.substr(0, open);
    const std::string post = s.substr(close + 1);
    std::vector<std::string> parts;
    if (!commas.empty()) {
      std::size_t from = open + 1;
      for (std::size_t c : commas) {
        parts.push_back(s.substr(from, c - from));
        from = c + 1;
      }
      parts.push_back(s.substr(from, close - from));
    } else {
      const std::string inner = s.substr(open + 1, close - open - 1);
      const std::size_t dots = inner.find("..");
      if (dots == std::string::npos) continue;
      try {
        std::size_t used_a = 0, used_b = 0;
        const long a = std::stol(inner.substr(0, dots), &used_a);
        const long b = std::stol(inner.substr(dots + 2), &used_b);
        if (used_a != dots || used_b != inner.size() - dots - 2) continue;
        if (std::labs(b - a) >= static_cast<long>(kMaxWordTexts)) return {s};
        for (long v = a;; v += a <= b ? 1 : -1) {
          parts.push_back(std::to_string(v));
          if (v == b) break;
        }
      } catch (...) {
        continue;
      }
    }
    std::vector<std::string> out;
    for (const std::string& part : parts) {
      for (std::string& x : brace_alternatives(pre + part + post, depth + 1)) {
        out.push_back(std::move(x));
        if (out.size() > kMaxWordTexts) return {s};
      }
    }
    return out;
  }
  return {s};
}

ExpandedWord expand_word(const RawWord& w, const ShellVariables& vars, const std::string& home) {
  ExpandedWord out;
  out.redirect = w.redirect;
  std::vector<std::string> cur = {""};
  for (const Piece& p : w.pieces) {
    if (p.kind == PieceKind::Text && p.bare && p.text.find_first_of("*?[") != std::string::npos) out.pattern = true;
    std::vector<std::string> alts;
    switch (p.kind) {
      case PieceKind::Text: alts = p.bare ? brace_alternatives(p.text) : std::vector<std::string>{p.text}; break;
      case PieceKind::Tilde:
        if (home.empty()) out.unknown = true;
        alts = {home};
        break;
      case PieceKind::Variable:
        if (auto v = vars.values(p.text)) {
          alts = std::move(*v);
        } else {
          out.unknown = true;
        }
        break;
      case PieceKind::Unknown: out.unknown = true; break;
    }
    if (out.unknown) break;
    if (cur.size() * alts.size() > kMaxWordTexts) {
      out.unknown = true;
      break;
    }
    std::vector<std::string> next;
    for (const std::string& a : cur)
      for (const std::string& b : alts) next.push_back(a + b);
    cur = std::move(next);
  }
  std::sort(cur.begin(), cur.end());
  cur.erase(std::unique(cur.begin(), cur.end()), cur.end());
  out.texts = std::move(cur);
  return out;
}

// The text of a word written without any expansion (`export`, `for`), or none.
std::optional<std::string> plain_text(const RawWord& w) {
  std::string s;
  for (const Piece& p : w.pieces) {
    if (p.kind != PieceKind::Text) return std::nullopt;
    s += p.text;
  }
  return s;
}

// The names zsh gives values itself: what they hold is not the environment's.
bool set_by_the_shell(std::string_view name) {
  return one_of(name, {"PWD",     "OLDPWD",    "RANDOM",  "SECONDS",   "EPOCHSECONDS", "EPOCHREALTIME", "LINENO",
                       "REPLY",   "reply",     "MATCH",   "match",     "MBEGIN",       "MEND",          "mbegin",
                       "mend",    "argv",      "status",  "pipestatus", "_",           "PPID",          "ZSH_ARGZERO",
                       "path",    "fpath",     "cdpath",  "manpath",   "module_path",  "psvar",         "IFS",
                       "UID",     "EUID",      "GID",     "EGID",      "USERNAME",     "HOST",          "TTY",
                       "ERRNO",   "ZSH_NAME",  "options", "parameters", "commands",    "functions",     "aliases",
                       "history", "dirstack",  "nameddirs", "userdirs", "ZDOTDIR",     "HISTFILE",      "TMPPREFIX",
                       "ZSH_SCRIPT"});
}

}  // namespace

// --- variables -------------------------------------------------------------------------------

ShellVariables::ShellVariables(std::string_view home, Environment environment)
    : home_(home), environment_(std::move(environment)) {
  while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
}

std::optional<std::vector<std::string>> ShellVariables::values(const std::string& name) const {
  if (unknown_.contains(name) || set_by_the_shell(name)) return std::nullopt;
  std::vector<std::string> out;
  if (name == "HOME") {
    out.push_back(home_);
  } else {
    out.push_back(environment_ ? environment_(name).value_or(std::string()) : std::string());
  }
  if (auto it = assigned_.find(name); it != assigned_.end()) {
    for (const std::string& v : it->second)
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  if (out.size() > kMaxWordTexts) return std::nullopt;
  return out;
}

std::vector<ExpandedWord> ShellVariables::expand(std::string_view simple_command) {
  const std::vector<RawWord> raw = lex(simple_command);
  std::vector<ExpandedWord> out;
  out.reserve(raw.size());
  for (const RawWord& w : raw) out.push_back(expand_word(w, *this, home_));

  // An assignment word: `NAME=value` or `NAME+=value`, the value expanded with what is known.
  auto assign = [&](const RawWord& w) {
    if (w.pieces.empty() || w.pieces.front().kind != PieceKind::Text || !w.pieces.front().bare) return false;
    const std::string& first = w.pieces.front().text;
    const std::size_t eq = first.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    const bool append = first[eq - 1] == '+';
    const std::string name = first.substr(0, append ? eq - 1 : eq);
    if (!is_name(name)) return false;
    RawWord value = w;
    value.pieces.front().text = first.substr(eq + 1);
    if (value.pieces.front().text.starts_with("(")) {
      unknown_.insert(name);  // an array
      return true;
    }
    const ExpandedWord v = expand_word(value, *this, home_);
    if (v.unknown) {
      unknown_.insert(name);
      return true;
    }
    std::vector<std::string> given = v.texts;
    if (append) {
      given.clear();
      if (auto old = values(name)) {
        for (const std::string& o : *old)
          for (const std::string& t : v.texts) given.push_back(o + t);
      } else {
        unknown_.insert(name);
        return true;
      }
    }
    auto& kept = assigned_[name];
    kept.insert(kept.end(), given.begin(), given.end());
    if (kept.size() > kMaxWordTexts) unknown_.insert(name);
    return true;
  };

  std::size_t i = 0;
  while (i < raw.size() && !raw[i].redirect && assign(raw[i])) ++i;
  while (i < raw.size() && raw[i].redirect) ++i;
  if (i >= raw.size()) return out;
  const std::string leader = tolk::ascii_lower(plain_text(raw[i]).value_or(std::string()));
  auto names_after = [&](std::size_t from, bool stop_at_in) {
    for (std::size_t k = from; k < raw.size(); ++k) {
      const auto text = plain_text(raw[k]);
      if (!text) continue;
      if (stop_at_in && (*text == "in" || text->starts_with("(") || *text == "do")) break;
      std::string name = text->substr(0, text->find('?'));
      if (is_name(name)) unknown_.insert(name);
    }
  };
  if (one_of(leader, {"export", "typeset", "declare", "local", "readonly", "integer", "float"})) {
    for (std::size_t k = i + 1; k < raw.size(); ++k) assign(raw[k]);
  } else if (one_of(leader, {"for", "select", "foreach"})) {
    names_after(i + 1, true);
  } else if (one_of(leader, {"read", "vared", "getopts", "zparseopts", "print", "printf", "zstat", "stat"})) {
    // Names these give values to; for the printing ones only `-v NAME` (or `-A NAME`) does.
    if (one_of(leader, {"print", "printf", "zstat", "stat"})) {
      for (std::size_t k = i + 1; k + 1 < raw.size(); ++k) {
        const auto opt = plain_text(raw[k]);
        if (opt && (*opt == "-v" || *opt == "-A" || *opt == "-H")) names_after(k + 1, false);
      }
    } else {
      names_after(i + 1, false);
    }
  } else if (leader == "unset") {
    for (std::size_t k = i + 1; k < raw.size(); ++k) {
      if (auto text = plain_text(raw[k]); text && is_name(*text)) assigned_[*text].push_back(std::string());
    }
  }
  return out;
}

// --- names -------------------------------------------------------------------------------------

bool names_a_secret(std::string_view name) {
  std::vector<std::string> parts;
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (!upper && !lower) {
      if (!cur.empty()) parts.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (upper && i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z' && !cur.empty()) {
      parts.push_back(std::move(cur));
      cur.clear();
    }
    cur.push_back(static_cast<char>(upper ? c - 'A' + 'a' : c));
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  static constexpr std::string_view kMarks[] = {"key",     "keys",     "token",      "tokens",   "secret",
                                                "secrets", "password", "passwords",  "passwd",   "pass",
                                                "passphrase", "credential", "credentials", "creds", "cred",
                                                "auth",    "apikey",   "session",    "cookie",   "cookies",
                                                "pw",      "pwd",      "jwt",        "bearer",   "authorization",
                                                "privatekey", "sessionid", "sid"};
  for (const std::string& part : parts) {
    if ((part == "pwd" && parts.size() == 1) || part == "oldpwd") continue;  // working folders
    for (std::string_view mark : kMarks) {
      if (part == mark) return true;
      // A compound part ending in a mark (`apikey`, `authtoken`, `oauth`); `pw` and `sid` only
      // whole, since too many words end in them.
      if (mark.size() >= 3 && mark != "sid" && part.size() > mark.size() && part.ends_with(mark)) return true;
      // A mark followed by another (`authtoken`, `sessionkey`, `passphrase`).
      if (mark.size() >= 4 && part.starts_with(mark)) {
        const std::string_view rest = std::string_view(part).substr(mark.size());
        if (one_of(rest, {"s", "id", "word", "words", "phrase", "key", "token", "secret", "wd", "ials", "ial"}))
          return true;
      }
    }
  }
  return false;
}

std::vector<std::string> expanded_names(std::string_view t) {
  std::vector<std::string> out;
  bool in_double = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'' && !in_double) {
      // `$'…'` is text too.
      const std::size_t e = t.find('\'', i + 1);
      if (e == std::string_view::npos) break;
      i = e;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
      continue;
    }
    if (c != '$' || i + 1 >= t.size()) continue;
    std::size_t j = i + 1;
    if (t[j] == '{') {
      ++j;
      // Flags, and the marks that count, test or split a value, come before the name.
      while (j < t.size()) {
        if (t[j] == '(') {
          const std::size_t e = t.find(')', j);
          j = e == std::string_view::npos ? t.size() : e + 1;
        } else if (std::string_view("#^=~+!").find(t[j]) != std::string_view::npos) {
          ++j;
        } else {
          break;
        }
      }
    } else {
      while (j < t.size() && std::string_view("~=^").find(t[j]) != std::string_view::npos) ++j;
    }
    std::size_t e = j;
    while (e < t.size() && is_name_char(t[e])) ++e;
    if (e > j && is_name_start(t[j])) out.emplace_back(t.substr(j, e - j));
  }
  return out;
}

// --- expansions that run code ------------------------------------------------------------------

namespace {

// How each byte of a raw text was written: '1' outside quotes, 'd' inside double quotes, '0'
// inside single quotes (or `$'…'`) or escaped.
std::string quoting_of(std::string_view t) {
  std::string q(t.size(), '1');
  bool in_double = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\') {
      q[i] = in_double ? 'd' : '0';
      if (i + 1 < t.size()) q[i + 1] = '0';
      ++i;
      continue;
    }
    if (!in_double && t[i] == '\'') {
      const std::size_t e = t.find('\'', i + 1);
      const std::size_t end = e == std::string_view::npos ? t.size() - 1 : e;
      for (std::size_t k = i; k <= end; ++k) q[k] = '0';
      i = end;
      continue;
    }
    if (t[i] == '"') {
      q[i] = '0';
      in_double = !in_double;
      continue;
    }
    if (in_double) q[i] = 'd';
  }
  return q;
}

// The end of a delimited argument starting at `i` (its opening delimiter): past the closing
// one, brackets closed by their pair.
std::size_t past_delimited(std::string_view t, std::size_t i) {
  if (i >= t.size()) return t.size();
  const char open = t[i];
  const char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open == '<' ? '>' : open;
  const std::size_t e = t.find(close, i + 1);
  return e == std::string_view::npos ? t.size() : e + 1;
}

// A parenthesised glob qualifier list runs code: an `e` string, a `+` function, or a sort key
// built on them. Arguments of the qualifiers that take one are skipped; a `:` starts the
// modifiers, which run nothing.
bool qualifiers_run_code(std::string_view q) {
  std::size_t i = 0;
  if (q.starts_with("#q")) i = 2;
  while (i < q.size()) {
    const char c = q[i];
    if (c == ':') return false;
    if (c == 'e' || c == '+') return true;
    if (c == 'o' || c == 'O') {
      if (i + 1 < q.size() && (q[i + 1] == 'e' || q[i + 1] == '+')) return true;
      i += 2;
    } else if (c == 'u' || c == 'g' || c == 'd') {
      // A number, or (user and group) a name between delimiters.
      ++i;
      if (i < q.size() && std::isdigit(static_cast<unsigned char>(q[i]))) {
        while (i < q.size() && std::isdigit(static_cast<unsigned char>(q[i]))) ++i;
      } else if (c != 'd') {
        i = past_delimited(q, i);
      }
    } else if (c == 'f') {
      // An octal mode with an optional sign, or a symbolic one between delimiters.
      ++i;
      if (i < q.size() && (std::isdigit(static_cast<unsigned char>(q[i])) || std::string_view("=+-").find(q[i]) != std::string_view::npos)) {
        if (!std::isdigit(static_cast<unsigned char>(q[i]))) ++i;
        while (i < q.size() && q[i] >= '0' && q[i] <= '7') ++i;
      } else {
        i = past_delimited(q, i);
      }
    } else if (c == 'P') {
      i = past_delimited(q, i + 1);
    } else if (c == '[') {
      i = past_delimited(q, i);
    } else if (c == 'a' || c == 'm' || c == 'c' || c == 'L' || c == 'l' || c == 'Y') {
      // One unit letter at most, a sign, and a number.
      ++i;
      const std::string_view units = c == 'L' ? "kKmMpPgGtT" : (c == 'l' || c == 'Y') ? "" : "Mwhms";
      if (i < q.size() && units.find(q[i]) != std::string_view::npos) ++i;
      if (i < q.size() && (q[i] == '+' || q[i] == '-')) ++i;
      while (i < q.size() && std::isdigit(static_cast<unsigned char>(q[i]))) ++i;
    } else {
      ++i;
    }
  }
  return false;
}

// A glob qualifier list in an unquoted word: every parenthesised group outside quotes that
// is not the word's start nor the body of a `$(`, `<(`, `>(` or `=(`, and is not a pattern's
// alternatives (a `|` in it); `(#q…)` anywhere.
std::optional<std::string> word_qualifiers_run_code(std::string_view t, std::string_view q, std::size_t b,
                                                    std::size_t e) {
  for (std::size_t i = b; i < e; ++i) {
    if (t[i] != '(' || q[i] != '1') continue;
    int depth = 0;
    std::size_t close = e;
    bool alternatives = false;
    for (std::size_t k = i; k < e; ++k) {
      if (q[k] != '1') continue;
      if (t[k] == '(') ++depth;
      if (t[k] == ')' && --depth == 0) {
        close = k;
        break;
      }
      if (t[k] == '|' && depth == 1) alternatives = true;
    }
    if (close == e) return std::nullopt;
    const std::string_view group = t.substr(i + 1, close - i - 1);
    const bool hash_q = group.starts_with("#q");
    const bool opens_substitution = i > b && std::string_view("$<>=@").find(t[i - 1]) != std::string_view::npos;
    if (hash_q || (i > b && !opens_substitution && !alternatives && !group.starts_with("#"))) {
      if (qualifiers_run_code(group)) return std::string("a glob qualifier that runs code");
    }
    i = close;
  }
  return std::nullopt;
}

// Parameter flags that evaluate the value, and `~` (the value read as a pattern).
std::optional<std::string> parameter_runs_code(std::string_view t, std::size_t i) {
  // t[i] == '$'
  if (i + 1 >= t.size()) return std::nullopt;
  if (t[i + 1] == '~') return std::string("a value read as a pattern (`$~`)");
  if (t[i + 1] != '{') return std::nullopt;
  std::size_t j = i + 2;
  while (j < t.size()) {
    if (t[j] == '~') return std::string("a value read as a pattern (`${~…}`)");
    if (t[j] == '(') {
      ++j;
      while (j < t.size() && t[j] != ')') {
        const char f = t[j];
        if (f == 'e' || f == 'P' || f == '#') return std::string("a parameter flag that runs code (`${(") + f + ")…}`)";
        if (std::string_view("jslrZ_Ig").find(f) != std::string_view::npos && j + 1 < t.size()) {
          const char d = t[j + 1];
          std::size_t k = past_delimited(t, j + 1);
          // `l` and `r` take up to three arguments in a row.
          while ((f == 'l' || f == 'r') && k < t.size() && t[k] == d) k = past_delimited(t, k);
          j = k;
          continue;
        }
        ++j;
      }
      ++j;
      continue;
    }
    if (std::string_view("#^=+!").find(t[j]) != std::string_view::npos) {
      ++j;
      continue;
    }
    break;
  }
  return std::nullopt;
}

// `setopt`, `unsetopt`, `set -o`/`+o` and `emulate` turning on what makes later values code.
std::optional<std::string> option_runs_code(const LeaderAndArgs& c) {
  const std::string leader = tolk::ascii_lower(c.leader);
  if (leader == "emulate") {
    for (const std::string& a : c.args)
      if (!a.starts_with("-") && !one_of(tolk::ascii_lower(a), {"zsh"}))
        return std::string("an emulation that reads values as patterns (`emulate`)");
    return std::nullopt;
  }
  bool on = leader == "setopt";
  if (leader != "setopt" && leader != "unsetopt" && leader != "set") return std::nullopt;
  for (std::size_t k = 0; k < c.args.size(); ++k) {
    std::string a = c.args[k];
    if (leader == "set") {
      if ((a == "-o" || a == "+o") && k + 1 < c.args.size()) {
        on = a == "-o";
        a = c.args[++k];
      } else {
        continue;
      }
    } else if (leader == "unsetopt") {
      on = false;
    } else {
      on = true;
    }
    std::string name;
    for (char ch : a)
      if (ch != '_' && ch != '-') name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    bool turned_on = on;
    if (name.starts_with("no") && name != "notify") {
      name = name.substr(2);
      turned_on = !on;
    }
    if (turned_on && one_of(name, {"globsubst", "promptsubst", "kshglob", "rcexpandparam"}))
      return "an option that makes values code (`" + name + "`)";
  }
  return std::nullopt;
}

std::optional<std::string> text_runs_code(std::string_view text, int depth) {
  if (depth > kMaxNesting) return std::nullopt;
  const auto line = shared_commands_to_judge(text, AlsoCut::None);
  for (const SimpleCommand& sc : line->commands) {
    const std::string_view t = sc.text;
    const std::string q = quoting_of(t);
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '$' && q[i] != '0') {
        if (auto why = parameter_runs_code(t, i)) return why;
      }
      if (t[i] == '=' && q[i] == '1' && i + 1 < t.size() && t[i + 1] == '(') {
        const bool array = i > 0 && (is_name_char(t[i - 1]) || t[i - 1] == ']' || t[i - 1] == '+');
        if (!array) return std::string("a process substitution by a file (`=(…)`)");
      }
    }
    // Words: cut at blanks outside quotes.
    std::size_t b = 0;
    while (b < t.size()) {
      while (b < t.size() && q[b] == '1' && is_blank(t[b])) ++b;
      std::size_t e = b;
      while (e < t.size() && !(q[e] == '1' && is_blank(t[e]))) ++e;
      if (e > b) {
        if (auto why = word_qualifiers_run_code(t, q, b, e)) return why;
      }
      b = e;
    }
    const auto kept = shared_simple_command(sc.text);
    if (auto why = option_runs_code(*kept)) return why;
    for (const std::string& script : *shared_nested_scripts(sc.text)) {
      if (auto why = text_runs_code(script, depth + 1)) return why;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> zsh_word_runs_code(std::string_view line) {
  if (line.size() > kMaxCommandBytes) return std::nullopt;
  return text_runs_code(unfold_continuations(line), 0);
}

}  // namespace tolk::tools::safety
