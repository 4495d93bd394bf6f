#pragma once
// Strict reading of the fact cache files: the text must be one JSON object with no key twice,
// and any field of the wrong type spoils the whole record (it is then gathered afresh).
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::machine {

class CacheRecord {
 public:
  // Absent when the text is not one strict JSON object.
  static std::optional<CacheRecord> parse(std::string_view text);

  // A text that must be there.
  std::string required(const char* key);
  // A text that may be missing (read as empty) but not of another type.
  std::string text_or_empty(const char* key);
  // A text that may be missing or null (read as none) but not of another type.
  std::optional<std::string> optional_text(const char* key);

  // False once any field was missing where required or of the wrong type.
  bool ok() const { return ok_; }
  const json& object() const { return j_; }

 private:
  explicit CacheRecord(json j) : j_(std::move(j)) {}
  json j_;
  bool ok_ = true;
};

}  // namespace tolk::machine
