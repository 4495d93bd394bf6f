#pragma once
// JSON in one place: `json` keeps keys sorted, `ojson` keeps them in the order written.
// Text from outside the process is read here and only here. Both readers refuse values
// nested deeper than kMaxJsonDepth, so every value they hand out can be written, copied and
// walked recursively without running out of stack.
#include <nlohmann/json.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tolk {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Arrays and objects inside one another, counting the outermost: "[[1]]" is 2 levels deep.
// No document of ours comes near it; a writer's recursion at this depth stays far below
// the smallest thread stack we run on.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Compact ("{"a":1}") and pretty (two-space indent) text. Invalid UTF-8 inside strings is
// replaced by U+FFFD rather than thrown about.
std::string to_compact(const json& v);
std::string to_compact(const ojson& v);
std::string to_pretty(const json& v);
std::string to_pretty(const ojson& v);

// The same bytes as `to_compact`, appended to `out` without building a tree: for writers
// that compose a large document from records of their own.
void append_compact(std::string& out, const json& v);
void append_compact(std::string& out, const ojson& v);
// One JSON string, quoted and escaped exactly as `to_compact` writes it.
void append_json_string(std::string& out, std::string_view text);
// The characters (code points) of `to_compact(v)`, counted without writing most of it.
std::size_t compact_char_count(const json& v);

// The strict reader: one value, no trailing text, no key twice in one object, valid UTF-8
// in every string, at most kMaxJsonDepth levels. Throws tolk::Error with the reason.
json parse_strict(std::string_view text);
ojson parse_strict_ordered(std::string_view text);
// The strict reader for values whose damage simply reads as nothing (a cache file, a stored
// column): absent where the above would throw.
std::optional<json> try_parse_strict(std::string_view text);
std::optional<ojson> try_parse_strict_ordered(std::string_view text);

// The strict reader for a record that carries free-form maps: one value, no trailing text,
// at most kMaxJsonDepth levels, and no key twice in the objects at `record_paths`. A path
// names an object by the keys that lead to it ("" the top object, "/artifact" one level down,
// "/rules/*" every element of the list "rules"; "~" and "/" inside a key are written "~0" and
// "~1"). In every other object a repeated key is no error: the last occurrence wins.
json parse_strict_record(std::string_view text, std::initializer_list<std::string_view> record_paths);

// The ordinary reader, for our own text (rows we wrote, tests): absent on any syntax error
// and past kMaxJsonDepth levels (duplicate keys: the last one wins). Anything that comes
// from outside the process goes through a strict reader instead.
std::optional<json> parse_lenient(std::string_view text);

// Small typed lookups that never throw: absent when missing or of another type.
std::optional<std::string> get_string(const json& obj, std::string_view key);
std::optional<bool> get_bool(const json& obj, std::string_view key);
std::optional<std::int64_t> get_int(const json& obj, std::string_view key);

}  // namespace tolk
