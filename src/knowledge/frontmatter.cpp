/*
 * Turns the front matter text of a note into FrontmatterFields and derives the origin word from
 * them. parse_fields cuts out the block between the fences and hands each line to read_line, which
 * stores the value through the member pointer that text_field looks up. Lines without a colon,
 * unknown keys and empty values are passed over silently.
 */
#include "knowledge/frontmatter.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace tolk::knowledge {

namespace {

constexpr std::string_view kFence = "---";

std::optional<std::string> FrontmatterFields::*text_field(std::string_view key) {
  using F = FrontmatterFields;
  // "tools" and "tcc_notice" are absent because read_line converts their values instead of storing
  // the text as it stands.
  static constexpr std::array<std::pair<std::string_view, std::optional<std::string> F::*>, 8> kKeys{{
      {"name", &F::name},
      {"description", &F::description},
      {"platform", &F::platform},
      {"source", &F::source},
      {"type", &F::type},
      {"emoji", &F::emoji},
      {"last_reviewed", &F::last_reviewed},
      {"author", &F::author},
  }};
  for (const auto& [k, field] : kKeys)
    if (k == key) return field;
  return nullptr;
}

std::vector<std::string> split_tools(std::string_view value) {
  std::vector<std::string> out;
  for (std::string_view piece : split(value, ',')) {
    piece = trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

void read_line(FrontmatterFields& f, std::string_view line) {
  line = trim(line);
  // Only the first colon splits, so "description: a: b" gives the value "a: b".
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view key = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (value.empty()) return;
  if (key == "tools") {
    f.tools = split_tools(value);
  } else if (key == "tcc_notice") {
    f.tcc_notice = ascii_lower(value) == "true";
  } else if (auto field = text_field(key)) {
    f.*field = std::string(value);
  }
}

}  // namespace

FrontmatterFields parse_fields(std::string_view content) {
  FrontmatterFields f;
  std::string_view text = trim_start(content);
  if (!text.starts_with(kFence)) return f;
  std::string_view after = text.substr(kFence.size());
  // The search starts right after the opening fence, whose own line break may begin the closing
  // one: "---\n---" is a complete, empty block.
  auto close = after.find("\n---");
  if (close == std::string_view::npos) return f;
  f.has_frontmatter = true;
  for (std::string_view line : lines(after.substr(0, close))) read_line(f, line);
  return f;
}

std::string resolve_source(const FrontmatterFields& fields) {
  if (fields.source) {
    const std::string& s = *fields.source;
    if (s == "local" || s == "fleet" || s == "server") return s;
    return "bundled";
  }
  if (fields.type) return *fields.type == "user" ? "local" : "bundled";
  return fields.has_frontmatter ? "bundled" : "local";
}

}  // namespace tolk::knowledge
