/*
 * Takes typed fields out of one JSON object and throws an Error that names the field and the
 * record when a value does not fit. The getters share one lookup and differ in what absence and
 * null mean: required_text throws on both, the fallback getters accept absence but throw on null,
 * and the optional ones give none for either. Keys nobody asks for go unnoticed unless the caller
 * runs only_keys.
 */
#include "policy/record_reader.hpp"

#include "core/error.hpp"

namespace tolk::policy {

namespace {

std::string in_quotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

}  // namespace

RecordReader::RecordReader(const json& obj, std::string what) : obj_(obj), what_(std::move(what)) {
  if (!obj_.is_object())
    throw Error("invalid type: " + std::string(obj_.type_name()) + ", expected the " + what_ + " object");
}

// The pointer leads into the object itself; null means the key is absent, while a JSON null comes
// back as a value.
const json* RecordReader::find(std::string_view key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

// Always throws, and the getters count on that: they convert the value right after calling it. A
// selector of 1 gives: invalid type for "selector" in the rule: number, expected a string.
void RecordReader::wrong_type(std::string_view key, const json& v, std::string_view expected) const {
  throw Error("invalid type for " + in_quotes(key) + " in the " + what_ + ": " + v.type_name() + ", expected " +
              std::string(expected));
}

const json& RecordReader::required(std::string_view key) const {
  const json* v = find(key);
  if (!v) throw Error("missing field " + in_quotes(key) + " in the " + what_);
  return *v;
}

std::string RecordReader::required_text(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_string()) wrong_type(key, v, "a string");
  return v.get<std::string>();
}

std::string RecordReader::text_or(std::string_view key, std::string fallback) const {
  const json* v = find(key);
  if (!v) return fallback;
  if (!v->is_string()) wrong_type(key, *v, "a string");
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(key, *v, "a string or null");
  return v->get<std::string>();
}

std::vector<std::string> RecordReader::text_list(std::string_view key) const {
  const json* v = find(key);
  if (!v) return {};
  if (!v->is_array()) wrong_type(key, *v, "a list of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    // Reports the item's type under the list's key, so ["a", 5] is refused as a number, and no
    // partial list is returned.
    if (!item.is_string()) wrong_type(key, item, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool RecordReader::boolean_or(std::string_view key, bool fallback) const {
  const json* v = find(key);
  if (!v) return fallback;
  if (!v->is_boolean()) wrong_type(key, *v, "true or false");
  return v->get<bool>();
}

std::optional<bool> RecordReader::optional_boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) wrong_type(key, *v, "true, false or null");
  return v->get<bool>();
}

std::optional<std::map<std::string, bool>> RecordReader::optional_flag_map(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) wrong_type(key, *v, "an object of true or false values");
  std::map<std::string, bool> out;
  for (const auto& [name, value] : v->items()) {
    // One value that is not a boolean, null included, refuses the whole map.
    if (!value.is_boolean()) wrong_type(key, value, "an object of true or false values");
    out[name] = value.get<bool>();
  }
  return out;
}

// Returns a copy. An empty object is a value here, not none.
std::optional<json> RecordReader::optional_object(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) wrong_type(key, *v, "an object or null");
  return *v;
}

std::optional<json> RecordReader::optional_value(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// Stops at the first key outside the list and names every allowed one, quoted and in the order the
// caller gave.
void RecordReader::only_keys(std::initializer_list<std::string_view> allowed) const {
  for (const auto& [key, value] : obj_.items()) {
    bool known = false;
    for (std::string_view a : allowed) known = known || a == key;
    if (known) continue;
    std::string expected;
    for (std::string_view a : allowed) {
      if (!expected.empty()) expected += ", ";
      expected += in_quotes(a);
    }
    throw Error("unknown field " + in_quotes(key) + " in the " + what_ + ", expected one of " + expected);
  }
}

}  // namespace tolk::policy
