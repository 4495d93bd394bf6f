#pragma once
// Places macOS guards with its privacy control (TCC). Reading them without the user's grant
// gives an error or an apparently empty folder although the files are fine, so the harness
// warns before such reads, the shell runner explains the failures, and the disk scanners
// stay out of them. One table, three pure lookups; the table lives for the whole program.
#include <array>
#include <cstdint>
#include <string_view>

namespace tolk::tools::tcc {

// The control in System Settings → Privacy & Security that gives access.
enum class TccGrant : std::uint8_t {
  FilesAndFolders = 0,
  FullDiskAccess = 1,
  Photos = 2,
  MediaAndAppleMusic = 3,
};

enum class MatchKind : std::uint8_t {
  HomeFolder,  // a folder directly inside the user's home folder
  Contains,    // a fragment that may occur anywhere in a path
};

struct TccLocation {
  std::string_view pattern;  // lower-case
  std::string_view label;    // as shown to the user and the model
  TccGrant grant;
  MatchKind match_kind;
  bool consent_prompt;  // macOS asks the user on first access; only these get the notice
};

// In table order; the first matching row wins.
const std::array<TccLocation, 21>& tcc_locations();

// The row a file-system path lies in, or null.
const TccLocation* classify_path(std::string_view path, std::string_view home);
// The row a shell command line names, or null; `consent_only` keeps the consent-prompt rows.
const TccLocation* command_touches_tcc(std::string_view command, std::string_view home, bool consent_only);
// The row a text names, or null. The text is not lower-cased here: callers pass it lower-cased.
const TccLocation* denial_location(std::string_view text);

}  // namespace tolk::tools::tcc
