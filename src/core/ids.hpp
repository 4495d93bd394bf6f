#pragma once
#include <string>
#include <string_view>

namespace tolk {

// Lower-case UUID version 4 text, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
bool is_uuid(std::string_view s);
// Lower-case hex of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
std::string random_bytes(std::size_t n);
std::string hex_encode(std::string_view bytes);

}  // namespace tolk
