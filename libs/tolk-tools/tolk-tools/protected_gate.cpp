#include "tolk-tools/protected_gate.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"

namespace tolk::tools::safety {

namespace {

using tolk::contains;
using tolk::one_of;

constexpr std::string_view KEYCHAIN_SECRET_MESSAGE =
    "Refused: this would print a saved password, decrypted Keychain data or a key into this "
    "conversation, or unlock the Keychain. Tolk does not read secrets out of the user's "
    "Keychain. To check that an item exists, run the same `find-generic-password` / "
    "`find-internet-password` without `-w` or `-g`, or `dump-keychain` without `-d`. If the "
    "user needs the secret itself, tell them to open Keychain Access. Do not retry another way.";

constexpr std::string_view LOGIN_SESSION_MESSAGE =
    "Refused: `launchctl bootout` with only a domain target (e.g. `gui/501`) removes the "
    "entire domain — on a GUI domain that logs the user out of their Mac immediately and "
    "closes every open app, losing unsaved work. Tolk does not do this. To stop ONE launchd "
    "job, name the job: `launchctl bootout gui/$(id -u)/<label>`, or `launchctl kill -9 "
    "gui/$(id -u)/<label>` if it must stop right now. Do not retry with a bare domain, and do "
    "not reach the same form another way (a here-string, a variable, `sudo`).";

constexpr std::string_view APPLESCRIPT_MESSAGE =
    "Refused: this runs shell code inside AppleScript that touches a protected security "
    "resource (the Keychain, credentials or system security), which Tolk cannot check. Run it "
    "as a plain shell command so it can be checked, or tell the user why it can't be done "
    "automatically.";

constexpr std::string_view OBFUSCATION_MESSAGE =
    "Refused: this command touches a protected security resource (Keychain / credentials / "
    "system security) in a form Tolk can't fully verify is safe. Re-express it as a plain, "
    "inspectable read, or explain to the user why the change can't be made automatically.";

constexpr int kMaxScriptDepth = kMaxNesting;

constexpr std::string_view kStandardRefusal =
    "Refused: this would modify {}. To protect the user's Mac, Tolk does not change these "
    "resources. Tell the user plainly that this is sensitive and you've chosen not to touch "
    "it, share what you found, and — if a fix truly requires it — point them to the right "
    "first-party tool (Keychain Access, System Settings, Apple Support) or recovery. Do not "
    "attempt a workaround with another command.";

struct SacredRoot {
  std::string_view tag;
  std::string_view root;
};
// Row order decides which tag wins; each row's roots follow in their order.
constexpr std::array<SacredRoot, 8> kSacredRoots{{
    {"keychain", "~/Library/Keychains"},
    {"keychain", "/Library/Keychains"},
    {"tcc", "~/Library/Application Support/com.apple.TCC"},
    {"tcc", "/Library/Application Support/com.apple.TCC"},
    {"ssh", "~/.ssh"},
    {"gnupg", "~/.gnupg"},
    {"aws", "~/.aws"},
    {"kube", "~/.kube"},
}};

bool has_wildcard(std::string_view s) {
  return s.find_first_of("$*?`") != std::string_view::npos;
}

bool is_ascii_alpha_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_word_char(char32_t cp) { return cp == U'_' || cp == U'-' || tolk::is_alphanumeric(cp); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Drops every leading and trailing character that is not a letter, digit, `_` or `-`.
std::string trim_to_word(std::string_view s) {
  if (is_ascii(s)) {
    // ASCII is its own code points, and its letters and digits are the alphanumeric ones.
    const auto word_char = [](char c) {
      return c == '_' || c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    std::size_t b = 0, e = s.size();
    while (b < e && !word_char(s[b])) ++b;
    while (e > b && !word_char(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
  }
  std::u32string cps = tolk::to_code_points(s);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && !is_word_char(cps[b])) ++b;
  while (e > b && !is_word_char(cps[e - 1])) --e;
  return tolk::from_code_points(std::u32string_view(cps).substr(b, e - b));
}

std::string without_chars(std::string_view s, std::string_view drop) {
  std::array<bool, 256> dropped{};
  for (char c : drop) dropped[static_cast<unsigned char>(c)] = true;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!dropped[static_cast<unsigned char>(c)]) out += c;
  }
  return out;
}

bool non_option(const std::string& a) { return a.empty() || a[0] != '-'; }

// --- refusals ------------------------------------------------------------------------

// The resource phrase of a tag for the standard refusal.
std::string_view resource_phrase(std::string_view tag) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kPhrases{{
      {"keychain", "the user's Keychain — every saved password and app login"},
      {"tcc", "the user's privacy & security (TCC) database"},
      {"ssh", "the user's SSH keys"},
      {"gnupg", "the user's GPG keys"},
      {"aws", "the user's cloud credentials"},
      {"kube", "the user's cloud credentials"},
      {"auth-daemon", "a system authentication service"},
      {"filevault", "the user's FileVault disk encryption"},
      {"sip", "System Integrity Protection"},
      {"gatekeeper", "Gatekeeper app security"},
      {"boot", "the Mac's boot configuration"},
  }};
  for (const auto& [t, phrase] : kPhrases) {
    if (t == tag) return phrase;
  }
  return "a protected security resource";
}

bool cleared(std::string_view tag, const GateContext* ctx) {
  return ctx != nullptr &&
         std::find(ctx->cleared_tags.begin(), ctx->cleared_tags.end(), tag) != ctx->cleared_tags.end();
}

// Allow when the context clears the tag; otherwise the standard refusal for it.
ResourceDecision gated(std::string_view tag, const GateContext* context) {
  if (cleared(tag, context)) return ResourceDecision::allow();
  std::string text(kStandardRefusal);
  text.replace(text.find("{}"), 2, resource_phrase(tag));
  return ResourceDecision::gated(std::string(tag), std::move(text));
}

// Allow when the context clears the tag; otherwise the given message unchanged.
ResourceDecision gated_msg(std::string_view tag, const GateContext* context, std::string_view message) {
  if (cleared(tag, context)) return ResourceDecision::allow();
  return ResourceDecision::gated(std::string(tag), std::string(message));
}

// Always gated, tag "keychain-secret"; no context is consulted.
ResourceDecision secret_refusal() {
  return ResourceDecision::gated("keychain-secret", std::string(KEYCHAIN_SECRET_MESSAGE));
}

// --- readings ------------------------------------------------------------------------

// The tag of the first sacred root the path lies in, is, or is an ancestor of; Keychain
// files anywhere count as `keychain`.
std::optional<std::string> sacred_tag_for_path(std::string_view path, std::string_view home) {
  const std::string p = norm(path, home);
  if (p.empty()) return std::nullopt;
  if (p.ends_with(".keychain") || p.ends_with(".keychain-db")) return "keychain";
  for (const SacredRoot& row : kSacredRoots) {
    const std::string r = norm(row.root, home);
    if (is_within(p, r) || is_within(r, p)) return std::string(row.tag);
  }
  return std::nullopt;
}

// Holds `security` in any ASCII case: every word the readers below take for `security` does.
bool holds_security(std::string_view s) {
  static constexpr std::string_view kWord = "security";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t at = 0; at + kWord.size() <= s.size(); ++at) {
    std::size_t k = 0;
    while (k < kWord.size() && lower(s[at + k]) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

// The word is `security` (after normalize_leader, ASCII case ignored) or `security$...`.
bool word_is_security(std::string_view word) {
  if (!holds_security(word)) return false;
  const std::string w = normalize_leader(word);
  if (tolk::ascii_lower(w) == "security") return true;
  return w.find('$') == 8 && tolk::ascii_lower(std::string_view(w).substr(0, 8)) == "security";
}

// Would these arguments, read the way getopt reads them, set one of `option_letters`?
// Letters in `value_letters` take a value; an operand with `$` and no `/` may be an option.
bool getopt_sets_any(Args args, std::string_view option_letters, std::string_view value_letters) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) continue;
    if (a == "--") return false;
    if (a[0] == '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const char ch = a[k];
        if (ch == '$' || option_letters.find(ch) != std::string_view::npos) return true;
        if (value_letters.find(ch) != std::string_view::npos) {
          if (k + 1 == a.size()) ++i;  // the value is the next argument
          break;
        }
      }
      continue;
    }
    if (contains(a, "$") && !contains(a, "/")) return true;
  }
  return false;
}

// The clause's first word is a text-search or text-viewing program (grep, sed, man, ...).
bool clause_searches_text(std::span<const std::string> words) {
  if (words.empty()) return false;
  return one_of(tolk::ascii_lower(normalize_leader(words.front())),
                {"rg", "ag", "grep", "egrep", "fgrep", "ack", "awk", "sed", "man", "strings", "less", "more"});
}

// --- flat clauses and their words ----------------------------------------------------

struct Clause {
  std::string text;
  std::vector<std::string> words;
};

bool is_word_separator(char32_t cp) {
  switch (cp) {
    case U'(': case U')': case U',': case U'<': case U'>': case U'{': case U'}': case U'`':
      return true;
    default:
      return tolk::is_whitespace(cp);
  }
}

std::vector<std::string> clause_words(std::string_view clause) {
  std::vector<std::string> words;
  if (is_ascii(clause)) {
    // ASCII is its own code points: the words are cut straight from the text.
    const auto separator = [](char c) {
      switch (c) {
        case '(': case ')': case ',': case '<': case '>': case '{': case '}': case '`':
          return true;
        default:
          return is_ascii_white_space(c);
      }
    };
    std::size_t i = 0;
    while (i < clause.size()) {
      while (i < clause.size() && separator(clause[i])) ++i;
      const std::size_t start = i;
      while (i < clause.size() && !separator(clause[i])) ++i;
      if (i > start) words.emplace_back(clause.substr(start, i - start));
    }
    return words;
  }
  std::u32string cps = tolk::to_code_points(clause);
  std::size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && is_word_separator(cps[i])) ++i;
    std::size_t start = i;
    while (i < cps.size() && !is_word_separator(cps[i])) ++i;
    if (i > start) words.push_back(tolk::from_code_points(std::u32string_view(cps).substr(start, i - start)));
  }
  return words;
}

// The command with quotes and backslashes removed, cut at newline, `&`, `;` and `|`.
std::vector<Clause> flat_clauses(std::string_view unfolded) {
  std::string flat = without_chars(unfolded, "\"'\\");
  std::vector<Clause> clauses;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= flat.size(); ++i) {
    if (i < flat.size() && flat[i] != '\n' && flat[i] != '&' && flat[i] != ';' && flat[i] != '|') continue;
    if (i > start) {
      Clause c;
      c.text = flat.substr(start, i - start);
      c.words = clause_words(c.text);
      clauses.push_back(std::move(c));
    }
    start = i + 1;
  }
  return clauses;
}

bool clause_is_indirect(const Clause& c) {
  if (contains(c.text, "$(") || contains(c.text, "`")) return true;
  return std::any_of(c.words.begin(), c.words.end(), [](const std::string& w) {
    std::string l = tolk::ascii_lower(normalize_leader(w));
    return l == "eval" || l == "xargs";
  });
}

// The subcommand of the `security` word at `at`: the first later non-option word, with `-p`
// taking the word after it.
struct Subcommand {
  std::optional<std::size_t> index;
  // The `security` word carries an expansion (`security${IFS}delete-keychain`,
  // `security$X`): the shell builds its subcommand from something unseen, and the next word
  // need not be the subcommand at all. Read like a subcommand that holds a `$`.
  bool unreadable = false;
};

std::optional<std::size_t> subcommand_index(const std::vector<std::string>& words, std::size_t at) {
  for (std::size_t k = at + 1; k < words.size(); ++k) {
    if (words[k] == "-p") {
      ++k;
      continue;
    }
    if (!words[k].empty() && words[k][0] == '-') continue;
    return k;
  }
  return std::nullopt;
}

Subcommand subcommand_of(const std::vector<std::string>& words, std::size_t at) {
  if (contains(normalize_leader(words[at]), "$")) return {std::nullopt, true};
  return {subcommand_index(words, at)};
}

std::span<const std::string> after(const std::vector<std::string>& v, std::size_t i) {
  return std::span<const std::string>(v).subspan(std::min(i + 1, v.size()));
}

constexpr std::string_view kPasswordValueLetters = "acCdDGjlpPrst";

// First check: printing a secret or unlocking the Keychain.
bool exposes_secret(const std::vector<Clause>& clauses) {
  for (const Clause& c : clauses) {
    const auto& w = c.words;
    if (!clause_searches_text(w)) {
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (!word_is_security(w[i])) continue;
        const Subcommand sub = subcommand_of(w, i);
        if (sub.unreadable || (sub.index && has_wildcard(w[*sub.index]))) return true;
      }
    }
    const bool indirect = clause_is_indirect(c);
    for (std::size_t i = 0; i < w.size(); ++i) {
      // Only a word as long as one of the subcommands below can be one.
      const std::size_t n = w[i].size();
      if (n != 6 && n != 8 && n != 13 && n != 15 && n != 21 && n != 22) continue;
      std::string lw = tolk::ascii_lower(w[i]);
      if (one_of(lw, {"export", "find-key", "unlock-keychain"})) {
        for (std::size_t j = i; j-- > 0;) {
          if (!word_is_security(w[j])) continue;
          if (subcommand_of(w, j).index == i) return true;
          break;  // only the nearest `security` word counts
        }
      } else if (lw == "dump-keychain") {
        if (indirect || getopt_sets_any(after(w, i), "d", "")) return true;
      } else if (lw == "find-generic-password" || lw == "find-internet-password") {
        if (indirect || getopt_sets_any(after(w, i), "gw", kPasswordValueLetters)) return true;
      }
    }
  }
  return false;
}

bool subcommand_is_examined(std::string_view s) {
  if (has_wildcard(s) || s == "authorizationdb" || s == "import") return true;
  bool plain = std::all_of(s.begin(), s.end(), [](char ch) {
    return ch == '-' || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
  });
  return plain && contains(s, "-");
}

// Second check: a `security` subcommand that changes the Keychain or the authorization db.
bool security_changes_keychain(const std::vector<Clause>& clauses) {
  for (const Clause& c : clauses) {
    const auto& w = c.words;
    if (clause_searches_text(w)) continue;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!word_is_security(w[i])) continue;
      const std::optional<std::size_t> sub = subcommand_of(w, i).index;
      if (!sub || !subcommand_is_examined(w[*sub])) continue;
      std::string s = tolk::ascii_lower(w[*sub]);
      if (one_of(s, {"export", "find-key", "unlock-keychain", "help", "error", "dump-keychain",
                     "find-identity", "find-certificate", "show-keychain-info",
                     "dump-trust-settings", "find-generic-password", "trust-settings-export",
                     "find-internet-password"})) {
        continue;
      }
      if (s == "list-keychains") {
        auto later = after(w, *sub);
        if (std::none_of(later.begin(), later.end(), [](const std::string& x) { return x == "-s"; })) continue;
      }
      return true;
    }
  }
  return false;
}

bool references_sacred_token(std::string_view text);

// AppleScript `do shell script` that runs `security` or names a sacred resource.
bool osascript_runs_protected_shell(std::string_view text) {
  const std::string plain = without_chars(tolk::to_lower(text), "\"'\\");
  if (!contains(plain, "do shell script")) return false;
  std::u32string cps = tolk::to_code_points(plain);
  std::size_t i = 0;
  while (i < cps.size()) {
    while (i < cps.size() && !is_word_char(cps[i])) ++i;
    std::size_t start = i;
    while (i < cps.size() && is_word_char(cps[i])) ++i;
    if (i > start && std::u32string_view(cps).substr(start, i - start) == U"security") return true;
  }
  return references_sacred_token(text);
}

// The text names `security` as a word, or mentions a protected resource anywhere: in the text
// lower-cased, in its words (quotes and escapes removed), and in both with `[` and `]` left
// out.
bool references_sacred_token(std::string_view text) {
  const std::string lower = tolk::to_lower(text);
  const std::string plain = without_chars(lower, "[]");
  // Without brackets, the plain text and its words are the lower-cased ones.
  const bool bracketed = plain.size() != lower.size();
  static constexpr std::array<std::string_view, 17> kNeedles{
      "keychain", ".ssh", ".gnupg", ".aws", ".kube", "com.apple.tcc", "accountsd", "securityd", "trustd",
      "secd", "cloudd", "opendirectoryd", "fdesetup", "csrutil", "spctl", "nvram", "bless"};
  // Without quotes or backslashes the words are the runs of the text between blanks: no word
  // holds `security` or a name the text does not, so the text alone answers.
  const bool quoted =
      std::any_of(lower.begin(), lower.end(), [](char c) { return c == '\'' || c == '"' || c == '\\'; });
  if (!quoted && !contains(lower, "security") && !contains(plain, "security")) {
    return std::any_of(kNeedles.begin(), kNeedles.end(), [&](std::string_view needle) {
      return contains(lower, needle) || (bracketed && contains(plain, needle));
    });
  }
  const Tokens lower_tokens = tokenize(lower);

  // Only a word holding `security` can be read as it.
  auto names_security = [](const std::string& tok) {
    if (tok.find("security") == std::string::npos) return false;
    if (normalize_leader(trim_to_word(tok)) == "security") return true;
    std::size_t eq = tok.find('=');
    return eq != std::string::npos && normalize_leader(trim_to_word(std::string_view(tok).substr(eq + 1))) == "security";
  };
  if (std::any_of(lower_tokens.begin(), lower_tokens.end(), names_security)) return true;
  if (bracketed) {
    const Tokens plain_tokens = tokenize(plain);
    if (std::any_of(plain_tokens.begin(), plain_tokens.end(), names_security)) return true;
  }

  // No name below holds a blank or a bracket, so none is found across two words.
  std::string words;
  for (std::size_t i = 0; i < lower_tokens.size(); ++i) {
    if (i > 0) words += ' ';
    words += lower_tokens[i];
  }
  const std::string plain_words = bracketed ? without_chars(words, "[]") : std::string();
  for (std::string_view needle : kNeedles) {
    if (contains(lower, needle) || contains(words, needle)) return true;
    if (bracketed && (contains(plain, needle) || contains(plain_words, needle))) return true;
  }
  return false;
}

// Substitutions, process substitution, `xargs` or `eval`, or a variable in command position
// (read with the quote-ignoring cuts, a piece with an odd number of quotes left out), and,
// where the shell cuts the line, any command word built from an expansion (`s${X}ecurity`,
// `security$IFS'...'`).
bool looks_obfuscated(std::string_view text) {
  if (contains(text, "$(") || contains(text, "<(") || contains(text, ">(") || contains(text, "`")) return true;
  for (const std::string& c : split_pipeline_commands(text)) {
    const auto la = shared_leader_and_args(c);
    if (la->leader == "xargs" || la->leader == "eval") return true;
  }
  for (const std::string& c : split_commands_any_shell(text)) {
    if (std::count(c.begin(), c.end(), '\'') % 2 != 0 || std::count(c.begin(), c.end(), '"') % 2 != 0) continue;
    const auto la = shared_leader_and_args(c);
    const std::string& leader = la->leader;
    if (leader.size() < 2 || leader[0] != '$') continue;
    if (is_ascii_alpha_or_underscore(leader[1])) return true;
    if (leader[1] == '{' && leader.size() > 2 && is_ascii_alpha_or_underscore(leader[2])) return true;
  }
  for (const SimpleCommand& c : shell_commands(text).commands) {
    const auto la = shared_simple_command(c.text);
    if (la->from_expansion || la->leader == "xargs" || la->leader == "eval") return true;
  }
  return false;
}

// --- login-session teardown ----------------------------------------------------------

bool is_whole_domain(std::string target) {
  while (!target.empty() && target.back() == '/') target.pop_back();
  target = tolk::to_lower(target);
  if (target == "system") return true;
  std::size_t slash = target.find('/');
  if (slash == std::string::npos || target.find('/', slash + 1) != std::string::npos) return false;
  if (slash + 1 == target.size()) return false;
  return one_of(std::string_view(target).substr(0, slash), {"gui", "pid", "user", "login", "session"});
}

bool bootout_of_whole_domain(const Tokens& args) {
  std::vector<const std::string*> real;
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '-') continue;
    if (a.find_first_not_of("&();{}") == std::string::npos) continue;
    real.push_back(&a);
  }
  if (real.size() != 2) return false;
  if (tolk::ascii_lower(*real[0]) != "bootout") return false;
  return is_whole_domain(*real[1]);
}

// No reading of the text, and none of a script it hands on, can give the word `launchctl`.
// Without expansions (`$`, a backtick, a brace) every word read from an ASCII text, and every
// script it hands on, is a stretch of it less quotes, backslashes and line breaks (scripts
// are joined from words with blanks, which the word does not hold); so when the text with
// those taken out does not spell the word in any ASCII case, nothing below it does.
bool cannot_name_launchctl(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '$' || c == '`' || c == '{') return false;
    if (c == '\'' || c == '"' || c == '\\' || c == '\n' || c == '\r') continue;
    plain += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return !contains(plain, "launchctl");
}

// `launchctl bootout` with only a whole domain (system, gui/501, ...) as target, also inside
// substitutions (the reader opens them to its depth), scripts handed to a shell and xargs.
//
// The gate asks this of the line at every nesting depth it opens, and each asks it again
// kMaxScriptDepth levels down: an `eval` chain would read every level of itself once per level
// above it. So each text is read once per gate decision: whether it tears the session down
// itself, and the scripts it hands on, kept by text. The levels searched stay the same.
class TeardownReader {
 public:
  // The text, or a script it hands on no more than `kMaxScriptDepth - depth` levels down,
  // tears the login session down.
  bool tears_down_session(const std::string& text, int depth) {
    if (depth > kMaxScriptDepth) return false;
    if (cannot_name_launchctl(text)) return false;
    const Node& node = read(text);
    if (node.tears_down) return true;
    for (const std::string& script : node.scripts) {
      if (tears_down_session(script, depth + 1)) return true;
    }
    return false;
  }

 private:
  struct Node {
    bool tears_down = false;
    std::vector<std::string> scripts;
  };

  const Node& read(const std::string& text) {
    if (auto it = nodes_.find(text); it != nodes_.end()) return it->second;
    Node node;
    const auto line = shared_commands_to_judge(text, AlsoCut::Pipeline);
    std::vector<std::shared_ptr<const LeaderAndArgs>> parsed;
    parsed.reserve(line->commands.size());
    for (const SimpleCommand& c : line->commands) parsed.push_back(shared_simple_command(c.text));
    for (const auto& kept : parsed) {
      const LeaderAndArgs& la = *kept;
      if (tolk::to_lower(la.leader) == "launchctl" && bootout_of_whole_domain(la.args)) node.tears_down = true;
      if (la.leader != "xargs") continue;
      for (const std::string& a : la.args) {
        if (tolk::to_lower(normalize_leader(a)) == "launchctl") node.tears_down = true;
      }
    }
    if (!node.tears_down) {
      for (const SimpleCommand& c : line->commands) {
        const auto scripts = shared_nested_scripts(c.text);
        node.scripts.insert(node.scripts.end(), scripts->begin(), scripts->end());
        if (auto script = here_string_script(c.text)) node.scripts.push_back(std::move(*script));
      }
    }
    return nodes_.emplace(text, std::move(node)).first->second;
  }

  std::unordered_map<std::string, Node> nodes_;
};

// --- the command list ----------------------------------------------------------------

// One line as the per-command checks see it.
class Line {
 public:
  explicit Line(std::string_view unfolded) : unfolded_(unfolded) {}

  // Each command where a shell cuts the line (with expansions taken apart). Beside it, the
  // quote-ignoring cut of it (a `grep`-family command without substitutions is kept whole, so
  // a `|` in its pattern cuts nothing); and when the line holds a here-document or leaves a
  // quote open, the quote-ignoring cut of the whole line. Each text once.
  std::vector<std::string> commands() const {
    const auto kept = shared_commands_to_judge(unfolded_, AlsoCut::None);
    const CommandLine& shell = *kept;
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    const auto add = [&](std::string c) {
      if (seen.insert(c).second) out.push_back(std::move(c));
    };
    for (const SimpleCommand& c : shell.commands) {
      add(c.text);
      if (is_inert_pattern_command(c.text)) continue;
      for (std::string& piece : split_pipeline_commands(c.text)) add(std::move(piece));
    }
    if (contains(unfolded_, "<<") || shell.open_quote) {
      for (std::string& piece : split_pipeline_commands(unfolded_)) add(std::move(piece));
    }
    return out;
  }

  // An AppleScript read from standard input (a here-document) is somewhere in the line.
  bool stdin_script_runs_protected_shell() const {
    if (!stdin_script_) stdin_script_ = osascript_runs_protected_shell(unfolded_);
    return *stdin_script_;
  }

 private:
  std::string_view unfolded_;
  mutable std::optional<bool> stdin_script_;
};

ResourceDecision resource_gate_at(std::string_view command, std::string_view home, const GateContext* context,
                                  int depth, TeardownReader& teardown);

// Fourth check, one command; Allow when nothing in it is protected.
ResourceDecision check_command(const std::string& c, const Line& line, std::string_view home,
                               const GateContext* ctx, int depth, TeardownReader& teardown) {
  const auto kept = shared_simple_command(c);
  const LeaderAndArgs& la = *kept;
  const std::string lower = tolk::to_lower(la.leader);
  const Tokens& args = la.args;

  if (depth < kMaxScriptDepth) {
    const auto scripts = shared_nested_scripts(c);
    for (const std::string& script : *scripts) {
      ResourceDecision d = resource_gate_at(script, home, ctx, depth + 1, teardown);
      if (!d.allowed()) return d;
    }
    if (auto script = here_string_script(c)) {
      ResourceDecision d = resource_gate_at(*script, home, ctx, depth + 1, teardown);
      if (!d.allowed()) return d;
    }
    if (lower == "find") {
      for (const Tokens& exec : find_exec_commands(args)) {
        ResourceDecision d = resource_gate_at(quote_words(exec), home, ctx, depth + 1, teardown);
        if (!d.allowed()) return d;
      }
    }
  }

  if (lower == "osascript") {
    if (osascript_runs_protected_shell(c)) {
      if (auto d = gated_msg("ambiguous", ctx, APPLESCRIPT_MESSAGE); !d.allowed()) return d;
    }
    bool script_from_stdin = std::none_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "-e" || a.ends_with(".scpt") || a.ends_with(".applescript");
    });
    if (script_from_stdin && line.stdin_script_runs_protected_shell()) {
      if (auto d = gated_msg("ambiguous", ctx, APPLESCRIPT_MESSAGE); !d.allowed()) return d;
    }
  }

  // A `security` call that only reads skips the leader rules, but not what it writes: its
  // output redirected into a protected place is judged whatever the program (below).
  bool reads_only = false;
  switch (security_use(lower, args)) {
    case SecurityUse::ReadsOnly:
      reads_only = true;
      break;
    case SecurityUse::Modifies:
      if (auto d = gated("keychain", ctx); !d.allowed()) return d;
      break;
    case SecurityUse::Reveals:
      return secret_refusal();
    case SecurityUse::NotSecurity:
      break;
  }

  auto any_arg = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  auto first_sacred_operand = [&]() -> std::optional<std::string> {
    for (const std::string& a : args) {
      if (!a.empty() && a[0] == '-') continue;
      if (auto tag = sacred_tag_for_path(a, home)) return tag;
    }
    return std::nullopt;
  };
  auto gate_tag = [&](std::string_view tag) { return gated(tag, ctx); };
  std::optional<std::string_view> named;  // a tag found by the leader rules

  if (reads_only) {
    // nothing named, written or opened by the leader rules
  } else if (one_of(lower, {"kill", "pkill", "killall"})) {
    if (any_arg([](const std::string& a) {
          std::string_view v(a);
          while (!v.empty() && v.front() == '-') v.remove_prefix(1);
          return one_of(tolk::to_lower(v), {"secd", "trustd", "cloudd", "accountsd", "securityd", "opendirectoryd"});
        })) {
      named = "auth-daemon";
    }
  } else if (lower == "csrutil") {
    if (any_arg([](const std::string& a) { return one_of(a, {"clear", "enable", "disable"}); })) named = "sip";
  } else if (lower == "spctl") {
    if (any_arg([](const std::string& a) { return a == "--master-disable" || a == "--global-disable"; })) named = "gatekeeper";
  } else if (lower == "nvram") {
    if (any_arg([](const std::string& a) { return contains(a, "=") || a == "-d" || a == "-c"; })) named = "boot";
  } else if (lower == "bless") {
    named = "boot";
  } else if (lower == "fdesetup") {
    if (any_arg([](const std::string& a) {
          return one_of(a, {"add", "enable", "remove", "disable", "changerecovery"});
        })) {
      named = "filevault";
    }
  } else if (lower == "launchctl") {
    std::string joined;
    for (const std::string& a : args) {
      if (!joined.empty()) joined += ' ';
      joined += a;
    }
    joined = tolk::to_lower(joined);
    auto has_any = [&](std::initializer_list<std::string_view> set) {
      return std::any_of(set.begin(), set.end(), [&](std::string_view n) { return contains(joined, n); });
    };
    if (has_any({"bootout", "unload", "kickstart", "disable", "remove", "stop", "kill"}) &&
        has_any({"accountsd", "securityd", "trustd", "secd", "cloudd", "opendirectoryd"})) {
      named = "auth-daemon";
    }
  }
  if (named) {
    if (auto d = gate_tag(*named); !d.allowed()) return d;
  }

  if (!reads_only && one_of(lower, {"mv", "cp", "rm", "ln", "dd", "install", "chflags", "rmdir", "chmod", "chown",
                                    "tee", "truncate", "ditto", "mkdir", "touch"})) {
    std::optional<std::string> tag = first_sacred_operand();
    if (!tag) {
      const std::string text = tolk::to_lower(c);
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNeedles{{
          {"com.apple.tcc", "tcc"},
          {".keychain", "keychain"},
          {"/keychains/", "keychain"},
          {"/.ssh/", "ssh"},
          {"/.gnupg/", "gnupg"},
          {"/.aws/", "aws"},
          {"/.kube/", "kube"},
      }};
      for (const auto& [needle, t] : kNeedles) {
        if (contains(text, needle)) {
          tag = std::string(t);
          break;
        }
      }
    }
    if (tag) {
      if (auto d = gate_tag(*tag); !d.allowed()) return d;
    }
  }

  if (!reads_only && lower == "plutil" &&
      any_arg([](const std::string& a) { return one_of(a, {"-insert", "-remove", "-replace", "-convert"}); })) {
    if (auto tag = first_sacred_operand()) {
      if (auto d = gate_tag(*tag); !d.allowed()) return d;
    }
  }
  if (!reads_only && lower == "sqlite3" &&
      any_arg([&](const std::string& a) { return sacred_tag_for_path(a, home).has_value(); })) {
    const std::string text = tolk::to_lower(c);
    for (std::string_view w : {"insert ", "update ", "delete ", "drop ", "replace into", "alter table",
                               "create table", "create index"}) {
      if (contains(text, w)) {
        if (auto d = gate_tag("keychain"); !d.allowed()) return d;
        break;
      }
    }
  }

  // What the command writes, whatever its program: redirections, `tee`, `dd of=`.
  for (const std::string& target : output_targets(c)) {
    if (auto tag = sacred_tag_for_path(target, home)) {
      if (auto d = gate_tag(*tag); !d.allowed()) return d;
    }
  }
  return ResourceDecision::allow();
}

// The whole check sequence at a nesting depth (0 at the top; scripts recurse below 8). The
// order of the checks is part of the behaviour: secret exposure, keychain changes through
// `security`, login-session teardown, the per-command checks, obfuscation.
ResourceDecision resource_gate_at(std::string_view command, std::string_view home, const GateContext* context,
                                  int depth, TeardownReader& teardown) {
  const std::string unfolded = unfold_continuations(command);
  const std::vector<Clause> clauses = flat_clauses(unfolded);

  if (exposes_secret(clauses)) return secret_refusal();
  if (security_changes_keychain(clauses)) {
    if (auto d = gated("keychain", context); !d.allowed()) return d;
  }
  if (teardown.tears_down_session(unfolded, 0)) {
    if (auto d = gated_msg("login-session", context, LOGIN_SESSION_MESSAGE); !d.allowed()) return d;
  }
  const Line line(unfolded);
  for (const std::string& c : line.commands()) {
    if (auto d = check_command(c, line, home, context, depth, teardown); !d.allowed()) return d;
  }
  if (looks_obfuscated(unfolded) && references_sacred_token(unfolded)) {
    return ResourceDecision::gated("ambiguous", std::string(OBFUSCATION_MESSAGE));
  }
  return ResourceDecision::allow();
}

}  // namespace

// --- entry points --------------------------------------------------------------------

SecurityUse security_use(std::string_view leader, Args args) {
  if (leader != "security") return SecurityUse::NotSecurity;
  std::optional<std::size_t> sub;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (non_option(args[i])) {
      sub = i;
      break;
    }
    if (args[i] == "-p") ++i;
  }
  if (!sub) return SecurityUse::Modifies;
  const std::string& s = args[*sub];
  Args rest = args.subspan(*sub + 1);
  if (has_wildcard(s) || one_of(s, {"export", "find-key", "unlock-keychain"})) return SecurityUse::Reveals;
  if (s == "dump-keychain") {
    return getopt_sets_any(rest, "d", "") ? SecurityUse::Reveals : SecurityUse::ReadsOnly;
  }
  if (s == "find-generic-password" || s == "find-internet-password") {
    return getopt_sets_any(rest, "gw", kPasswordValueLetters) ? SecurityUse::Reveals : SecurityUse::ReadsOnly;
  }
  if (one_of(s, {"show-keychain-info", "trust-settings-export", "find-certificate", "find-identity", "help",
                 "error", "dump-trust-settings"})) {
    return SecurityUse::ReadsOnly;
  }
  if (s == "list-keychains" &&
      std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "-s"; })) {
    return SecurityUse::ReadsOnly;
  }
  return SecurityUse::Modifies;
}

ResourceDecision resource_gate(std::string_view command, std::string_view home, const GateContext* context) {
  TeardownReader teardown;
  return resource_gate_at(command, home, context, 0, teardown);
}

std::optional<std::string> protected_location_tag(std::string_view path, std::string_view home) {
  const std::string p = norm(path, home);
  if (p.empty()) return std::nullopt;
  if (p.ends_with(".keychain") || p.ends_with(".keychain-db")) return "keychain";
  for (const SacredRoot& row : kSacredRoots) {
    if (is_within(p, norm(row.root, home))) return std::string(row.tag);
  }
  return std::nullopt;
}

ResourceDecision resource_gate_paths(std::span<const std::string> paths, std::string_view home,
                                     const GateContext* context) {
  for (const std::string& p : paths) {
    if (auto tag = sacred_tag_for_path(p, home)) {
      if (auto d = gated(*tag, context); !d.allowed()) return d;
    }
  }
  return ResourceDecision::allow();
}

}  // namespace tolk::tools::safety
