/*
 * One constant table is scanned from the top by three lookups, each returning a pointer to the
 * first matching row or null. Two of them lower-case their input and tie the home-folder rows to
 * the given home; the third has no home and searches the text as it comes. Nothing here changes
 * after start-up, so callers may keep the pointers and must not free them.
 */
#include "tolk-tools/privacy_locations.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"

namespace tolk::tools::tcc {

namespace {

using G = TccGrant;
using M = MatchKind;

// Order matters: ".../Pictures/Photos Library.photoslibrary" fits two rows, and the earlier
// "pictures" row wins. Patterns must stay lower-case because they are compared with lower-cased
// text. HomeFolder patterns carry no leading slash, since the lookups add it. The row count is
// also part of the accessor's type, so both change together.
constexpr std::array<TccLocation, 21> kLocations{{
    {"downloads", "Downloads", G::FilesAndFolders, M::HomeFolder, true},
    {"documents", "Documents", G::FilesAndFolders, M::HomeFolder, true},
    {"desktop", "Desktop", G::FilesAndFolders, M::HomeFolder, true},
    {"music", "Music", G::MediaAndAppleMusic, M::HomeFolder, false},
    {"movies", "Movies", G::MediaAndAppleMusic, M::HomeFolder, false},
    {"pictures", "Pictures", G::Photos, M::HomeFolder, false},
    {"photos", "Photos", G::Photos, M::HomeFolder, false},
    {"/library/cloudstorage", "Cloud storage", G::FilesAndFolders, M::Contains, false},
    {"/library/mail", "Mail", G::FullDiskAccess, M::Contains, false},
    {"/library/messages", "Messages", G::FullDiskAccess, M::Contains, false},
    {"/library/containers/com.apple.mail", "Mail", G::FullDiskAccess, M::Contains, false},
    {"/library/group containers/group.com.apple.mail", "Mail", G::FullDiskAccess, M::Contains, false},
    {"/library/containers/com.apple.mobilesms", "Messages", G::FullDiskAccess, M::Contains, false},
    {"/library/containers/com.apple.safari", "Safari", G::FullDiskAccess, M::Contains, false},
    {"/library/calendars", "Calendars", G::FullDiskAccess, M::Contains, false},
    {"/library/contacts", "Contacts", G::FullDiskAccess, M::Contains, false},
    {"/library/safari", "Safari", G::FullDiskAccess, M::Contains, false},
    {"/library/homekit", "HomeKit", G::FullDiskAccess, M::Contains, false},
    {"/library/suggestions", "Suggestions", G::FullDiskAccess, M::Contains, false},
    {"/.trash", "Trash", G::FullDiskAccess, M::Contains, false},
    {"photoslibrary", "Photos library", G::Photos, M::Contains, false},
}};

// The home folder as the lookups compare it: no trailing "/", lower-cased.
std::string prepared_home(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  // "/Users/Ann/" becomes "/users/ann", so adding "/" later gives exactly one slash; "/" alone
  // becomes empty.
  return tolk::to_lower(home);
}

using tolk::contains;

// A folder name ends where a path segment or a word ends.
bool ends_folder_name(std::string_view rest) {
  if (rest.empty()) return true;
  const char c = rest.front();
  if (c == '"' || c == '\'' || c == '/') return true;
  // Four bytes are the longest UTF-8 sequence, so they always hold the first character whole. This
  // lets wide spaces such as U+3000 (three bytes) end a name too.
  std::u32string first = tolk::to_code_points(rest.substr(0, std::min<std::size_t>(4, rest.size())));
  return !first.empty() && tolk::is_whitespace(first.front());
}

bool names_home_folder(std::string_view command, std::string_view needle) {
  // A rejected hit does not end the search: in "ls ~/desktop2 ~/desktop" the first hit is followed
  // by "2", and the second is accepted.
  for (std::size_t pos = command.find(needle); pos != std::string_view::npos;
       pos = command.find(needle, pos + 1)) {
    if (ends_folder_name(command.substr(pos + needle.size()))) return true;
  }
  return false;
}

}  // namespace

const std::array<TccLocation, 21>& tcc_locations() { return kLocations; }

const TccLocation* classify_path(std::string_view path, std::string_view home) {
  const std::string p = tolk::to_lower(path);
  const std::string h = prepared_home(home);
  for (const TccLocation& row : kLocations) {
    if (row.match_kind == M::Contains) {
      // Home plays no part for these rows, so a mail folder on a backup volume is recognised even
      // when home is empty.
      if (contains(p, row.pattern)) return &row;
      continue;
    }
    const std::string folder = h + "/" + std::string(row.pattern);
    // The character after the folder must be a slash: with home "/users/ann",
    // "/users/ann/downloads/x.zip" matches while "/users/ann/downloadsold" does not.
    if (p == folder || (p.starts_with(folder) && p.size() > folder.size() && p[folder.size()] == '/')) {
      return &row;
    }
  }
  return nullptr;
}

const TccLocation* command_touches_tcc(std::string_view command, std::string_view home, bool consent_only) {
  const std::string c = tolk::to_lower(command);
  const std::string h = prepared_home(home);
  // The spellings of home that a shell line may use. The variable forms are lower-case because the
  // command has already been lower-cased.
  const std::array<std::string, 4> prefixes{h + "/", "~/", "$home/", "${home}/"};
  for (const TccLocation& row : kLocations) {
    if (consent_only && !row.consent_prompt) continue;
    if (row.match_kind == M::Contains) {
      if (contains(c, row.pattern)) return &row;
      continue;
    }
    for (const std::string& prefix : prefixes) {
      if (names_home_folder(c, prefix + std::string(row.pattern))) return &row;
    }
  }
  return nullptr;
}

const TccLocation* denial_location(std::string_view text) {
  for (const TccLocation& row : kLocations) {
    // Without a home to compare with, a home-folder name counts wherever it follows a slash, as in
    // "/users/ann/desktop/notes.txt".
    const std::string needle =
        row.match_kind == M::Contains ? std::string(row.pattern) : "/" + std::string(row.pattern);
    if (contains(text, needle)) return &row;
  }
  return nullptr;
}

}  // namespace tolk::tools::tcc
