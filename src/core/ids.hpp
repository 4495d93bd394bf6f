#pragma once
#include <string>
#include <string_view>

#include "core/sha256.hpp"  // sha256_hex was declared here first; its callers still come through this header

namespace tolk {

// Lower-case UUID version 4 text, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
bool is_uuid(std::string_view s);
std::string random_bytes(std::size_t n);
std::string hex_encode(std::string_view bytes);

}  // namespace tolk
