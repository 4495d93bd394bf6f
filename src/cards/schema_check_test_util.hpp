#pragma once
// Judges a value against the small JSON Schema subset the card schemas are built from, so
// the tests can show what a schema admits at its limits. `maxLength` counts characters, as
// JSON Schema defines it. A keyword outside the subset throws: a schema that grows a new
// keyword must be looked at, not silently passed.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"

namespace tolk::cards::testing {

inline bool schema_accepts(const json& schema, const json& value) {
  static constexpr std::array<std::string_view, 11> kKnown = {
      "type",  "description", "properties", "required",  "additionalProperties",
      "items", "minItems",    "maxItems",   "maxLength", "enum",
      "anyOf"};
  for (const auto& [keyword, unused] : schema.items()) {
    (void)unused;
    if (std::find(kKnown.begin(), kKnown.end(), keyword) == kKnown.end())
      throw std::logic_error("schema keyword outside the checked subset: " + keyword);
  }
  if (auto any = schema.find("anyOf"); any != schema.end()) {
    if (std::none_of(any->begin(), any->end(),
                     [&](const json& s) { return schema_accepts(s, value); }))
      return false;
  }
  if (auto type = schema.find("type"); type != schema.end()) {
    const std::string& t = type->get_ref<const std::string&>();
    const bool ok =
        (t == "object" && value.is_object()) || (t == "array" && value.is_array()) ||
        (t == "string" && value.is_string()) || (t == "boolean" && value.is_boolean()) ||
        (t == "integer" && value.is_number_integer()) || (t == "number" && value.is_number());
    if (!ok) return false;
  }
  if (auto values = schema.find("enum"); values != schema.end())
    if (std::find(values->begin(), values->end(), value) == values->end()) return false;
  if (value.is_string())
    if (auto max = schema.find("maxLength"); max != schema.end())
      if (char_count(value.get_ref<const std::string&>()) > max->get<std::size_t>()) return false;
  if (value.is_array()) {
    if (auto min = schema.find("minItems");
        min != schema.end() && value.size() < min->get<std::size_t>())
      return false;
    if (auto max = schema.find("maxItems");
        max != schema.end() && value.size() > max->get<std::size_t>())
      return false;
    if (auto items = schema.find("items"); items != schema.end())
      for (const json& item : value)
        if (!schema_accepts(*items, item)) return false;
  }
  if (value.is_object()) {
    if (auto required = schema.find("required"); required != schema.end())
      for (const json& key : *required)
        if (!value.contains(key.get<std::string>())) return false;
    const json* props = schema.contains("properties") ? &schema["properties"] : nullptr;
    const bool closed = schema.value("additionalProperties", true) == false;
    for (const auto& [key, item] : value.items()) {
      if (props && props->contains(key)) {
        if (!schema_accepts((*props)[key], item)) return false;
      } else if (closed) {
        return false;
      }
    }
  }
  return true;
}

// `n` characters of mixed width (2, 3 and 4 bytes and ASCII), so a byte count never passes
// for a character count.
inline std::string wide_text(std::size_t n) {
  static constexpr std::array<std::string_view, 4> kCycle = {"é", "—", "😀", "a"};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kCycle[i % kCycle.size()];
  return out;
}

}  // namespace tolk::cards::testing
