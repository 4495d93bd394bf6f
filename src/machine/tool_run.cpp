/*
 * Looks up a tool's path by key and runs it under a deadline, so that a lookup or start that
 * throws ends in the same result as a failed run and callers have one failure case to handle. The
 * splitter works apart from the runners: it cuts text into columns that stay views into the
 * caller's string.
 */
#include "machine/tool_run.hpp"

#include <exception>

#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::machine {

std::string run_quick(std::string_view tool_key, const std::vector<std::string>& args,
                      const std::string& fallback) {
  try {
    auto r = run_cmd_bounded_streams(sys_paths::get(tool_key), args, kQuickToolTimeout, false);
    // The exit status counts here, while `run_bounded` hands a failed run back to its caller to
    // judge.
    if (!r || !r->success) return fallback;
    std::string_view t = trim(r->out);
    if (t.empty()) return fallback;
    return std::string(t);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::optional<BoundedOutput> run_bounded(std::string_view tool_key,
                                         const std::vector<std::string>& args,
                                         std::chrono::nanoseconds timeout) {
  try {
    return run_cmd_bounded_streams(sys_paths::get(tool_key), args, timeout, false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {
// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}
}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // A lead byte can promise more bytes than are left: 0xE2 as the last byte gives 3, cut to 1,
    // so `i` stops exactly at the end.
    std::size_t n = std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
    std::u32string cps = to_code_points(s.substr(i, n));
    // Only a piece that decodes to exactly one code point can separate columns; everything else
    // counts as text.
    bool ws = cps.size() == 1 && is_whitespace(cps[0]);
    if (ws) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace tolk::machine
