#pragma once
// Reading a failed command's output for the reason it failed when that reason is a lack of
// administrator rights, so the shell tool and the harness tell the model the same thing.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolk::tools {

enum class PrivilegeDenial : std::uint8_t { AccessDenied, ElevationRequired, SudoPassword };

// Tested on the lower-cased output, in this order: sudo could not ask for a password, a
// phrase saying elevation is required, an access-denied phrase, and "is denied" together with
// "access" anywhere. The usual two-word permission error is none of them.
[[nodiscard]] std::optional<PrivilegeDenial> detect_privilege_denial(std::string_view output);

}  // namespace tolk::tools
