/*
 * Parses the text into one JSON object and lets the caller pull fields out by name, while a single
 * flag collects type errors. The readers return empty values instead of stopping, so ok() is
 * conclusive only after the last field has been read.
 */
#include "machine/cache_record.hpp"

namespace tolk::machine {

std::optional<CacheRecord> CacheRecord::parse(std::string_view text) {
  json j;
  try {
    j = parse_strict(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  return CacheRecord(std::move(j));
}

std::string CacheRecord::required(const char* key) {
  auto it = j_.find(key);
  if (it == j_.end() || !it->is_string()) {
    ok_ = false;
    return {};
  }
  return it->get<std::string>();
}

std::string CacheRecord::text_or_empty(const char* key) {
  auto it = j_.find(key);
  if (it == j_.end()) return {};
  if (!it->is_string()) {
    ok_ = false;
    return {};
  }
  return it->get<std::string>();
}

std::optional<std::string> CacheRecord::optional_text(const char* key) {
  auto it = j_.find(key);
  // A JSON null counts as none here, whereas text_or_empty takes it for a wrong type.
  if (it == j_.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace tolk::machine
