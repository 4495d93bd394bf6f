#include "scanner/updates.hpp"

#include <algorithm>
#include <filesystem>

#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "diagnosis/cards.hpp"

namespace tolk::scanner {

namespace {

constexpr std::string_view kOsId = "updates.os";
constexpr std::string_view kOsLabel = "macOS Updates";
constexpr std::string_view kBrewId = "updates.brew";
constexpr std::string_view kBrewLabel = "Homebrew Packages";
// Ten outdated packages or more is a failure, fewer a warning.
constexpr std::size_t kBrewFailCount = 10;

RawCheck os_unknown() { return RawCheck{kOsId, kOsLabel, kWarn, std::string(diagnosis::kUpdateCheckFailedDetail)}; }

// The time left of the budget as a command deadline, never beyond the command limit.
std::chrono::milliseconds deadline_within(Budget left, const CommandLimits& limits) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  return std::clamp(ms, std::chrono::milliseconds(0), limits.deadline);
}

std::optional<std::string> brew_program() {
  for (std::string_view key : {"brew", "brew_usr_local"}) {
    std::string path = sys_paths::get(key);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return std::nullopt;
}

}  // namespace

RawCheck os_update_check(const CommandOutput& r) {
  if (!r.answered) return os_unknown();
  std::string kept;
  bool listed = false;
  const std::string text = r.out + "\n" + r.err;
  for (std::string_view line : lines(text)) {
    const std::string lowered = ascii_lower(line);
    if (contains(lowered, "* label:")) listed = true;
    if (contains(lowered, "background security improvement")) continue;
    kept += lowered;
    kept += '\n';
  }
  if (has_word(kept, "security") || has_word(kept, "critical"))
    return RawCheck{kOsId, kOsLabel, kFail, "Security update available"};
  if (contains(kept, "* label:")) return RawCheck{kOsId, kOsLabel, kWarn, "Updates available"};
  // Up to date only when the tool says so, or listed nothing but what is dropped above: an
  // offline or failing run prints neither.
  if (r.exit_code == 0 && (listed || contains(kept, "no new software available")))
    return RawCheck{kOsId, kOsLabel, kPass, "Up to date"};
  return os_unknown();
}

RawCheck brew_check(const CommandOutput& r) {
  const RawCheck up_to_date{kBrewId, kBrewLabel, kPass, "All packages up to date"};
  if (!r.answered || r.exit_code != 0) return RawCheck{kBrewId, kBrewLabel, kWarn, "Could not check Homebrew packages"};
  const std::string_view text = trim(r.out);
  if (text.empty() || text == "{}") return up_to_date;
  json doc = try_parse_strict(text).value_or(json(json::value_t::discarded));
  if (doc.is_discarded()) return RawCheck{kBrewId, kBrewLabel, kWarn, "Could not parse brew output"};
  std::size_t count = 0;
  if (doc.is_object()) {
    for (const char* key : {"formulae", "casks"}) {
      auto it = doc.find(key);
      if (it != doc.end() && it->is_array()) count += it->size();
    }
  }
  if (count == 0) return up_to_date;
  return RawCheck{kBrewId, kBrewLabel, count >= kBrewFailCount ? kFail : kWarn,
                  std::to_string(count) + " outdated package" + (count == 1 ? "" : "s")};
}

std::vector<RawCheck> UpdateScanner::checks(Budget budget) const {
  const auto start = clock().mono();
  auto left = [&] { return budget - std::chrono::duration_cast<Budget>(clock().mono() - start); };
  std::vector<RawCheck> out;

  CommandLimits os_limits = limits_;
  os_limits.deadline = deadline_within(left(), limits_);
  CommandOutput os = run_command("softwareupdate", {"-l"}, os_limits);
  if (left() <= Budget::zero()) {
    out.push_back(os_unknown());
    return out;
  }
  out.push_back(os_update_check(os));

  if (auto brew = brew_program()) {
    CommandLimits brew_limits = limits_;
    brew_limits.deadline = deadline_within(left(), limits_);
    out.push_back(brew_check(run_command(*brew, {"outdated", "--json=v2"}, brew_limits)));
  }
  return out;
}

TickOutcome UpdateScanner::tick(Budget budget, journal::SharedDb& db) {
  return store_checks(db, scan_type(), checks(budget));
}

}  // namespace tolk::scanner
