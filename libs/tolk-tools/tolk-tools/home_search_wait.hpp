#pragma once
// Why a call that would run unasked in the box asks instead while Tolk's start-up search of the
// home for private files (the files the box hides) is still under way. The box gives it as its
// reason, and, written for the person who reads it, the approval dialog shows it as it stands.
#include <string_view>

namespace tolk::tools {

// Nothing was kept from an earlier run: the home is being searched for the first time.
inline constexpr std::string_view kHomeFirstSearchWait =
    "Tolk is still looking through your home folder for private files for the first time, so it asks you "
    "before running this check.";
// What an earlier run kept is being checked against the home.
inline constexpr std::string_view kHomeRecheckWait =
    "Tolk is still looking for private files changed in your home folder since it last ran, so it asks you "
    "before running this check.";

[[nodiscard]] constexpr bool is_home_search_wait(std::string_view why) {
  return why == kHomeFirstSearchWait || why == kHomeRecheckWait;
}

}  // namespace tolk::tools
