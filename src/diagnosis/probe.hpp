#pragma once
// The quick probes behind the diagnosis cards. Every probe runs its command through `run`,
// which is the core process runner with a deadline of a few seconds and a cap on what it
// keeps: a probe sees the whole, trimmed output of a command that succeeded in time, or
// nothing. It never sees partial output, the output of a failing command, or its errors.
//
// Programs are named by their `sys_paths` key, so tests and Linux runs reach stand-ins.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::diagnosis::probe {

// What one probe command did. `output` is set only for a normal exit with status 0 whose
// output fitted under the cap; it is trimmed of white space at both ends.
struct RunOutcome {
  bool started = false;
  bool timed_out = false;
  std::optional<int> exit_code;  // a normal exit
  std::optional<std::string> output;
};

// Keeps no more of a probe's output than this; a command that prints more gives nothing.
inline constexpr std::size_t kOutputCap = 1 << 20;

// The cards run independent probes side by side; at most this many probe commands run at
// once, across every card: the processor count, at least 2 and at most 4. A probe's
// deadline starts when its command does.
std::size_t probes_at_once();

RunOutcome run_outcome(std::string_view program_key, const std::vector<std::string>& args,
                       std::chrono::milliseconds deadline);
// The trimmed standard output of a command that exited 0 before the deadline; otherwise
// nothing. Never throws.
std::optional<std::string> run(std::string_view program_key, const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline);

// Where the network checks look past the router: the Wi-Fi card and the network scanner
// resolve `dns_name`, and the scanner pings `resolver_address`. They are the only outside
// names either uses; tests and Linux runs set them to values the stand-ins answer, so
// nothing leaves the machine.
struct PublicTargets {
  std::string dns_name = "apple.com";
  std::string resolver_address = "1.1.1.1";
};
PublicTargets public_targets();
void set_public_targets(PublicTargets targets);

// A real number as the cards read one: optional sign, digits, a decimal point, an exponent.
// Infinities and NaN are refused, so no comparison ever sees them.
std::optional<double> parse_real(std::string_view text);

// Slow-Mac probes.
std::optional<std::int64_t> cpu_cores();
struct TopProcess {
  std::string name;
  double value = 0;  // CPU percentage, or size in GB
};
struct CpuAnswer {
  std::optional<std::int64_t> cores;
  std::optional<TopProcess> top;
};
CpuAnswer cpu();
// `cpu`'s `ps` run and its reading, without the core count.
std::optional<TopProcess> top_cpu();
std::optional<TopProcess> top_cpu_process(std::string_view ps_output);
struct MemoryAnswer {
  std::optional<double> used_gb;
  std::optional<double> total_gb;
};
MemoryAnswer memory();
// `memory`'s two halves, for a card that runs them side by side.
std::optional<double> memory_total();
std::optional<double> memory_used();
std::optional<double> memory_total_gb(std::string_view memsize_output);
std::optional<double> memory_used_gb(std::string_view vm_stat_output);
struct SwapAnswer {
  std::optional<double> used_gb;
  std::optional<double> total_gb;
};
SwapAnswer swap();
std::optional<double> parse_swapusage(std::string_view text, std::string_view key);
// The app's own processes (the app, what it started, its web view's: core/own_processes.hpp)
// are never named: every process listing of the slow card begins with "pid=,ppid=", and each
// reader passes over the app's own as that listing tells them, so the next process is named.
// The fallback readers run `ps` ("-axo", "pid=,ppid=,rss=,args=") and ("-axo",
// "pid=,ppid=,%cpu=,comm=").
std::optional<TopProcess> top_memory_app();
std::optional<TopProcess> top_memory_app_of(std::string_view ps_output);

// One process listing serves every reader of it within a card: `ps` ("-axo",
// "pid=,ppid=,%cpu=,rss=,args=") once, with the 3 s deadline of the readers it stands for.
// Each reader reads the columns it would have asked for and applies its own rules to them,
// so its answer is the one its own `ps` run would have given.
//
// `ps` shortens every command column but the last, so no listing holds an executable's
// whole path beside its whole command line: the CPU reader, which names a process by its
// executable, asks `ps` ("-p", pid, "-o", "comm=") for that one name, and only when a
// process pins the CPU. A process that has ended before it could be asked is named by its
// command line's first word. The listing's own `ps` is a child of the app, so never named.
inline constexpr std::string_view kProcessListingColumns = "pid=,ppid=,%cpu=,rss=,args=";
struct ProcessReadings {
  std::optional<TopProcess> top_memory_app;
  std::optional<TopProcess> top_cpu_process;
};
// Both readers from one listing. A listing past the output cap serves neither: each reader
// then runs its own, shorter `ps`, as it would without the listing.
ProcessReadings read_processes();
std::optional<TopProcess> top_memory_app_in(std::string_view listing);
// Of the processes that are not the app's own, the line with the highest CPU percentage,
// earliest first on a tie, at 85.0 or more: its pid, command line and percentage rounded to
// one decimal.
struct PinnedProcess {
  std::string pid;
  std::string args;
  double pct = 0;
};
std::optional<PinnedProcess> pinned_process_in(std::string_view listing);
std::optional<TopProcess> top_cpu_process_in(std::string_view listing);

// Launch-item counters: job files in the launch folders, or nothing when none could be
// listed. The user's own launch agents are counted apart from the system's.
std::optional<std::uint64_t> startup_count_user();
std::optional<std::uint64_t> startup_count_system();
std::optional<std::uint64_t> startup_count();
std::optional<std::uint64_t> count_plist_entries(const std::string& folder);

// Wi-Fi probes.
enum class Tri { No, Yes, Unknown };
std::optional<std::int32_t> wifi();
std::optional<std::int32_t> wifi_signal_of(std::string_view airport_info);
std::optional<std::string> gateway();
std::optional<std::string> gateway_of(std::string_view route_output);
// One ping of `address`: yes on a reply; unknown when no reply came (many routers and
// office networks drop ping while passing traffic), or when it could not run or hung; no
// only when it finished well and its own summary counts no reply.
Tri ping(const std::string& address);
Tri ping_answer(const RunOutcome& outcome);
// A public name resolves: yes with an address, no when `host` succeeded without one (a name
// with only an IPv6 address); unknown when `host` failed, could not run or hung, since a
// failing `host` cannot tell a resolver that is down from a network that is.
Tri dns_ok();
Tri dns_answer(const RunOutcome& outcome);
std::optional<std::uint64_t> wifi_neighbors();
std::optional<std::uint64_t> wifi_neighbors_of(std::string_view airport_scan);

// Security probes.
Tri filevault();
Tri filevault_of(std::optional<std::string_view> fdesetup_status);
Tri firewall();
Tri firewall_of(std::optional<std::string_view> global_state);

// Backup probes.
struct LastBackup {
  std::int64_t days = 0;
  std::string label;  // "March 3"
};
std::optional<LastBackup> time_machine();
// `today` is the local calendar date as days since 1970-01-01.
std::optional<LastBackup> last_backup_of(std::string_view latestbackup_output, std::int64_t today);
Tri tm_destination();
Tri tm_destination_of(std::optional<std::string_view> destinationinfo);
Tri icloud_drive();

}  // namespace tolk::diagnosis::probe
