/*
 * Decodes child output by passing the bytes straight to the shared decode_lossy.
 */
#include "platform/console_text.hpp"

#include "core/text.hpp"

namespace tolk::platform::console_text {

std::string decode_console(std::string_view bytes) { return decode_lossy(bytes); }

}  // namespace tolk::platform::console_text
