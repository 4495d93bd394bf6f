/*
 * Turns the text of two tmutil commands into a pair of checks, one for the backup destination and
 * one for the age of the latest backup, and stores them as the scan's rows. The scanner runs the
 * commands under a deadline and hands their text to a classifier that takes the time as an
 * argument and runs nothing itself. A failed command becomes a warning that the state is unknown,
 * not a failed check.
 */
#include "scanner/backups.hpp"

#include "core/text.hpp"
#include "machine/system_snapshot.hpp"

namespace tolk::scanner {

namespace {

constexpr std::string_view kTmId = "backups.timemachine";
constexpr std::string_view kTmLabel = "Time Machine Backup";
constexpr std::string_view kDestId = "backups.timemachine_dest";
constexpr std::string_view kDestLabel = "Backup Destination";
constexpr std::string_view kNoDestinations = "No destinations configured";

// Some line begins with exactly "Name" and names something after its colons.
bool names_destination(std::string_view destinationinfo) {
  for (std::string_view line : split(destinationinfo, '\n')) {
    if (!line.starts_with("Name")) continue;
    // Skips the four letters of "Name"; a line such as "Name  :" leaves nothing after its colons,
    // so the search goes on.
    std::string_view rest = trim(line.substr(4));
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    if (!trim(rest).empty()) return true;
  }
  return false;
}

// "tmutil <subcommand>" within 3 seconds: its trimmed output when it exits 0 and prints
// something, else nothing.
std::optional<std::string> run_tmutil(const std::string& subcommand) {
  CommandLimits limits;
  limits.deadline = std::chrono::seconds(3);
  CommandOutput r = run_command("tmutil", {subcommand}, limits);
  if (!r.answered || r.exit_code != 0) return std::nullopt;
  std::string_view out = trim(r.out);
  if (out.empty()) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::vector<RawCheck> classify_macos_checks(std::string_view destinationinfo,
                                            const std::optional<std::string>& latestbackup, SystemTime now) {
  if (contains(destinationinfo, kNoDestinations)) {
    return {RawCheck{kTmId, kTmLabel, kFail, "Not configured"},
            RawCheck{kDestId, kDestLabel, kFail, "No backup destination configured"}};
  }
  if (names_destination(destinationinfo)) {
    std::vector<RawCheck> out{RawCheck{kDestId, kDestLabel, kPass, "Backup destination configured"}};
    std::optional<std::int64_t> hours;
    if (latestbackup) hours = machine::latest_backup_hours_ago(*latestbackup, now);
    // A missing answer and an unreadable one end alike here, as a warning beside the passed
    // destination.
    if (!hours) {
      out.push_back(RawCheck{kTmId, kTmLabel, kWarn, "Backup destination configured; latest backup could not be verified"});
    } else if (*hours < 24) {
      out.push_back(RawCheck{kTmId, kTmLabel, kPass, "Last backup: " + std::to_string(*hours) + "h ago"});
    } else {
      // Whole days, rounded down: 167 hours warns with "6d ago", and 168 hours fails with "7d
      // ago".
      out.push_back(RawCheck{kTmId, kTmLabel, *hours < 168 ? kWarn : kFail,
                             "Last backup: " + std::to_string(*hours / 24) + "d ago"});
    }
    return out;
  }
  return {RawCheck{kTmId, kTmLabel, kWarn, "Could not determine Time Machine status"},
          RawCheck{kDestId, kDestLabel, kWarn, "Could not determine backup destination"}};
}

std::vector<RawCheck> BackupScanner::checks() const {
  const std::optional<std::string> dest = run_tmutil("destinationinfo");
  // Without a usable destination the second command is skipped. A failed first command passes on
  // as empty text, which gives two warnings.
  if (!dest || contains(*dest, kNoDestinations)) return classify_macos_checks(dest.value_or(""), std::nullopt, clock().now());
  return classify_macos_checks(*dest, run_tmutil("latestbackup"), clock().now());
}

TickOutcome BackupScanner::tick(Budget, journal::SharedDb& db) { return store_checks(db, scan_type(), checks()); }

}  // namespace tolk::scanner
