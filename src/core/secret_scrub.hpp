#pragma once
// Keeps the values users stored as secrets out of text that leaves their hands: tool
// results, the chat rows and model traces of journal.db, and so everything the model is
// sent. (Secrets nobody stored, found by their shape, are secret_hider.hpp's.) A
// `SecretScrubber` is built once for a set of secrets and then replaces, in any text, every
// form of them it knows by "[redacted]":
//   - the value itself (from kMinPlainBytes bytes on) and, in serialised JSON, its escaped form;
//   - from kMinEncodedBytes bytes on, also: reversed (`rev`), ROT13 (`tr a-zA-Z n-za-mN-ZA-M`),
//     hex in lower and upper case,
//     and base64 (standard and URL-safe) at each of the three offsets the value can have in
//     a base64 stream. Base64 at offset 1 or 2 mixes the bytes before the value into its
//     first character and the bytes after it into its last, so only the characters made
//     wholly of the value's bits are matched: at most one character at each edge remains.
//   - the same forms broken over lines or columns (a wrapped `base64`, `xxd -p`, `od -c`):
//     text is also read with white space and the offsets that dump tools put at each line's
//     start taken out, and `od -c`'s escapes ("\n", "303") are matched there too.
// Shorter values are left alone in those forms: an eight-byte base64 or hex run, or a
// reversed short word, turns up in ordinary output far too often to be hidden.
//
// Building costs the size of all forms once; a scrub is one pass over the text for each of
// its two readings, whatever the number of secrets. A scrubber never changes once built;
// share it as a `shared_ptr<const SecretScrubber>` across threads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk {

inline constexpr std::string_view kRedactedMark = "[redacted]";
// A stored value this long or longer is hidden wherever it appears as it is.
inline constexpr std::size_t kMinPlainSecretBytes = 4;
// A stored value this long or longer is also hidden in its encoded and broken-up forms.
inline constexpr std::size_t kMinEncodedSecretBytes = 8;

class SecretScrubber {
 public:
  SecretScrubber() = default;  // hides nothing
  explicit SecretScrubber(const std::vector<std::string>& secrets);

  // True when nothing would ever be replaced.
  [[nodiscard]] bool empty() const { return patterns_.empty(); }
  [[nodiscard]] std::string text(std::string_view s) const;
  // Every string and every object key of the value, scrubbed.
  // `dropped_key`, when given, leaves members of that name out at every depth.
  [[nodiscard]] json value(const json& v, std::string_view dropped_key = {}) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> next;
    std::int32_t fail = 0;
    std::int32_t out_link = -1;  // the nearest node down the fail chain that ends a pattern
    std::int32_t pattern = -1;   // the pattern this node's text is, if any
  };
  struct Pattern {
    std::size_t size = 0;
    bool raw = false;      // matched in the text as it is
    bool compact = false;  // matched in the text without white space and dump offsets
  };
  // A span of the text to replace, [begin, end) in bytes.
  struct Span {
    std::size_t begin;
    std::size_t end;
  };

  void add(const std::string& form, bool raw, bool compact);
  void link();
  std::int32_t step(std::int32_t state, unsigned char c) const;
  // Calls back with each match's [first, last] positions in `view` for patterns of the reading.
  template <typename OnMatch>
  void scan(std::string_view view, bool compact, OnMatch&& on_match) const;

  std::vector<Node> nodes_;
  std::vector<Pattern> patterns_;
  std::int32_t root_next_[256] = {};
};

}  // namespace tolk
