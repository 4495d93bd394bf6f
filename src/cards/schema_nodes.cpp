/*
 * Builds the pieces of a JSON Schema as json values, with a function for each kind of node. Array
 * and object nodes take their children already built and move them in, so a schema is put together
 * from the leaves up. The functions keep no state, and a keyword whose optional argument is absent
 * is left out rather than written as null.
 */
#include "cards/schema_nodes.hpp"

#include <utility>

namespace tolk::cards::schema {

json string_node(Description description, std::optional<std::size_t> max_length) {
  json node = json::object({{"type", "string"}});
  if (description) node["description"] = *description;
  if (max_length) node["maxLength"] = *max_length;
  return node;
}

json enum_node(std::span<const std::string_view> values, Description description) {
  json node = string_node(description);
  json list = json::array();
  for (std::string_view v : values) list.push_back(v);
  node["enum"] = std::move(list);
  return node;
}

json enum_node(std::initializer_list<std::string_view> values, Description description) {
  // The array behind the initializer list outlives this call, so the span stays valid while the
  // other overload copies the strings into the node.
  return enum_node(std::span<const std::string_view>(values.begin(), values.size()), description);
}

json boolean_node(Description description) {
  json node = json::object({{"type", "boolean"}});
  if (description) node["description"] = *description;
  return node;
}

json object_node_without_required(json properties, std::optional<bool> additional,
                                  Description description) {
  json node = json::object({{"type", "object"}});
  node["properties"] = std::move(properties);
  // Tests whether a value was given, not the value itself, so an explicit false still writes the
  // keyword.
  if (additional) node["additionalProperties"] = *additional;
  if (description) node["description"] = *description;
  return node;
}

json object_node(json properties, const std::vector<std::string_view>& required,
                 std::optional<bool> additional, Description description) {
  // An empty `required` still yields the keyword, as an empty array.
  json node = object_node_without_required(std::move(properties), additional, description);
  json list = json::array();
  for (std::string_view r : required) list.push_back(r);
  node["required"] = std::move(list);
  return node;
}

json array_node(json items, std::optional<std::size_t> min_items,
                std::optional<std::size_t> max_items, Description description) {
  json node = json::object({{"type", "array"}});
  node["items"] = std::move(items);
  if (min_items) node["minItems"] = *min_items;
  if (max_items) node["maxItems"] = *max_items;
  if (description) node["description"] = *description;
  return node;
}

}  // namespace tolk::cards::schema
