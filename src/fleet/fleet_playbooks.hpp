#pragma once
// The playbooks a fleet assigns, as files in the knowledge folder's "playbooks" folder.
//
// - A playbook is written as "<slug>.md" with front matter that says it came from the fleet.
//   A slug that could name anything but one file in that folder ("", ".", "..", a leading
//   ".", a "/" or a NUL) is refused and nothing is written for it.
// - An existing file that says "source: local" anywhere is the user's own and is never
//   overwritten.
// - The removal pass deletes a flat "*.md" file only when its front matter's source is
//   "fleet" and its slug is no longer assigned; folder-form playbooks are never touched.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::fleet {

struct AssignedPlaybook {
  std::string slug;
  std::string name;
  std::string content;
  bool operator==(const AssignedPlaybook&) const = default;
};

// The knowledge folder's "playbooks" folder in the data directory.
std::filesystem::path fleet_playbook_dir(const std::filesystem::path& data_dir);

// Whether `slug` may name a playbook file.
bool acceptable_slug(std::string_view slug);

// Makes the front matter's source "fleet" (replacing every "source:" line, or adding one
// after the opening "---"); text without a complete front matter comes back unchanged.
std::string ensure_fleet_source(std::string_view text);

// The text written for an assigned playbook: its content with the fleet source, or, without
// front matter, a front matter built from the slug and the display name, then the content.
std::string fleet_playbook_text(const AssignedPlaybook& playbook);

// Writes the assigned playbooks, then removes fleet playbooks no longer assigned. File
// errors are logged and the next file goes on.
void sync_fleet_playbooks(const std::filesystem::path& folder, const std::vector<AssignedPlaybook>& assigned);

}  // namespace tolk::fleet
