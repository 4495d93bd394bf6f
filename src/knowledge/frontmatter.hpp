#pragma once
// The front matter of a note: the "---" block at its top, read line by line into a few
// known fields, and the note's origin word derived from them. Never fails: anything that is
// not a complete block gives the default fields.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::knowledge {

struct FrontmatterFields {
  std::vector<std::string> tools;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> platform;
  std::optional<std::string> source;
  std::optional<std::string> type;
  std::optional<std::string> emoji;
  std::optional<std::string> last_reviewed;
  std::optional<std::string> author;
  bool has_frontmatter = false;
  bool tcc_notice = false;
  bool operator==(const FrontmatterFields&) const = default;
};

// Keys count only at the start of a trimmed line, in lower case, with ":" right after them;
// an empty value leaves the field as it was; a later line replaces an earlier one.
FrontmatterFields parse_fields(std::string_view content);

// "local", "fleet", "server" or "bundled": the "source" key when it is one of the first
// three, "bundled" for any other source; without a source, "local" for type "user", else
// "bundled" when a block was found and "local" when none was.
std::string resolve_source(const FrontmatterFields& fields);

}  // namespace tolk::knowledge
