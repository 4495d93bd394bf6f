#pragma once
// Named documents ("surfaces") that the backend serves for the frontend to show. A name is
// held to a strict character rule before any request, so nothing the frontend sends can
// change the request path. The document's JSON is passed through, never interpreted.
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/client.hpp"
#include "core/json.hpp"

namespace tolk::consumer {

inline constexpr std::uint64_t kSurfaceCeiling = 1'048'576;

// 1 to 64 bytes, each of a-z, 0-9, "_" and "-".
bool is_valid_surface_name(std::string_view name);

// GET "{base}/surface/{name}" with the credential's identity headers. None for a 404; the
// document for a 2xx. Throws "invalid surface name", the transport's message,
// "surface fetch failed: {status}", the capped reader's or the JSON reader's message.
std::optional<json> fetch_surface_document(std::string_view name, const backend::ConsumerAuth& credential);

}  // namespace tolk::consumer
