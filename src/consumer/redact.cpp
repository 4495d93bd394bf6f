#include "consumer/redact.hpp"

#include "core/env.hpp"
#include "core/text.hpp"

namespace tolk::consumer::app_session {

namespace {

bool ends_user_name(char32_t c) { return c == U'/' || c == U'"' || c == U'\'' || is_whitespace(c); }

// Every "<prefix><name>" becomes "~"; the search goes on one character after that "~".
std::u32string replace_user_folders(std::u32string text, std::u32string_view prefix) {
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(prefix, from);
    if (at == std::u32string::npos) return text;
    std::size_t end = at + prefix.size();
    while (end < text.size() && !ends_user_name(text[end])) ++end;
    text.replace(at, end - at, U"~");
    from = at + 1;
  }
}

std::string replace_all(std::string_view text, std::string_view needle, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(with);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

// Words split at U+0020 only; a word with an at sign and at least 4 bytes is replaced.
std::string redact_addresses(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t space = text.find(' ', start);
    std::string_view word = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (word.find('@') != std::string_view::npos && word.size() >= 4) out += "[redacted]";
    else out.append(word);
    if (space == std::string_view::npos) return out;
    out += ' ';
    start = space + 1;
  }
}

}  // namespace

std::string redact(std::string_view text) {
  // The home folder, when it is more than "/", becomes "~".
  const auto home_env = env_get("HOME");
  const std::string home = home_env ? decode_lossy(*home_env) : std::string();
  const bool has_home = home.size() > 1;
  // Most texts an event carries hold no folder, no address and not the home folder: they
  // come back as they are, without the passes below.
  if (text.find_first_of("/@") == std::string_view::npos && is_valid_utf8(text) &&
      (!has_home || text.find(home) == std::string_view::npos))
    return std::string(text);
  std::string s = from_code_points(replace_user_folders(to_code_points(decode_lossy(text)), U"/Users/"));
  if (has_home) s = replace_all(s, home, "~");
  s = from_code_points(replace_user_folders(to_code_points(s), U"/home/"));
  return redact_addresses(s);
}

}  // namespace tolk::consumer::app_session
