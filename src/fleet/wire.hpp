#pragma once
// Two small rules every fleet answer and every fleet failure share: an optional member is
// missing or null for "none" and must otherwise have exactly its shape; and what a user or a
// log line sees of a failure is its outermost message, never the transport detail beneath.
#include <exception>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tolk::fleet {

// None when `key` is missing or null; throws when its value is not a T.
template <class T>
std::optional<T> optional_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    throw Error(std::string("invalid \"") + key + "\"");
  }
}

// The message alone, without the causes beneath it.
inline std::string outermost_message(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->chain().front();
  return e.what();
}

}  // namespace tolk::fleet
