#pragma once
// Playbooks as a conversation sees them: where one comes from, its short content hash, its
// front-matter record, the tools it declares, and the numbered steps whose progress the
// cards show while it is active. Pure functions over the playbook's text; no files, no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tolk::knowledge {

// Ordered lowest first: when two copies share a name, the higher one wins.
enum class PlaybookSource : std::uint8_t { Bundled, Server, Fleet, Local };

// "bundled", "server", "fleet", "local".
std::string_view to_string(PlaybookSource s);
// The origin word of `resolve_source`: "local", "fleet", "server"; anything else is bundled.
PlaybookSource source_from_origin(std::string_view origin);

// The first six bytes of the SHA-256 of the text, as twelve lower-case hexadecimal digits.
std::string content_hash(std::string_view text);

struct PlaybookMeta {
  std::string name;
  std::string description;
  std::string platform;  // "all" when absent
  std::string content_hash;
  std::vector<std::string> tools;
  std::optional<std::string> last_reviewed;
  std::optional<std::string> author;
  std::optional<std::string> emoji;
  bool tcc_notice = false;
  PlaybookSource source = PlaybookSource::Bundled;
};

// None unless the text has a complete front-matter block with both "name" and
// "description".
std::optional<PlaybookMeta> parse_frontmatter(std::string_view text);

// The front matter's "tools" list; empty without front matter.
std::vector<std::string> content_declared_tools(std::string_view content);
// True only for a playbook front matter (name and description) with "tcc_notice: true".
bool content_wants_tcc_notice(std::string_view content);

struct PlaybookStep {
  std::uint32_t number = 0;  // as written in the heading, not the position
  std::string label;
  bool operator==(const PlaybookStep&) const = default;
};

// The active playbook of one conversation: its steps and the step shown next. Only the
// conversation turn advances `current`, by one per card shown.
struct PlaybookState {
  std::string name;
  std::vector<PlaybookStep> steps;
  std::optional<std::string> emoji;
  std::optional<std::string> description;
  std::uint32_t total = 1;  // the number of steps, at least 1
  std::uint32_t current = 0;

  // Steps are the "## " headings that read "Step N: label", "N. label", "N — label" and
  // the like (see `split_step_number`). Never fails.
  static PlaybookState from_content(std::string_view name, std::string_view content);

  // {"step","total","label","all_steps","playbook_name"[,"emoji"][,"description"]} for the
  // step at `current` (the last step once past the end); none without steps.
  std::optional<json> progress_json() const;
};

// Leading ASCII digits, then one ":", ".", em dash or "-" dropped, then the label; none
// without digits or without a label.
std::optional<std::pair<std::string, std::string>> split_step_number(std::string_view text);

}  // namespace tolk::knowledge
