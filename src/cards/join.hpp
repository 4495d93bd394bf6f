#pragma once
// Joining texts with a separator, for the lists the card texts and messages spell out.
#include <string>
#include <string_view>

namespace tolk::cards {

// Every element of `parts` in order, `separator` between each two; empty parts keep theirs.
template <class Range>
[[nodiscard]] std::string join(const Range& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) out += separator;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace tolk::cards
