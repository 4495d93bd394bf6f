/*
 * Sorts command output into a denial kind by substring search: the text is lower-cased once, then
 * the phrase tables are tried in turn, so table order decides the result, not where a phrase
 * stands in the output.
 */
#include "tolk-tools/privilege_denial.hpp"

#include <array>
#include <string>

#include "core/text.hpp"

namespace tolk::tools {

namespace {

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (contains(text, p)) return true;
  }
  return false;
}

// Entries here and in the two tables below must be lower case; a capital letter could not match
// the lower-cased text.
constexpr std::array<std::string_view, 4> kSudoPhrases = {
    "sudo: a password is required",
    "a terminal is required to read the password",
    "sudo: no tty present",
    "no tty present and no askpass program specified",
};
constexpr std::array<std::string_view, 5> kElevationPhrases = {
    "requires elevation",
    "run as administrator",
    "requested operation requires elevation",
    "unable to set proper privileges",
    "error_elevation_required",
};
constexpr std::array<std::string_view, 6> kAccessPhrases = {
    "access is denied", "access denied", "access was denied", "unauthorizedaccess", "system error 5",
    "permissiondenied",
};

}  // namespace

std::optional<PrivilegeDenial> detect_privilege_denial(std::string_view output) {
  // First match wins: a sudo failure explains an access error printed beside it.
  std::string text = to_lower(output);
  if (contains_any(text, kSudoPhrases)) return PrivilegeDenial::SudoPassword;
  if (contains_any(text, kElevationPhrases)) return PrivilegeDenial::ElevationRequired;
  if (contains_any(text, kAccessPhrases)) return PrivilegeDenial::AccessDenied;
  // Catches wordings that split the phrase: "write is denied by the access list" is in no table
  // but holds both parts.
  if (contains(text, "is denied") && contains(text, "access")) return PrivilegeDenial::AccessDenied;
  return std::nullopt;
}

}  // namespace tolk::tools
