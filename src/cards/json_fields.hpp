#pragma once
// Reading one field of model-written JSON without copying it. Reading a field of a value
// that is not an object gives absent, the way every card rule reads its input.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::cards {

// The value under `key`, or null when `v` is not an object or has no such key.
[[nodiscard]] inline const json* field(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The same, but only when the value is a string.
[[nodiscard]] inline const std::string* string_field(const json& v, std::string_view key) {
  const json* f = field(v, key);
  return f && f->is_string() ? &f->get_ref<const std::string&>() : nullptr;
}

// `primary` when that key is there (whatever it holds), else `fallback`: a present but
// unusable `summary_md` never falls back to `summary`.
[[nodiscard]] inline const json* preferred_field(const json& v, std::string_view primary,
                                                 std::string_view fallback) {
  const json* f = field(v, primary);
  return f ? f : field(v, fallback);
}

}  // namespace tolk::cards
