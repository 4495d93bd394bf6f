/*
 * Mirrors a fleet's assigned playbooks into a folder of "*.md" files. sync_fleet_playbooks first
 * writes the usable assignments that do not clash with a user's own file, taking their text from
 * fleet_playbook_text, then walks the folder and deletes fleet files whose slug has left the
 * assignment. The "source: fleet" line in the front matter ties the two passes together: it marks
 * a file as one the removal pass may delete.
 */
#include "fleet/fleet_playbooks.hpp"

#include <set>
#include <system_error>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "knowledge/frontmatter.hpp"

namespace tolk::fleet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFence = "---";
constexpr std::string_view kFleetSourceLine = "source: fleet";

bool is_source_line(std::string_view line) { return trim(line).starts_with("source:"); }

// Whole or not at all, and through a rename, so a link planted at the target is replaced
// rather than written through.
bool written(const fs::path& target, std::string_view text) { return !write_atomic(target, text); }

// A file that cannot be read or is not UTF-8 counts as not the fleet's, so the removal pass keeps
// it.
bool fleet_owned(const fs::path& file) {
  auto bytes = read_file(file);
  if (!bytes || !is_valid_utf8(*bytes)) return false;
  auto source = knowledge::parse_fields(*bytes).source;
  return source && *source == "fleet";
}

}  // namespace

fs::path fleet_playbook_dir(const fs::path& data_dir) { return data_dir / "knowledge" / "playbooks"; }

bool acceptable_slug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == ".." || slug.front() == '.') return false;
  return slug.find('/') == std::string_view::npos && slug.find('\0') == std::string_view::npos;
}

std::string ensure_fleet_source(std::string_view text) {
  std::string_view head = trim_start(text);
  if (!head.starts_with(kFence)) return std::string(text);
  std::string_view rest = head.substr(kFence.size());
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::string(text);
  bool has_source = false;
  for (std::string_view line : lines(rest.substr(0, close)))
    if (is_source_line(line)) has_source = true;
  // rest begins right after the opening fence, newline included, so none is added after the new
  // line: "---\nname: a\n---\nhi" becomes "---\nsource: fleet\nname: a\n---\nhi".
  if (!has_source) return std::string(kFence) + "\n" + std::string(kFleetSourceLine) + std::string(rest);

  // Every "source:" line of the whole text, the body's included, becomes the fleet's.
  std::string out;
  bool first = true;
  for (std::string_view piece : split(text, '\n')) {
    if (!first) out += '\n';
    first = false;
    out += is_source_line(piece) ? kFleetSourceLine : piece;
  }
  return out;
}

std::string fleet_playbook_text(const AssignedPlaybook& p) {
  if (trim_start(p.content).starts_with(kFence)) return ensure_fleet_source(p.content);
  // The slug becomes the front matter's name and the display name its description.
  return "---\nname: " + p.slug + "\ndescription: " + p.name + "\nsource: fleet\nplatform: all\n---\n" + p.content;
}

void sync_fleet_playbooks(const fs::path& folder, const std::vector<AssignedPlaybook>& assigned) {
  std::set<std::string> slugs;
  // Assignments that end up unwritten count too: a failed write must not get the older copy
  // removed as unassigned.
  for (const AssignedPlaybook& p : assigned) slugs.insert(p.slug);

  for (const AssignedPlaybook& p : assigned) {
    if (!acceptable_slug(p.slug)) {
      log_line("fleet", "skipping assigned playbook with an unusable slug: " + debug_quoted(p.slug));
      continue;
    }
    fs::path target = folder / (p.slug + ".md");
    std::error_code ec;
    if (fs::exists(target, ec)) {
      auto existing = read_file(target);
      if (existing && is_valid_utf8(*existing) && contains(*existing, "source: local")) continue;
    }
    if (!written(target, fleet_playbook_text(p))) log_line("fleet", "could not write fleet playbook: " + p.slug);
  }

  // After every write, so a playbook written just now is never removed.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& file = it->path();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || file.extension() != ".md") continue;
    if (!fleet_owned(file)) continue;
    // The stem drops the last extension only, which undoes the ".md" added on writing: slug "v1.2"
    // is file "v1.2.md" and comes back as "v1.2".
    std::string slug = decode_lossy(file.stem().string());
    if (slugs.contains(slug)) continue;
    log_line("fleet", "removing unassigned fleet playbook: " + slug);
    std::error_code rm_ec;
    if (!fs::remove(file, rm_ec)) log_line("fleet", "could not remove fleet playbook: " + slug);
  }
}

}  // namespace tolk::fleet
