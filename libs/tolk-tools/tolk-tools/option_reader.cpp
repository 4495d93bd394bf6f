#include "tolk-tools/option_reader.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace tolk::tools::safety {

namespace {

enum class LongTakes { Nothing, Value, Optional };

struct LongName {
  std::string_view name;
  LongTakes takes = LongTakes::Nothing;
  bool allowed = false;
};

std::vector<LongName> long_names(const OptionList& list) {
  std::vector<LongName> out;
  for (std::string_view w : tolk::split(list.longs, ' ')) {
    if (w.empty()) continue;
    LongTakes takes = LongTakes::Nothing;
    if (w.ends_with('=')) takes = LongTakes::Value;
    if (w.ends_with('?')) takes = LongTakes::Optional;
    if (takes != LongTakes::Nothing) w.remove_suffix(1);
    out.push_back({w, takes, true});
  }
  for (std::string_view w : tolk::split(list.denied, ' ')) {
    if (!w.empty()) out.push_back({w, LongTakes::Nothing, false});
  }
  return out;
}

// The entry a word names: an exact name, or else the one name it abbreviates. A word that
// abbreviates several names means none of them (the program stops on it, or picks one we
// cannot tell).
const LongName* find_long(std::string_view word, const std::vector<LongName>& names, bool exact_only) {
  const LongName* found = nullptr;
  for (const LongName& n : names) {
    // A name listed as both allowed and denied is denied.
    if (n.name == word && (found == nullptr || !n.allowed)) found = &n;
  }
  if (found != nullptr) return found;
  if (exact_only) return nullptr;
  for (const LongName& n : names) {
    if (!n.name.starts_with(word)) continue;
    if (found != nullptr && found->name != n.name) return nullptr;
    if (found == nullptr || !n.allowed) found = &n;
  }
  return found;
}

bool is_count_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool ReadArguments::has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const ReadOption& o) { return o.name == name; });
}

std::optional<std::string> ReadArguments::last(std::string_view name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

std::optional<std::string_view> resolve_long(std::string_view word, std::string_view names) {
  const std::vector<LongName> all = long_names(OptionList{.longs = names});
  const LongName* n = find_long(word, all, false);
  if (n == nullptr) return std::nullopt;
  return n->name;
}

std::optional<ReadArguments> read_options(Args args, const OptionList& list) {
  const std::vector<LongName> names = long_names(list);
  ReadArguments out;
  bool options_over = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_over || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      out.operand_at.push_back(i);
      if (list.stops_at_operand) options_over = true;
      continue;
    }
    if (a == "--") {
      options_over = true;
      continue;
    }
    const bool double_dash = a[1] == '-';
    if (double_dash || list.one_dash_longs) {
      const std::string_view body = std::string_view(a).substr(double_dash ? 2 : 1);
      const std::size_t eq = body.find('=');
      const std::string_view word = body.substr(0, eq);
      const LongName* n = find_long(word, names, list.exact_longs || !double_dash);
      if (n != nullptr) {
        if (!n->allowed) return std::nullopt;
        ReadOption o{std::string(n->name), std::nullopt};
        if (eq != std::string_view::npos) {
          if (n->takes == LongTakes::Nothing) return std::nullopt;
          o.value = std::string(body.substr(eq + 1));
        } else if (n->takes == LongTakes::Value) {
          if (i + 1 >= args.size()) return std::nullopt;
          o.value = args[++i];
        }
        out.options.push_back(std::move(o));
        continue;
      }
      if (double_dash) return std::nullopt;
      // One dash and no long name: short options.
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (list.counts && is_count_digit(c)) {
        std::size_t end = k;
        while (end < a.size() && is_count_digit(a[end])) ++end;
        out.options.push_back({"#", a.substr(k, end - k)});
        k = end - 1;
        continue;
      }
      if (c == '-' || c == '=') return std::nullopt;
      if (list.flags.find(c) != std::string_view::npos) {
        out.options.push_back({std::string(1, c), std::nullopt});
        continue;
      }
      if (list.valued.find(c) != std::string_view::npos) {
        if (k + 1 < a.size()) {
          out.options.push_back({std::string(1, c), a.substr(k + 1)});
        } else {
          if (i + 1 >= args.size()) return std::nullopt;
          out.options.push_back({std::string(1, c), args[++i]});
        }
        break;
      }
      if (list.optional.find(c) != std::string_view::npos) {
        out.options.push_back(
            {std::string(1, c), k + 1 < a.size() ? std::optional<std::string>(a.substr(k + 1)) : std::nullopt});
        break;
      }
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace tolk::tools::safety
