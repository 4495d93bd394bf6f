#include "tolk-tools/protected_gate.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"

namespace tolk::tools::safety {

const std::string_view KEYCHAIN_SECRET_MESSAGE =
    "Refused: this would print a saved password, decrypted Keychain data or a key into this "
    "conversation, or unlock the Keychain. Tolk does not read secrets out of the user's "
    "Keychain. To check that an item exists, run the same `find-generic-password` / "
    "`find-internet-password` without `-w` or `-g`, or `dump-keychain` without `-d`. If the "
    "user needs the secret itself, tell them to open Keychain Access. Do not retry another way.";

const std::string_view LOGIN_SESSION_MESSAGE =
    "Refused: `launchctl bootout` with only a domain target (e.g. `gui/501`) removes the "
    "entire domain — on a GUI domain that logs the user out of their Mac immediately and "
    "closes every open app, losing unsaved work. Tolk does not do this. To stop ONE launchd "
    "job, name the job: `launchctl bootout gui/$(id -u)/<label>`, or `launchctl kill -9 "
    "gui/$(id -u)/<label>` if it must stop right now. Do not retry with a bare domain, and do "
    "not reach the same form another way (a here-string, a variable, `sudo`).";

const std::string_view APPLESCRIPT_MESSAGE =
    "Refused: this runs shell code inside AppleScript that touches a protected security "
    "resource (the Keychain, credentials or system security), which Tolk cannot check. Run it "
    "as a plain shell command so it can be checked, or tell the user why it can't be done "
    "automatically.";

const std::string_view OBFUSCATION_MESSAGE =
    "Refused: this command touches a protected security resource (Keychain / credentials / "
    "system security) in a form Tolk can't fully verify is safe. Re-express it as a plain, "
    "inspectable read, or explain to the user why the change can't be made automatically.";

namespace {

constexpr int kMaxScriptDepth = 8;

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

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Full lower-casing, without the trip through ICU for plain ASCII.
std::string lower_text(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
  return ascii ? tolk::ascii_lower(s) : tolk::to_lower(s);
}

bool has_wildcard(std::string_view s) {
  return s.find_first_of("$*?`") != std::string_view::npos;
}

bool is_ascii_alpha_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_word_char(char32_t cp) { return cp == U'_' || cp == U'-' || tolk::is_alphanumeric(cp); }

// Drops every leading and trailing character that is not a letter, digit, `_` or `-`.
std::string trim_to_word(std::string_view s) {
  std::u32string cps = tolk::to_code_points(s);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && !is_word_char(cps[b])) ++b;
  while (e > b && !is_word_char(cps[e - 1])) --e;
  return tolk::from_code_points(std::u32string_view(cps).substr(b, e - b));
}

std::string without_chars(std::string_view s, std::string_view drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out += c;
  }
  return out;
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
    if (i < flat.size() && std::string_view("\n&;|").find(flat[i]) == std::string_view::npos) continue;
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

// Index of the subcommand of the `security` word at `at`: the first later non-option word,
// with `-p` taking the word after it.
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
        auto sub = subcommand_index(w, i);
        if (sub && has_wildcard(w[*sub])) return true;
      }
    }
    const bool indirect = clause_is_indirect(c);
    for (std::size_t i = 0; i < w.size(); ++i) {
      std::string lw = tolk::ascii_lower(w[i]);
      if (one_of(lw, {"export", "find-key", "unlock-keychain"})) {
        for (std::size_t j = i; j-- > 0;) {
          if (!word_is_security(w[j])) continue;
          if (subcommand_index(w, j) == i) return true;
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
      auto sub = subcommand_index(w, i);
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

bool non_option(const std::string& a) { return a.empty() || a[0] != '-'; }

// Fourth check, one command; Allow when nothing in it is protected.
ResourceDecision check_command(const std::string& c, std::string_view unfolded, std::string_view home,
                               const GateContext* ctx, int depth) {
  LeaderAndArgs la = read_simple_command(c);
  const std::string lower = lower_text(la.leader);
  const Tokens& args = la.args;

  if (depth < kMaxScriptDepth) {
    for (const std::string& script : nested_scripts(c)) {
      ResourceDecision d = resource_gate_at(script, home, ctx, depth + 1);
      if (!d.allowed()) return d;
    }
    if (lower == "find") {
      for (const Tokens& exec : find_exec_commands(args)) {
        ResourceDecision d = resource_gate_at(quote_words(exec), home, ctx, depth + 1);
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
    if (script_from_stdin && osascript_runs_protected_shell(unfolded)) {
      if (auto d = gated_msg("ambiguous", ctx, APPLESCRIPT_MESSAGE); !d.allowed()) return d;
    }
  }

  switch (security_use(lower, args)) {
    case SecurityUse::ReadsOnly:
      return ResourceDecision::allow();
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

  if (one_of(lower, {"kill", "pkill", "killall"})) {
    if (any_arg([](const std::string& a) {
          std::string_view v(a);
          while (!v.empty() && v.front() == '-') v.remove_prefix(1);
          return one_of(lower_text(v), {"secd", "trustd", "cloudd", "accountsd", "securityd", "opendirectoryd"});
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
    joined = lower_text(joined);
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

  if (one_of(lower, {"mv", "cp", "rm", "ln", "dd", "install", "chflags", "rmdir", "chmod", "chown", "tee",
                     "truncate", "ditto", "mkdir", "touch"})) {
    std::optional<std::string> tag = first_sacred_operand();
    if (!tag) {
      const std::string text = lower_text(c);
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

  if (lower == "plutil" &&
      any_arg([](const std::string& a) { return one_of(a, {"-insert", "-remove", "-replace", "-convert"}); })) {
    if (auto tag = first_sacred_operand()) {
      if (auto d = gate_tag(*tag); !d.allowed()) return d;
    }
  }
  if (lower == "sqlite3" &&
      any_arg([&](const std::string& a) { return sacred_tag_for_path(a, home).has_value(); })) {
    const std::string text = lower_text(c);
    for (std::string_view w : {"insert ", "update ", "delete ", "drop ", "replace into", "alter table",
                               "create table", "create index"}) {
      if (contains(text, w)) {
        if (auto d = gate_tag("keychain"); !d.allowed()) return d;
        break;
      }
    }
  }

  for (const std::string& target : output_redirect_targets(c)) {
    if (auto tag = sacred_tag_for_path(target, home)) {
      if (auto d = gate_tag(*tag); !d.allowed()) return d;
    }
  }
  return ResourceDecision::allow();
}

// --- launchctl domain teardown -------------------------------------------------------

struct Flattened {
  std::string flat;
  std::vector<std::string> substitutions;
};

// Cuts `$(...)` and backtick substitutions out of the text (outside single quotes); each
// leaves one U+0001 behind. An unclosed one stays as it was.
Flattened flatten_substitutions(std::string_view t) {
  Flattened out;
  bool sq = false;
  bool dq = false;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (!sq && c == '\\') {
      out.flat += t.substr(i, 2);
      i += 2;
      continue;
    }
    if (!sq && c == '$' && i + 1 < t.size() && t[i + 1] == '(') {
      int level = 1;
      bool isq = false;
      bool idq = false;
      std::size_t j = i + 2;
      for (; j < t.size(); ++j) {
        char ch = t[j];
        if (ch == '\\') {
          ++j;
        } else if (ch == '\'' && !idq) {
          isq = !isq;
        } else if (ch == '"' && !isq) {
          idq = !idq;
        } else if (!isq && !idq && ch == '(') {
          ++level;
        } else if (!isq && !idq && ch == ')' && --level == 0) {
          break;
        }
      }
      if (j < t.size()) {
        out.substitutions.emplace_back(t.substr(i + 2, j - i - 2));
        out.flat += '\x01';
        i = j + 1;
      } else {
        out.flat += "$(";
        i += 2;
      }
      continue;
    }
    if (!sq && c == '`') {
      std::size_t close = t.find('`', i + 1);
      if (close != std::string_view::npos) {
        out.substitutions.emplace_back(t.substr(i + 1, close - i - 1));
        out.flat += '\x01';
        i = close + 1;
        continue;
      }
    }
    if (c == '"' && !sq) dq = !dq;
    else if (c == '\'' && !dq) sq = !sq;
    out.flat += c;
    ++i;
  }
  return out;
}

bool is_whole_domain(std::string target) {
  while (!target.empty() && target.back() == '/') target.pop_back();
  target = lower_text(target);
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

}  // namespace

// --- refusals ------------------------------------------------------------------------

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

namespace {
bool cleared(std::string_view tag, const GateContext* ctx) {
  return ctx != nullptr &&
         std::find(ctx->cleared_tags.begin(), ctx->cleared_tags.end(), tag) != ctx->cleared_tags.end();
}
}  // namespace

ResourceDecision gated(std::string_view tag, const GateContext* context) {
  if (cleared(tag, context)) return ResourceDecision::allow();
  std::string text(kStandardRefusal);
  text.replace(text.find("{}"), 2, resource_phrase(tag));
  return ResourceDecision::gated(std::string(tag), std::move(text));
}

ResourceDecision gated_msg(std::string_view tag, const GateContext* context, std::string_view message) {
  if (cleared(tag, context)) return ResourceDecision::allow();
  return ResourceDecision::gated(std::string(tag), std::string(message));
}

ResourceDecision secret_refusal() {
  return ResourceDecision::gated("keychain-secret", std::string(KEYCHAIN_SECRET_MESSAGE));
}

// --- readings ------------------------------------------------------------------------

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

bool word_is_security(std::string_view word) {
  const std::string w = normalize_leader(word);
  if (tolk::ascii_lower(w) == "security") return true;
  return w.find('$') == 8 && tolk::ascii_lower(std::string_view(w).substr(0, 8)) == "security";
}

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

bool clause_searches_text(std::span<const std::string> words) {
  if (words.empty()) return false;
  return one_of(tolk::ascii_lower(normalize_leader(words.front())),
                {"rg", "ag", "grep", "egrep", "fgrep", "ack", "awk", "sed", "man", "strings", "less", "more"});
}

bool osascript_runs_protected_shell(std::string_view text) {
  const std::string plain = without_chars(lower_text(text), "\"'\\");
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

bool references_sacred_token(std::string_view text) {
  const std::string lower = lower_text(text);
  const std::string plain = without_chars(lower, "[]");
  const Tokens lower_tokens = tokenize(lower);

  auto names_security = [](const std::string& tok) {
    if (normalize_leader(trim_to_word(tok)) == "security") return true;
    std::size_t eq = tok.find('=');
    return eq != std::string::npos && normalize_leader(trim_to_word(std::string_view(tok).substr(eq + 1))) == "security";
  };
  if (std::any_of(lower_tokens.begin(), lower_tokens.end(), names_security)) return true;
  const Tokens plain_tokens = tokenize(plain);
  if (std::any_of(plain_tokens.begin(), plain_tokens.end(), names_security)) return true;

  std::string hay = lower + " ";
  for (std::size_t i = 0; i < lower_tokens.size(); ++i) {
    if (i > 0) hay += ' ';
    hay += lower_tokens[i];
  }
  const std::string hay2 = hay + " " + without_chars(hay, "[]");
  for (std::string_view needle : {"keychain", ".ssh", ".gnupg", ".aws", ".kube", "com.apple.tcc", "accountsd",
                                  "securityd", "trustd", "secd", "cloudd", "opendirectoryd", "fdesetup", "csrutil",
                                  "spctl", "nvram", "bless"}) {
    if (contains(hay2, needle)) return true;
  }
  return false;
}

bool looks_obfuscated(std::string_view text) {
  if (contains(text, "$(") || contains(text, "<(") || contains(text, ">(") || contains(text, "`")) return true;
  for (const std::string& c : split_pipeline_commands(text)) {
    const std::string leader = leader_and_args(c).leader;
    if (leader == "xargs" || leader == "eval") return true;
  }
  for (const std::string& c : split_commands_any_shell(text)) {
    if (std::count(c.begin(), c.end(), '\'') % 2 != 0 || std::count(c.begin(), c.end(), '"') % 2 != 0) continue;
    const std::string leader = leader_and_args(c).leader;
    if (leader.size() < 2 || leader[0] != '$') continue;
    if (is_ascii_alpha_or_underscore(leader[1])) return true;
    if (leader[1] == '{' && leader.size() > 2 && is_ascii_alpha_or_underscore(leader[2])) return true;
  }
  return false;
}

namespace launchctl_domain_teardown {

bool walk(std::string_view text, int depth) {
  if (depth > kMaxScriptDepth) return false;
  const Flattened f = flatten_substitutions(text);
  const std::vector<std::string> commands = split_pipeline_commands(f.flat);
  std::vector<LeaderAndArgs> parsed;
  parsed.reserve(commands.size());
  for (const std::string& c : commands) parsed.push_back(leader_and_args(c));

  for (const LeaderAndArgs& la : parsed) {
    if (lower_text(la.leader) == "launchctl" && bootout_of_whole_domain(la.args)) return true;
  }
  for (const std::string& sub : f.substitutions) {
    if (walk(sub, depth + 1)) return true;
  }
  for (const std::string& c : commands) {
    for (const std::string& script : shell_payloads(c)) {
      if (walk(script, depth + 1)) return true;
    }
  }
  for (const LeaderAndArgs& la : parsed) {
    if (la.leader != "xargs") continue;
    for (const std::string& a : la.args) {
      if (lower_text(normalize_leader(a)) == "launchctl") return true;
    }
  }
  return false;
}

}  // namespace launchctl_domain_teardown

// --- splitting -----------------------------------------------------------------------

std::optional<std::vector<std::string>> split_commands_quote_aware(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  auto push = [&]() {
    std::string_view t = tolk::trim(buf);
    if (!t.empty()) out.emplace_back(t);
    buf.clear();
  };
  bool sq = false;
  bool dq = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (sq) {
      buf += c;
      if (c == '\'') sq = false;
      ++i;
      continue;
    }
    if (c == '\\') {
      buf += text.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '"') {
      dq = !dq;
      buf += c;
      ++i;
      continue;
    }
    if (dq) {
      buf += c;
      ++i;
      continue;
    }
    switch (c) {
      case '\n':
      case ';':
        push();
        ++i;
        break;
      case '\'':
        sq = true;
        buf += c;
        ++i;
        break;
      case '|':
        push();
        i += (i + 1 < text.size() && text[i + 1] == '|') ? 2 : 1;
        break;
      case '&':
        if (i + 1 < text.size() && text[i + 1] == '&') {
          push();
          i += 2;
        } else {
          buf += c;
          ++i;
        }
        break;
      case '#': {
        const bool at_word_start = buf.empty() || tolk::trim_end(buf).size() != buf.size() ||
                                   std::string_view("|&;()<>").find(buf.back()) != std::string_view::npos;
        if (!at_word_start) {
          buf += c;
          ++i;
          break;
        }
        std::size_t nl = text.find('\n', i);
        i = nl == std::string_view::npos ? text.size() : nl;  // the newline still ends the command
        break;
      }
      default:
        buf += c;
        ++i;
    }
  }
  if (sq || dq) return std::nullopt;
  push();
  return out;
}

std::vector<std::string> split_commands_for_resource_gate(std::string_view text) {
  std::optional<std::vector<std::string>> quoted;
  if (!contains(text, "<<")) quoted = split_commands_quote_aware(text);
  if (!quoted) return split_pipeline_commands(text);
  std::vector<std::string> out;
  for (std::string& c : *quoted) {
    if (is_inert_pattern_command(c)) {
      out.push_back(std::move(c));
      continue;
    }
    for (std::string& piece : split_pipeline_commands(c)) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> nested_scripts(const LeaderAndArgs& command) {
  const std::string lower = lower_text(command.leader);
  std::optional<std::string> script;
  if (is_posix_shell(lower)) {
    script = shell_inline_script(command.args);
  } else if (lower == "eval") {
    std::string joined;
    bool first = true;
    for (const std::string& a : command.args) {
      if (!non_option(a)) continue;
      if (!first) joined += ' ';
      joined += a;
      first = false;
    }
    script = std::move(joined);
  } else {
    script = interpreter_script(lower, command.args);
  }
  if (!script) return {};
  return {std::move(*script)};
}

std::vector<std::string> nested_scripts(std::string_view simple_command) {
  std::vector<std::string> scripts = nested_scripts(read_simple_command(simple_command));
  if (auto script = here_string_script(simple_command)) scripts.push_back(std::move(*script));
  return scripts;
}

std::vector<LeaderAndArgs> launched_commands(const LeaderAndArgs& command) {
  const std::string lower = lower_text(command.leader);
  std::vector<LeaderAndArgs> out;
  auto add = [&out](Args tokens) {
    LeaderAndArgs la = leader_and_args_of(tokens);
    if (!la.leader.empty()) out.push_back(std::move(la));
  };
  if (lower == "xargs") {
    if (auto idx = xargs_command_index(command.args)) add(Args(command.args).subspan(*idx));
  } else if (lower == "find") {
    for (const Tokens& exec : find_exec_commands(command.args)) add(exec);
  }
  return out;
}

namespace {

// The target of the output redirection at `i`, if the word there is one: the rest after the
// `&`/digits and the `>` run, or else the next word.
std::optional<std::string> output_target_at(std::span<const std::string> tokens, std::size_t i) {
  std::string_view t = tokens[i];
  std::size_t k = 0;
  if (!t.empty() && t[0] == '&') {
    k = 1;
  } else {
    while (k < t.size() && t[k] >= '0' && t[k] <= '9') ++k;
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
  const ShellWords sw = shell_words(simple_command);
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < sw.words.size(); ++i) {
    if (!sw.redirect[i]) continue;
    if (auto target = output_target_at(sw.words, i)) targets.push_back(std::move(*target));
  }
  return targets;
}

// --- entry points --------------------------------------------------------------------

ResourceDecision resource_gate(std::string_view command, std::string_view home, const GateContext* context) {
  return resource_gate_at(command, home, context, 0);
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

ResourceDecision resource_gate_at(std::string_view command, std::string_view home, const GateContext* context,
                                  int depth) {
  const std::string unfolded = unfold_continuations(command);
  const std::vector<Clause> clauses = flat_clauses(unfolded);

  if (exposes_secret(clauses)) return secret_refusal();
  if (security_changes_keychain(clauses)) {
    if (auto d = gated("keychain", context); !d.allowed()) return d;
  }
  if (launchctl_domain_teardown::walk(unfolded, 0)) {
    if (auto d = gated_msg("login-session", context, LOGIN_SESSION_MESSAGE); !d.allowed()) return d;
  }
  for (const std::string& c : split_commands_for_resource_gate(unfolded)) {
    if (auto d = check_command(c, unfolded, home, context, depth); !d.allowed()) return d;
  }
  if (looks_obfuscated(unfolded) && references_sacred_token(unfolded)) {
    return ResourceDecision::gated("ambiguous", std::string(OBFUSCATION_MESSAGE));
  }
  return ResourceDecision::allow();
}

}  // namespace tolk::tools::safety
