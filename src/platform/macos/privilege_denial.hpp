#pragma once
// Reading a failed command's output for the reason it failed when that reason is a lack of
// administrator rights, so the shell tool can tell the model what it means.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolk::platform::macos {

enum class PrivilegeDenial : std::uint8_t { AccessDenied, ElevationRequired, SudoPassword };

// Tested on the lower-cased text, in this order: `sudo` could not ask for a password, an
// elevation phrase, an access-denied phrase (or "is denied" together with "access"). The
// common two-word permission error is none of them.
std::optional<PrivilegeDenial> detect_privilege_denial(std::string_view output);

}  // namespace tolk::platform::macos
