/*
 * Converts a ScanItem to JSON and back. One template writes both forms, and the JSON type it is
 * given decides whether keys come out sorted or in the order of insertion. Reading maps objects
 * and arrays onto the same field positions, so both go through read_field and share its type
 * checks; which positions were filled is noted on the way and the required ones are checked at the
 * end.
 */
#include "cards/scan_item.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "core/error.hpp"

namespace tolk::cards {

namespace {

// The positions are a contract: the array form, the cases in read_field and is_required all count
// by them. Moving a name here means changing those two as well, and arrays already written would
// be read differently.
constexpr std::array<std::string_view, 8> kFieldOrder = {"kind",  "name", "class",       "folder",
                                                         "count", "size", "destination", "suffix"};

// The order of these assignments is the field order of the text form, since ojson keeps insertion
// order.
template <class J>
J write(const ScanItem& item) {
  J out = J::object();
  out["kind"] = item.kind;
  if (item.name) out["name"] = *item.name;
  out["class"] = item.klass;
  if (item.folder) out["folder"] = *item.folder;
  out["count"] = item.count;
  out["size"] = item.size ? J(*item.size) : J(nullptr);
  out["destination"] = item.destination;
  if (item.suffix) out["suffix"] = *item.suffix;
  return out;
}

std::string required_text(const json& v, std::string_view key) {
  if (!v.is_string()) throw Error("scan item " + std::string(key) + " must be a string");
  return v.get<std::string>();
}

std::optional<std::string> optional_text(const json& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw Error("scan item " + std::string(key) + " must be a string or null");
  return v.get<std::string>();
}

std::uint64_t whole_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Reached by negative numbers and by values built from a signed C++ integer; a negative one
  // falls through to the throw.
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound is 2^64 and is excluded, because casting it would overflow. 2.0 is read as 2, 1.5
    // fails the floor test, and NaN fails the first comparison.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d)
      return static_cast<std::uint64_t>(d);
  }
  throw Error("scan item count must be a whole number from 0 to 2^64-1");
}

// Reads one field by its position in kFieldOrder.
void read_field(ScanItem& item, std::size_t index, const json& v) {
  switch (index) {
    case 0:
      item.kind = required_text(v, "kind");
      break;
    case 1:
      item.name = optional_text(v, "name");
      break;
    case 2:
      item.klass = required_text(v, "class");
      break;
    case 3:
      item.folder = optional_text(v, "folder");
      break;
    case 4:
      item.count = whole_count(v);
      break;
    case 5:
      item.size = optional_text(v, "size");
      break;
    case 6:
      item.destination = required_text(v, "destination");
      break;
    case 7:
      item.suffix = optional_text(v, "suffix");
      break;
    default:
      break;
  }
}

constexpr bool is_required(std::size_t index) {
  return index == 0 || index == 2 || index == 4 || index == 6;
}

}  // namespace

json to_json(const ScanItem& item) { return write<json>(item); }
ojson to_ordered_json(const ScanItem& item) { return write<ojson>(item); }
std::string to_json_text(const ScanItem& item) { return to_compact(to_ordered_json(item)); }

ScanItem scan_item_from_json(const json& value) {
  ScanItem item;
  // Needed because a default hides a gap: count starts at 1, so a missing count could not be told
  // from a real 1.
  std::array<bool, kFieldOrder.size()> seen{};
  if (value.is_object()) {
    // A JSON value holds each key once; duplicates are the text reader's to refuse.
    for (std::size_t i = 0; i < kFieldOrder.size(); ++i) {
      auto it = value.find(kFieldOrder[i]);
      if (it == value.end()) continue;
      read_field(item, i, *it);
      seen[i] = true;
    }
  } else if (value.is_array()) {
    if (value.size() > kFieldOrder.size()) throw Error("scan item has more than 8 values");
    for (std::size_t i = 0; i < value.size(); ++i) {
      read_field(item, i, value[i]);
      seen[i] = true;
    }
  } else {
    throw Error("scan item must be an object or an array");
  }
  // Reports the first gap in field order. An array needs at least seven values, as destination
  // sits at index 6.
  for (std::size_t i = 0; i < kFieldOrder.size(); ++i)
    if (is_required(i) && !seen[i])
      throw Error("scan item is missing " + std::string(kFieldOrder[i]));
  return item;
}

}  // namespace tolk::cards
