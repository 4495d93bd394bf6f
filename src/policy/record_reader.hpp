#pragma once
// Typed reading of the policy folder's JSON records, with one rule for every file: a value of
// the wrong type spoils the whole record, never just the field. Each getter throws
// tolk::Error naming the key and what was expected; "missing" and "null" are told apart
// exactly as each field's rule says.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::policy {

class RecordReader {
 public:
  // `what` names the record in messages ("artifact", "rule"). Throws when `obj` is no object.
  RecordReader(const json& obj, std::string what);

  // A text that must be there (null is the wrong type).
  std::string required_text(std::string_view key) const;
  // A text that may be missing (then `fallback`), but never null.
  std::string text_or(std::string_view key, std::string fallback) const;
  // A text that may be missing or null (both none).
  std::optional<std::string> optional_text(std::string_view key) const;
  // A list of texts that may be missing (then empty), but never null.
  std::vector<std::string> text_list(std::string_view key) const;
  // A boolean that may be missing (then `fallback`), but never null.
  bool boolean_or(std::string_view key, bool fallback) const;
  // A boolean that may be missing or null (both none).
  std::optional<bool> optional_boolean(std::string_view key) const;
  // An object of booleans that may be missing or null (both none).
  std::optional<std::map<std::string, bool>> optional_flag_map(std::string_view key) const;
  // An object that may be missing or null (both none).
  std::optional<json> optional_object(std::string_view key) const;
  // Any value but null; missing or null give none.
  std::optional<json> optional_value(std::string_view key) const;
  // The value under a key that must be there.
  const json& required(std::string_view key) const;

  // Throws for the first key outside `allowed`, naming the accepted ones.
  void only_keys(std::initializer_list<std::string_view> allowed) const;

 private:
  const json* find(std::string_view key) const;
  [[noreturn]] void wrong_type(std::string_view key, const json& v, std::string_view expected) const;

  const json& obj_;
  std::string what_;
};

}  // namespace tolk::policy
