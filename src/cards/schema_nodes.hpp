#pragma once
// Small builders for the JSON Schema values the card tools show the model. The values are
// sorted-key JSON objects, so the order of building never shows in the serialised text.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::cards::schema {

using Description = std::optional<std::string_view>;

// {"type":"string"} with the description and maxLength given.
[[nodiscard]] json string_node(Description description = std::nullopt,
                               std::optional<std::size_t> max_length = std::nullopt);
// A string node whose `enum` lists `values` in order.
[[nodiscard]] json enum_node(std::span<const std::string_view> values,
                             Description description = std::nullopt);
[[nodiscard]] json enum_node(std::initializer_list<std::string_view> values,
                             Description description = std::nullopt);
[[nodiscard]] json boolean_node(Description description = std::nullopt);

// An object node; `additional` absent means no `additionalProperties` keyword.
[[nodiscard]] json object_node(json properties, const std::vector<std::string_view>& required,
                               std::optional<bool> additional = std::nullopt,
                               Description description = std::nullopt);
// The same without a `required` keyword: every property optional.
[[nodiscard]] json object_node_without_required(json properties, std::optional<bool> additional,
                                                Description description = std::nullopt);

[[nodiscard]] json array_node(json items, std::optional<std::size_t> min_items,
                              std::optional<std::size_t> max_items, Description description);

}  // namespace tolk::cards::schema
