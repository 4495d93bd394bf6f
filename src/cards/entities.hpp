#pragma once
// HTML character references in card input. The model sometimes writes "&amp;" or "&#39;"
// where it means the character; every card builder reads a copy of its input in which the
// references it knows are replaced, in one pass, before any rule looks at a field.
//
// Known: the names lt gt amp quot apos nbsp lsquo rsquo ldquo rdquo ndash mdash hellip (case
// matters), "#" + 1..7 decimal digits and "#x"/"#X" + 1..6 hex digits whose value is a tab,
// a line feed, U+0020..U+007E or U+00A0..U+10FFFF outside the surrogates. The body between
// "&" and the first ";" is 1..10 bytes. Anything else stays byte for byte:
//   "Tom &amp; Jerry" -> "Tom & Jerry"      "&amp;lt;" -> "&lt;" (one pass)
//   "&amp &lt;"       -> "&amp <"           "&#13;", "&copy;", "&LT;" stay
// Values under the keys "secret_name" and "qr_data" (at any depth) are copied undecoded:
// one names a stored secret, the other is the exact text a QR code encodes.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::cards {

[[nodiscard]] json decode_entities_deep(const json& value);

// One string, by the rules above.
[[nodiscard]] std::string decode_entities(std::string_view text);

}  // namespace tolk::cards
