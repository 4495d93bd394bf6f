#pragma once
// Text of a child process's output streams.
#include <string>
#include <string_view>

namespace tolk::platform::console_text {

// Valid UTF-8 comes back exactly; each invalid sequence becomes U+FFFD and the rest is kept.
std::string decode_console(std::string_view bytes);

}  // namespace tolk::platform::console_text
