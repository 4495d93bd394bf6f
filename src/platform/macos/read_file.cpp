#include "platform/macos/read_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/bounded_output.hpp"
#include "platform/macos/read_scope.hpp"
#include "platform/macos/shell_box.hpp"

namespace tolk::platform::macos {

namespace {

constexpr std::string_view kDescription =
    "Read the contents of a file. The path must be under a user-accessible location (~/*, /var/log/*, /etc/*, /tmp/*, /Applications/*, etc.). System-protected paths are rejected.";

tools::ToolResult refusal(std::string text, std::string_view error, std::string_view path) {
  tools::ToolResult r;
  r.output = std::move(text);
  r.data = {{"error", error}, {"path", path}};
  return r;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string_view MacReadFile::description() const { return kDescription; }

nlohmann::json MacReadFile::input_schema() const {
  return {{"type", "object"},
          {"properties", {{"path", {{"type", "string"}, {"description", "Absolute path to the file to read"}}}}},
          {"required", {"path"}}};
}

std::optional<std::string> MacReadFile::input_error(const nlohmann::json& input) const {
  if (!get_string(input, "path")) return "Missing required parameter: path";
  return std::nullopt;
}

tools::ToolResult MacReadFile::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const auto path = get_string(input, "path");

  const std::string home = home_dir();
  const PrivateIdentities identities = private_identities(home, reader_box_known(input));
  const OpenedForReading opened = open_for_reading(*path, home, private_known_of(input), &identities);
  const ReadScopeDecision& scope = opened.decision;
  if (scope.scope == ReadScope::OutsideScope) return refusal(outside_scope_text(*path), "access_denied", *path);
  if (scope.scope == ReadScope::Protected)
    return refusal(protected_location_text(*path, scope.protected_what), "protected_location", *path);
  if (!opened.not_regular.empty())
    return refusal(not_regular_file_text(*path, opened.not_regular), "not_regular_file", *path);

  // Read from the very file that was judged.
  BoundedRead read;
  if (opened.fd < 0) {
    read.error = std::strerror(opened.error);
  } else {
    read = read_open_file(opened.fd, opened.st);
  }
  if (read.status == FileReadStatus::Ok) {
    const bool valid = read.truncated ? trim_to_valid_utf8_head(read.bytes) : is_valid_utf8(read.bytes);
    if (!valid) {
      read.status = FileReadStatus::Failed;
      read.error = "stream did not contain valid UTF-8";
    }
  }
  if (read.status == FileReadStatus::Failed)
    return refusal("Failed to read '" + *path + "': " + read.error, read.error, *path);

  const std::string& content = read.bytes;
  const std::vector<std::string_view> all = lines(content);
  const std::size_t shown = std::min(all.size(), kReadFileMaxLines);
  tools::ToolResult r;
  if (read.truncated) {
    r.output = "... (the file is " + format_size(read.file_size) + " and only its first " + format_size(content.size()) +
               " were read: showing " + std::to_string(shown) +
               " line(s), the last of them possibly cut short)\n" + join_lines(all, shown);
  } else if (all.size() > kReadFileMaxLines) {
    r.output = "... (showing first " + std::to_string(kReadFileMaxLines) + " of " + std::to_string(all.size()) +
               " lines)\n" + join_lines(all, shown);
  } else {
    r.output = content;
  }
  r.data = {{"lines", all.size()},
            {"path", scope.resolved},
            {"size_bytes", read.truncated ? read.file_size : content.size()},
            {"truncated", read.truncated}};
  return r;
}

}  // namespace tolk::platform::macos
