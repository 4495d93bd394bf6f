/*
 * Measures uptime, disk use, startup items and memory, and grades each against fixed limits.
 * checks() starts its commands together, passes their text to the parsers and gathers the results,
 * which tick() stores. A parser that cannot read its input gives nothing and its check is left
 * out, so a scan has between one and four rows; the startup count is always among them.
 */
#include "scanner/performance.hpp"

#include <filesystem>

#include "core/env.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::scanner {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDaySecs = 86'400;
// A value equal to a limit already gets the worse status, here and for disk use and startup items:
// exactly 14 days is a warning and exactly 30 a failure.
constexpr std::int64_t kUptimeWarnSecs = 14 * kDaySecs;
constexpr std::int64_t kUptimeFailSecs = 30 * kDaySecs;
constexpr std::uint64_t kDiskWarnUsedPct = 80;
constexpr std::uint64_t kDiskFailUsedPct = 90;
constexpr std::uint64_t kStartupWarnCount = 30;
constexpr std::uint64_t kStartupFailCount = 50;
constexpr std::uint64_t kGiB = 1ull << 30;

// Splits on runs of whitespace, so padded columns give no empty fields. The pieces point into `s`,
// which must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // A second plus sign, as in "++5" or "-+5", is refused here and does not reach the unsigned
  // parser.
  if (t.empty() || t.front() == '+') return std::nullopt;
  auto v = parse_decimal_u64(t);
  if (!v) return std::nullopt;
  // The negative range reaches one further than the positive one, so the lowest 64-bit value is
  // accepted too.
  if (*v > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1u : 0u)) return std::nullopt;
  // Negating while still unsigned avoids signed overflow for that lowest value.
  return negative ? static_cast<std::int64_t>(0 - *v) : static_cast<std::int64_t>(*v);
}

}  // namespace

std::optional<RawCheck> uptime_check(std::string_view output, SystemTime now) {
  constexpr std::string_view kSec = "sec = ";
  auto at = output.find(kSec);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = output.substr(at + kSec.size());
  // "usec = " contains "sec = " as well, so the piece is cut before the next match and then at the
  // comma. "{ sec = 1000, usec = 5 }" leaves "1000". With now at 1300000 the uptime is 1299000
  // seconds, or 15 whole days, which is a warning.
  piece = piece.substr(0, piece.find(kSec));
  piece = trim(piece.substr(0, piece.find(',')));
  auto boot = parse_i64(piece);
  if (!boot) return std::nullopt;
  const std::int64_t uptime = unix_secs(now) - *boot;
  std::string_view status = uptime < kUptimeWarnSecs ? kPass : uptime < kUptimeFailSecs ? kWarn : kFail;
  return RawCheck{"performance.uptime", "System Uptime", status,
                  "Last restart: " + std::to_string(uptime / kDaySecs) + " days ago"};
}

std::optional<RawCheck> disk_free_check(std::string_view df_output) {
  auto all = lines(df_output);
  // Starts at 1 to pass over the df header. Lines with fewer than five fields are skipped, and the
  // first full one decides.
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto fields = words(all[i]);
    if (fields.size() <= 4) continue;
    std::string_view capacity = fields[4];
    while (!capacity.empty() && capacity.back() == '%') capacity.remove_suffix(1);
    auto used = parse_decimal_u64(capacity);
    if (!used || *used > UINT32_MAX) return std::nullopt;
    // Clamped because the subtraction is unsigned and would wrap for a use above 100. A capacity
    // of "85%" gives 15% free and a warning.
    const std::uint64_t free_pct = *used > 100 ? 0 : 100 - *used;
    std::string_view status = *used < kDiskWarnUsedPct ? kPass : *used < kDiskFailUsedPct ? kWarn : kFail;
    return RawCheck{"performance.disk_free", "Disk Space", status,
                    std::to_string(free_pct) + "% free (" + std::string(fields[3]) + " available)"};
  }
  return std::nullopt;
}

RawCheck startup_items_check(std::uint64_t count) {
  std::string_view status = count < kStartupWarnCount ? kPass : count < kStartupFailCount ? kWarn : kFail;
  return RawCheck{"performance.startup_items", "Startup Items", status, std::to_string(count) + " startup items"};
}

std::optional<RawCheck> memory_check(std::string_view memsize_output) {
  auto bytes = parse_decimal_u64(trim(memsize_output));
  if (!bytes) return std::nullopt;
  // Here the limit itself gets the better status: exactly 8 GiB passes. The size shown is rounded
  // down, so slightly less than 8 GiB warns and reads "7 GB RAM".
  std::string_view status = *bytes >= 8 * kGiB ? kPass : *bytes >= 4 * kGiB ? kWarn : kFail;
  return RawCheck{"performance.memory", "System Memory", status, std::to_string(*bytes / kGiB) + " GB RAM"};
}

std::uint64_t count_plist_files(const std::string& folder) {
  std::uint64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // An error while opening or advancing ends the loop without throwing, and what was counted so
  // far is returned.
  for (; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".plist") ++n;
  }
  return n;
}

std::vector<RawCheck> PerformanceScanner::checks() const {
  // The three commands do not depend on one another; only the root's df waits for the data
  // volume's to come back empty.
  auto boottime = start_command("sysctl", {"-n", "kern.boottime"}, limits_);
  auto data_volume = start_command("df", {"-Ph", "/System/Volumes/Data"}, limits_);
  auto memsize = start_command("sysctl", {"-n", "hw.memsize"}, limits_);

  std::vector<RawCheck> out;
  if (auto c = uptime_check(command_text(boottime.get()), clock().now())) out.push_back(*c);

  std::string df = command_text(data_volume.get());
  // Fewer than two lines means no row below the header, so the root volume is asked instead. This
  // df runs only now, after the first has answered.
  if (lines(df).size() < 2) df = run_cmd("df", {"-Ph", "/"}, limits_);
  if (auto c = disk_free_check(df)) out.push_back(*c);

  auto home = env_get("HOME");
  const fs::path user_agents = (home && is_valid_utf8(*home)) ? fs::path(*home) / "Library/LaunchAgents"
                                                               : fs::path("Library/LaunchAgents");
  const fs::path library = sys_paths::get("dir:library");
  out.push_back(startup_items_check(count_plist_files(user_agents.string()) +
                                    count_plist_files((library / "LaunchAgents").string()) +
                                    count_plist_files((library / "LaunchDaemons").string())));

  // Started with the others but read last, which keeps the memory row at the end.
  if (auto c = memory_check(command_text(memsize.get()))) out.push_back(*c);
  return out;
}

TickOutcome PerformanceScanner::tick(Budget, journal::SharedDb& db) { return store_checks(db, scan_type(), checks()); }

}  // namespace tolk::scanner
