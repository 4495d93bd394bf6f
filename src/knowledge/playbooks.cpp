/*
 * Reads playbook text into its metadata and its numbered steps, and reports progress through them.
 * Front matter goes through `parse_fields` and becomes a `PlaybookMeta` if it has a name and a
 * description. Steps come from "## " headings, each passing through `step_of_heading`, `step_of`
 * and `split_step_number`. `PlaybookState::from_content` joins both results, and `progress_json`
 * reads that state.
 */
#include "knowledge/playbooks.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "knowledge/frontmatter.hpp"

namespace tolk::knowledge {

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";  // U+2014

// The whole text must be a number that fits: "4294967296" is one too large and gives none, as does
// an empty text.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<PlaybookStep> step_of(std::string_view text) {
  auto pair = split_step_number(text);
  if (!pair) return std::nullopt;
  auto number = parse_u32(pair->first);
  if (!number) return std::nullopt;
  return PlaybookStep{*number, std::move(pair->second)};
}

// "## Step 2: Reset" and "## 2. Reset" both give number 2 and label "Reset". A heading such as "##
// Step one" falls through to the last line and fails there for want of a leading digit.
std::optional<PlaybookStep> step_of_heading(std::string_view line) {
  line = trim(line);
  if (!line.starts_with("## ")) return std::nullopt;
  std::string_view rest = trim(line.substr(3));
  if (rest.size() > 4 && (rest.starts_with("Step ") || rest.starts_with("step "))) {
    if (auto step = step_of(rest.substr(5))) return step;
  }
  return step_of(rest);
}

}  // namespace

std::string_view to_string(PlaybookSource s) {
  switch (s) {
    case PlaybookSource::Bundled: return "bundled";
    case PlaybookSource::Server: return "server";
    case PlaybookSource::Fleet: return "fleet";
    case PlaybookSource::Local: return "local";
  }
  return "bundled";
}

PlaybookSource source_from_origin(std::string_view origin) {
  if (origin == "local") return PlaybookSource::Local;
  if (origin == "fleet") return PlaybookSource::Fleet;
  if (origin == "server") return PlaybookSource::Server;
  // An unknown origin ends up here as well, and so gets the lowest rank and the one that seeding
  // may overwrite.
  return PlaybookSource::Bundled;
}

// Covers the front matter too, so changing just the source line also changes the hash. Twelve hex
// digits keep 48 bits of the digest.
std::string content_hash(std::string_view text) { return sha256_hex(text).substr(0, 12); }

std::optional<PlaybookMeta> parse_frontmatter(std::string_view text) {
  FrontmatterFields f = parse_fields(text);
  if (!f.has_frontmatter || !f.name || !f.description) return std::nullopt;
  PlaybookMeta m;
  m.name = *f.name;
  m.description = *f.description;
  m.platform = f.platform.value_or("all");
  m.content_hash = content_hash(text);
  m.tools = f.tools;
  m.last_reviewed = f.last_reviewed;
  m.author = f.author;
  m.emoji = f.emoji;
  m.tcc_notice = f.tcc_notice;
  m.source = source_from_origin(resolve_source(f));
  return m;
}

// Needs no name or description, unlike the notice check below, which answers false when the front
// matter is incomplete.
std::vector<std::string> content_declared_tools(std::string_view content) { return parse_fields(content).tools; }

bool content_wants_tcc_notice(std::string_view content) {
  auto meta = parse_frontmatter(content);
  return meta && meta->tcc_notice;
}

std::optional<std::pair<std::string, std::string>> split_step_number(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::string_view rest = trim(text.substr(n));
  if (rest.starts_with(':') || rest.starts_with('.')) {
    rest.remove_prefix(1);
  } else if (rest.starts_with(kEmDash)) {
    rest.remove_prefix(kEmDash.size());
  } else if (rest.starts_with('-')) {
    rest.remove_prefix(1);
  }
  rest = trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::pair{std::string(text.substr(0, n)), std::string(rest)};
}

PlaybookState PlaybookState::from_content(std::string_view name, std::string_view content) {
  PlaybookState s;
  s.name = std::string(name);
  for (std::string_view line : split(content, '\n'))
    if (auto step = step_of_heading(line)) s.steps.push_back(std::move(*step));
  if (auto meta = parse_frontmatter(content)) {
    s.emoji = meta->emoji;
    s.description = meta->description;
  }
  // Counts the steps found, not the highest number: headings 1, 2 and 5 give 3. Without steps it
  // is 1, so it is not zero.
  s.total = s.steps.empty() ? 1 : static_cast<std::uint32_t>(s.steps.size());
  s.current = 0;
  return s;
}

std::optional<json> PlaybookState::progress_json() const {
  if (steps.empty()) return std::nullopt;
  // `current` is a position in `steps`, not a step number. Past the end it stays on the last step,
  // and the empty check above keeps the subtraction from wrapping.
  const PlaybookStep& step = steps[std::min<std::size_t>(current, steps.size() - 1)];
  json all = json::array();
  for (const auto& s : steps) all.push_back({{"number", s.number}, {"label", s.label}});
  json p = {{"step", step.number}, {"total", total}, {"label", step.label}, {"all_steps", std::move(all)},
            {"playbook_name", name}};
  if (emoji) p["emoji"] = *emoji;
  if (description) p["description"] = *description;
  return p;
}

}  // namespace tolk::knowledge
