#pragma once
// The removal deny rules and path resolution: the one question every tool that removes, stages
// or moves a user's files asks first ("may this path go at all, and if not, why?"), and the
// small checks the removal tools share.
//
// The promises:
// - Nothing here changes the file system. It reads only an item's own metadata (links never
//   followed), folder listings and the canonical form of a parent folder.
// - A refusal is a whole sentence for the model; the `{}` that names the path always shows the
//   path exactly as the caller passed it.
// - Whole folders that hold a user's settings, secrets or other people's data are refused as
//   folders (~/Library, ~/Library/Caches, ~/Library/Preferences, another user's home,
//   /private/etc ...); the items inside them are judged one by one.
// - The credential places and start-up files of the shared lists (sensitive_paths.hpp) are
//   refused wherever they lie, as the identity stores are; launch items stay removable, and
//   every home of the machine's accounts counts as another user's.
// - Resolving never follows the final component: a symbolic link is acted on as the link.
//
// Callers resolve a path first (`staged_remove_resolve`) and then ask
// `staged_remove_deny_reason_with` about the resolved path. Platform folders (/Library,
// /Applications, /Users, /private/etc) come from `sys_paths`, so tests can point them at
// temporary folders.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolk::platform::macos::apps {

// The refusal sentence for removing `path`, or none. `home` is the user's home folder;
// `extra_areas` are further allowed prefixes under /Library, lower case, ending in "/".
[[nodiscard]] std::optional<std::string> staged_remove_deny_reason_with(std::string_view path, std::string_view home,
                                                                         const std::vector<std::string>& extra_areas);
// The same rules for a step that never elevates (the Trash's first pass): a single quote is
// refused only where a path may end up inside an administrator's shell text.
[[nodiscard]] std::optional<std::string> deny_reason_unelevated(std::string_view path, std::string_view home,
                                                                const std::vector<std::string>& extra_areas);

// A path split for acting on it: its parent folder in canonical form (every link in it
// resolved, exactly as the system spells it) and its final component, never resolved.
struct ResolvedPath {
  std::string canonical_parent;  // as realpath gives it, e.g. "/private/tmp"
  std::string name;              // the final component
  std::string text;              // parent joined with name, data-volume prefix stripped
};

// The resolved path, or the error text: "path has no final component: {}" or
// "parent does not exist (nothing to remove): {}".
using Resolution = std::variant<ResolvedPath, std::string>;
[[nodiscard]] Resolution staged_remove_resolve(std::string_view path);

// "/System/Volumes/Data/x" as "/x" (ASCII case ignored in the prefix); other paths unchanged.
std::string strip_data_volume_prefix(std::string_view path);

// The path's own metadata (links not followed) says "directory".
bool staging_dir_is_sound(const std::string& path);
bool is_safe_launchd_label(std::string_view label);
bool is_plausible_bundle_id(std::string_view id);

namespace unrecovered_work {

struct UnrecoveredFinding {
  std::string path;
  std::string detail;  // "{} item(s)" or "Tolk could not read it to check"
  std::uint64_t entries = 0;
};

// The first folder named `marker` (ASCII case ignored) within `depth` levels below `dir` that
// is not empty or cannot be listed; a folder that cannot be listed on the way is a finding too.
// Links are never followed.
[[nodiscard]] std::optional<UnrecoveredFinding> walk(const std::string& dir, std::string_view marker,
                                                     unsigned depth);

}  // namespace unrecovered_work

}  // namespace tolk::platform::macos::apps
