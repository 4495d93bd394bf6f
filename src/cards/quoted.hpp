#pragma once
// How a value the model wrote is shown inside a refusal message: in double quotes, with a
// backslash before `"` and `\`, the escapes \n \r \t \0, and \u{hex} (lower case) for every
// character that does not print (controls, format characters, separators other than the
// plain space, private use, unassigned code points) and for combining marks. Every other
// character, non-ASCII included, is written as it is:
//   net          -> "net"
//   a"b\c        -> "a\"b\\c"
//   e + U+0301   -> "e\u{301}"
#include <string>
#include <string_view>

namespace tolk::cards {

[[nodiscard]] std::string quoted_literal(std::string_view text);

}  // namespace tolk::cards
