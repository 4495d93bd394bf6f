// What an event may carry off the machine: the scrub every event passes when it is queued
// and again when it is sent.
#include <array>
#include <string>
#include <string_view>

#include "consumer/event_outbox.hpp"
#include "consumer/redact.hpp"
#include "core/text.hpp"

namespace tolk::consumer::event_outbox {

namespace {

constexpr std::string_view kMask = "[redacted]";

// Names that mark a secret wherever they appear: JSON members, `name=value` pairs.
constexpr std::array<std::string_view, 11> kSecretNames = {
    "secret", "password", "passwd", "passphrase", "token", "apikey",
    "api_key", "api-key", "credential", "authorization", "cookie"};
// Members that hold a file's whole text (a note's "content" in a tool input).
constexpr std::array<std::string_view, 2> kContentNames = {"content", "contents"};

bool names_secret(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (auto n : kSecretNames)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

bool names_sensitive_member(std::string_view name) {
  if (names_secret(name)) return true;
  std::string lower = ascii_lower(name);
  for (auto n : kContentNames)
    if (lower == n) return true;
  return false;
}

// The end of a JSON string literal whose opening quote is at `open`: the index of its
// closing quote, or the text's size when it was cut off.
std::size_t literal_end(std::string_view s, std::size_t open) {
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i;
  }
  return s.size();
}

std::size_t skip_spaces(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `"name": "value"` inside a text (a tool input serialised into a record, possibly cut
// short): the value of a sensitive member becomes the mask.
std::string mask_json_members(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    std::size_t close = literal_end(s, i);
    std::string_view name = s.substr(i + 1, close - std::min(close, i + 1));
    std::size_t after = close < s.size() ? close + 1 : close;
    out.append(s.substr(i, after - i));
    i = after;
    std::size_t colon = skip_spaces(s, i);
    if (colon >= s.size() || s[colon] != ':' || !names_sensitive_member(name)) continue;
    std::size_t value = skip_spaces(s, colon + 1);
    if (value >= s.size() || s[value] != '"') continue;
    std::size_t value_end = literal_end(s, value);
    out.append(s.substr(i, value - i));
    out += '"';
    out += kMask;
    out += '"';
    i = value_end < s.size() ? value_end + 1 : value_end;
  }
  return out;
}

bool ends_credential(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '&' || c == ';' ||
         c == ',';
}

// "Bearer <credential>" in any letter case.
std::string mask_bearer(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i > 7 && starts_with_ci_ascii(s.substr(i), "bearer ")) {
      out.append(s.substr(i, 7));
      i += 7;
      std::size_t end = i;
      while (end < s.size() && !ends_credential(s[end])) ++end;
      if (end > i) out += kMask;
      i = end;
      continue;
    }
    out += s[i++];
  }
  return out;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "API_TOKEN=abc", "password=hunter2": the value of a secret-named assignment.
std::string mask_assignments(std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t eq = s.find('='); eq != std::string_view::npos; eq = s.find('=', eq + 1)) {
    if (eq < copied) continue;  // inside a value already masked
    std::size_t start = eq;
    while (start > copied && name_char(s[start - 1])) --start;
    if (start == eq || !names_secret(s.substr(start, eq - start))) continue;
    std::size_t end = eq + 1;
    while (end < s.size() && !ends_credential(s[end])) ++end;
    if (end == eq + 1) continue;
    out.append(s.substr(copied, eq + 1 - copied));
    out += kMask;
    copied = end;
  }
  out.append(s.substr(copied));
  return out;
}

std::string scrub_text(std::string_view text) {
  // Each mask leaves a text without its mark (a quote, "bearer ", an equals sign) as it is.
  std::string s = app_session::redact(text);
  if (s.find('"') != std::string::npos) s = mask_json_members(s);
  if (ascii_lower(s).find("bearer ") != std::string::npos) s = mask_bearer(s);
  if (s.find('=') != std::string::npos) s = mask_assignments(s);
  return s;
}

}  // namespace

json wire_data(const json& data) {
  switch (data.type()) {
    case json::value_t::string:
      return scrub_text(data.get_ref<const std::string&>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& v : data) out.push_back(wire_data(v));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, v] : data.items())
        out[k] = names_sensitive_member(k) && !v.is_null() ? json(kMask) : wire_data(v);
      return out;
    }
    default:
      return data;
  }
}

}  // namespace tolk::consumer::event_outbox
