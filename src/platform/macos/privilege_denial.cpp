#include "platform/macos/privilege_denial.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tolk::platform::macos {

namespace {

struct PhraseSet {
  PrivilegeDenial denial;
  std::vector<std::string_view> phrases;
};

// First matching set wins: a sudo failure explains an access error printed beside it.
const std::array<PhraseSet, 3> kPhrases = {{
    {PrivilegeDenial::SudoPassword,
     {"sudo: a password is required", "a terminal is required to read the password",
      "sudo: no tty present", "no tty present and no askpass program specified"}},
    {PrivilegeDenial::ElevationRequired,
     {"requires elevation", "run as administrator", "requested operation requires elevation",
      "unable to set proper privileges", "error_elevation_required"}},
    {PrivilegeDenial::AccessDenied,
     {"access is denied", "access denied", "access was denied", "unauthorizedaccess",
      "system error 5", "permissiondenied"}},
}};

}  // namespace

std::optional<PrivilegeDenial> detect_privilege_denial(std::string_view output) {
  const std::string lower = to_lower(output);
  for (const auto& set : kPhrases) {
    for (std::string_view phrase : set.phrases) {
      if (contains(lower, phrase)) return set.denial;
    }
  }
  if (contains(lower, "is denied") && contains(lower, "access")) return PrivilegeDenial::AccessDenied;
  return std::nullopt;
}

}  // namespace tolk::platform::macos
