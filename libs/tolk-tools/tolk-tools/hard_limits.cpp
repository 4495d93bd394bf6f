#include "tolk-tools/hard_limits.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"
#include "tolk-tools/deletion_gate.hpp"
#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

namespace {

using tolk::contains;

// How many levels of scripts handed to an interpreter are opened when looking for a disk
// verb: a text this deep is judged but not opened further.
constexpr int kDiskJudgeDepth = 4;

constexpr std::string_view kWipeMessage =
    "Refused: `{}` would wipe the operating system or your entire home folder. This is a hard "
    "limit \u2014 Tolk will not run it even if asked. To free space, target specific caches "
    "and large files instead.";
constexpr std::string_view kSecurityIdentityMessage =
    "Refused: this targets your Keychain / security identity \u2014 deleting it would lock you "
    "out of saved passwords and app logins, irrecoverably. This is a hard limit.";
constexpr std::string_view kDiskMessage =
    "Refused: erasing a disk/volume is irreversible and outside what storage cleanup should "
    "ever do. This is a hard limit.";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Wiping the system or the whole home folder; `k` is the key of the target's base.
bool is_wipe_key(std::string_view k, std::string_view kh) {
  static constexpr std::array<std::string_view, 5> exact{"/", "/system", "/usr", "/users",
                                                         "/library"};
  if (std::find(exact.begin(), exact.end(), k) != exact.end()) return true;
  return k.starts_with("/system/") || k.starts_with("/usr/") || k == kh;
}

bool is_security_identity_key(std::string_view k, std::string_view kh) {
  return k.starts_with(std::string(kh) + "/library/keychains") || contains(k, "/com.apple.tcc") ||
         contains(k, "com.apple.security");
}

std::string disk_verb_base(std::string_view word);

// A whole disk or its raw device: `/dev/disk2`, `/dev/rdisk4s1` (dot segments collapsed).
bool is_disk_device(std::string_view path) {
  const std::string dev = collapse_dot_segments(tolk::to_lower(path));
  for (std::string_view prefix : {"/dev/disk", "/dev/rdisk"}) {
    if (dev.starts_with(prefix) && dev.size() > prefix.size() && is_ascii_digit(dev[prefix.size()]))
      return true;
  }
  return false;
}

bool is_disk_verb(std::string_view judged) {
  const auto kept = shared_simple_command(judged);
  const LeaderAndArgs& la = *kept;
  std::vector<std::string> names{disk_verb_base(la.leader)};
  const std::string second = disk_verb_base(leading_word(judged));
  if (second != names[0]) names.push_back(second);

  for (const auto& name : names) {
    if (name == "diskutil") {
      std::string joined;
      for (const auto& a : la.args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
      }
      joined = tolk::to_lower(joined);
      for (std::string_view verb :
           {"erasedisk", "erasevolume", "partitiondisk", "secureerase", "zerodisk"})
        if (contains(joined, verb)) return true;
    }
    if (name == "newfs" || name == "mkfs" || name == "mke2fs" || name.starts_with("newfs_") ||
        name.starts_with("newfs.") || name.starts_with("mkfs."))
      return true;
    if (name == "format" || name == "format.com") return true;
    if (name == "dd") {
      for (const auto& a : la.args) {
        if (tolk::to_lower(a).starts_with("of=") && is_disk_device(std::string_view(a).substr(3)))
          return true;
      }
    }
  }
  // Writing onto a disk device erases it whatever the program: `cat img > /dev/rdisk2`,
  // `tee /dev/disk3`.
  const std::vector<std::string> written = output_targets(judged);
  return std::any_of(written.begin(), written.end(), [](const std::string& t) { return is_disk_device(t); });
}

// Words of the whole line, for the forms that no simple command shows (a diskpart script
// fed from a file, a PowerShell cmdlet inside some other text).
bool whole_text_erases(std::string_view text) {
  const std::u32string cps = tolk::to_code_points(text);
  std::vector<std::u32string> words(1);
  for (char32_t c : cps) {
    if (tolk::is_whitespace(c) || std::u32string_view(U"\"&'(),;<>|").find(c) !=
                                      std::u32string_view::npos) {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += c;
    }
  }
  auto keep = [](char32_t c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '\\' ||
           c == '_';
  };
  std::vector<std::string> lowered;
  for (auto& w : words) {
    std::size_t b = 0, e = w.size();
    while (b < e && !keep(w[b])) ++b;
    while (e > b && !keep(w[e - 1])) --e;
    if (b == e) continue;
    lowered.push_back(tolk::to_lower(tolk::from_code_points(w.substr(b, e - b))));
  }
  if (std::find(lowered.begin(), lowered.end(), "format-volume") != lowered.end()) return true;
  bool diskpart = false, wipe_verb = false;
  for (const auto& w : lowered) {
    std::string_view base = w;
    const std::size_t sep = base.find_last_of("/\\");
    if (sep != std::string_view::npos) base.remove_prefix(sep + 1);
    if (base.size() >= 4 && base.substr(base.size() - 4) == ".exe") base.remove_suffix(4);
    diskpart = diskpart || base == "diskpart";
    wipe_verb = wipe_verb || base == "clean" || base == "format";
  }
  return diskpart && wipe_verb;
}

// The simple commands of a text where a shell cuts it and where the quote-ignoring cut
// does, so that neither reading can hide a command from the other; substitutions included.
std::vector<std::string> command_pieces(std::string_view text) {
  const auto line = shared_commands_to_judge(text, AlsoCut::AnyShell);
  std::vector<std::string> pieces;
  pieces.reserve(line->commands.size());
  for (const SimpleCommand& c : line->commands) pieces.push_back(c.text);
  return pieces;
}

std::vector<std::string> disk_judge_texts(std::string_view text, int depth);

void append_pieces(std::vector<std::string>& out, std::string_view script, int depth) {
  for (const auto& piece : command_pieces(script)) {
    auto nested = disk_judge_texts(piece, depth);
    out.insert(out.end(), std::make_move_iterator(nested.begin()),
               std::make_move_iterator(nested.end()));
  }
}

// Quotes, `(` and `{` trimmed, directory dropped, lower-cased, one `.exe` removed:
// `C:\Windows\System32\FORMAT.COM` gives `format.com`.
std::string disk_verb_base(std::string_view word) {
  const auto strip = [](char c) { return c == '"' || c == '\'' || c == '(' || c == '{'; };
  while (!word.empty() && strip(word.front())) word.remove_prefix(1);
  while (!word.empty() && strip(word.back())) word.remove_suffix(1);
  const std::size_t sep = word.find_last_of("/\\");
  if (sep != std::string_view::npos) word.remove_prefix(sep + 1);
  std::string out = tolk::to_lower(word);
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, ".exe") == 0) out.resize(out.size() - 4);
  return out;
}

// The text itself, then (below kDiskJudgeDepth) the pieces of every script or command it
// hands on: an interpreter's script (`sh -c`, `cmd /c`, `pwsh -command`), an `eval`, the
// command of `xargs` and the commands of `find -exec`, each cut by command_pieces (so their
// substitutions are read as well).
std::vector<std::string> disk_judge_texts(std::string_view text, int depth) {
  std::vector<std::string> out{std::string(text)};
  if (depth >= kDiskJudgeDepth) return out;
  const auto kept = shared_simple_command(text);
  const LeaderAndArgs& la = *kept;
  const std::string l = tolk::to_lower(la.leader);
  if (auto script = interpreter_script(l, la.args)) append_pieces(out, *script, depth + 1);
  if (auto script = here_string_script(text)) append_pieces(out, *script, depth + 1);
  if (l == "eval") {
    for (const auto& payload : shell_payloads(text)) append_pieces(out, payload, depth + 1);
  }
  // What xargs and find -exec run is read like the program given on its own.
  if (l == "xargs") {
    if (auto idx = xargs_command_index(la.args))
      append_pieces(out, quote_words(Args(la.args).subspan(*idx)), depth + 1);
  }
  if (l == "find") {
    for (const auto& cmd : find_exec_commands(la.args))
      append_pieces(out, quote_words(cmd), depth + 1);
  }
  return out;
}

std::string fill_target(std::string_view tmpl, std::string_view value) {
  std::string out(tmpl);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

std::optional<std::string> hard_denied(std::string_view command, std::string_view home) {
  const std::string text = unfold_continuations(command);
  const std::string kh = norm(home, home);

  // Every command nested in the line, as the disk verbs are looked for.
  std::vector<std::vector<std::string>> judged;
  for (const auto& piece : command_pieces(text)) judged.push_back(disk_judge_texts(piece, 0));

  // The line's own targets first, then those of the scripts and commands it hands on: a
  // wipe wrapped in `sh -c` is the same wipe. A nested word holding find's `{}` placeholder
  // stands for files the find's roots answer for.
  Tokens targets = delete_targets_raw(text);
  for (const auto& texts : judged) {
    for (std::size_t i = 1; i < texts.size(); ++i) {
      for (auto& t : delete_targets_raw(texts[i]))
        if (!contains(t, "{}")) targets.push_back(std::move(t));
    }
  }
  for (const auto& target : targets) {
    const std::string k = norm(base_and_glob(target).base, home);
    if (is_wipe_key(k, kh)) return fill_target(kWipeMessage, target);
    if (is_security_identity_key(k, kh)) return std::string(kSecurityIdentityMessage);
  }

  for (const auto& texts : judged) {
    for (const auto& t : texts)
      if (is_disk_verb(t)) return std::string(kDiskMessage);
  }

  if (whole_text_erases(text)) return std::string(kDiskMessage);
  return std::nullopt;
}

}  // namespace tolk::tools::safety
