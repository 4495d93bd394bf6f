#include "diagnosis/probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/env.hpp"
#include "core/own_processes.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/console_text.hpp"

namespace tolk::diagnosis::probe {

namespace {

using namespace std::chrono_literals;

std::mutex g_targets_mu;
PublicTargets g_targets;

double round1(double v) { return std::round(v * 10.0) / 10.0; }

constexpr double kBytesPerGb = 1073741824.0;

// The text after the last "/" (all of it without one).
std::string_view after_last_slash(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Splits a line at its first white-space byte after leading white space is removed.
std::pair<std::string_view, std::string_view> split_first_word(std::string_view line) {
  line = trim_start(line);
  std::size_t i = 0;
  while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f'))
    ++i;
  if (i == line.size()) return {line, {}};
  return {line.substr(0, i), line.substr(i + 1)};
}

constexpr std::size_t kMostProbesAtOnce = 4;

// A slot for one probe command, held while it runs.
class ProbeSlot {
 public:
  ProbeSlot() {
    std::unique_lock l(mu());
    cv().wait(l, [] { return free() > 0; });
    --free();
  }
  ~ProbeSlot() {
    {
      std::lock_guard l(mu());
      ++free();
    }
    cv().notify_one();
  }
  ProbeSlot(const ProbeSlot&) = delete;
  ProbeSlot& operator=(const ProbeSlot&) = delete;

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::size_t& free() {
    static std::size_t n = probes_at_once();
    return n;
  }
};

std::optional<std::string> home_folder() {
  auto home = env_get("HOME");
  if (!home || !is_valid_utf8(*home)) return std::nullopt;
  return home;
}

}  // namespace

RunOutcome run_outcome(std::string_view program_key, const std::vector<std::string>& args,
                       std::chrono::milliseconds deadline) {
  RunOutcome outcome;
  try {
    ProcessSpec spec;
    spec.program = sys_paths::get(program_key);
    spec.args = args;
    spec.timeout = deadline;
    spec.capture_stderr = false;
    spec.max_output = kOutputCap;
    // Decimal points and month names as the parsers read them, whatever the user's locale.
    spec.env = {{"LC_ALL", "C"}};
    ProcessResult r = [&] {
      ProbeSlot slot;
      return process_runner().run(spec);
    }();
    outcome.started = r.outcome != ProcessOutcome::SpawnFailed;
    outcome.timed_out = r.outcome == ProcessOutcome::TimedOut;
    if (r.outcome == ProcessOutcome::Exited) outcome.exit_code = r.exit_code;
    if (r.success() && !r.out_truncated)
      outcome.output = std::string(trim(platform::console_text::decode_console(r.out)));
  } catch (...) {
    // A probe that cannot run gives nothing; the card shows that part as unknown.
  }
  return outcome;
}

std::optional<std::string> run(std::string_view program_key, const std::vector<std::string>& args,
                               std::chrono::milliseconds deadline) {
  return run_outcome(program_key, args, deadline).output;
}

std::size_t probes_at_once() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kMostProbesAtOnce);
}

PublicTargets public_targets() {
  std::lock_guard l(g_targets_mu);
  return g_targets;
}

void set_public_targets(PublicTargets targets) {
  std::lock_guard l(g_targets_mu);
  g_targets = std::move(targets);
}

std::optional<double> parse_real(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// ---- slow Mac ----

std::optional<std::int64_t> cpu_cores() {
  auto out = run("sysctl", {"-n", "hw.ncpu"}, 2s);
  if (!out) return std::nullopt;
  std::string_view t = *out;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  auto v = parse_decimal_u64(t);
  if (!v || t.empty() || t.front() == '+' || *v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  auto n = static_cast<std::int64_t>(*v);
  return negative ? -n : n;
}

namespace {

constexpr double kPinnedCpuPct = 85.0;

// A line of one of the slow card's process listings, all of which begin "pid=,ppid=": its pid
// and what follows the parent pid, cut as that listing's own reader cuts it.
struct OtherProcess {
  std::string_view pid;
  std::string_view rest;
};

// The lines of a listing that are not the app's own processes (the app, what it started, its
// web view's), as the listing itself tells who started whom. Lines without a pid are passed
// over: a misread line never names a process.
std::vector<OtherProcess> other_processes(std::string_view listing) {
  const OwnProcesses own(listed_processes(listing));
  std::vector<OtherProcess> out;
  for (std::string_view line : lines(listing)) {
    auto [pid, after_pid] = split_first_word(line);
    auto [ppid, rest] = split_first_word(after_pid);
    (void)ppid;
    const auto number = parse_decimal_u64(pid);
    if (!number || pid.front() == '+' || *number > static_cast<std::uint64_t>(INT64_MAX)) continue;
    if (own.contains(static_cast<std::int64_t>(*number))) continue;
    out.push_back({pid, rest});
  }
  return out;
}

// One line of the shared process listing after its parent pid, cut where each reader's own
// `ps` line would be: the next two words, and the command line after the one space that
// follows the second.
struct ListingLine {
  std::string_view cpu_pct;
  std::string_view rss_kb;
  std::string_view args;
};

ListingLine listing_line(std::string_view rest) {
  auto [cpu, after_cpu] = split_first_word(rest);
  auto [rss, args] = split_first_word(after_cpu);
  return {cpu, rss, args};
}

}  // namespace

std::optional<TopProcess> top_cpu_process(std::string_view ps_output) {
  std::optional<TopProcess> kept;
  for (const OtherProcess& p : other_processes(ps_output)) {
    auto [first, rest] = split_first_word(p.rest);
    auto pct = parse_real(trim(first));
    if (!pct) continue;
    if (!kept || *pct > kept->value) kept = TopProcess{std::string(after_last_slash(trim(rest))), *pct};
  }
  if (!kept || kept->value < kPinnedCpuPct) return std::nullopt;
  kept->value = round1(kept->value);
  return kept;
}

std::optional<PinnedProcess> pinned_process_in(std::string_view listing) {
  std::optional<PinnedProcess> kept;
  for (const OtherProcess& p : other_processes(listing)) {
    const ListingLine l = listing_line(p.rest);
    auto pct = parse_real(trim(l.cpu_pct));
    if (!pct) continue;
    if (!kept || *pct > kept->pct) kept = PinnedProcess{std::string(p.pid), std::string(l.args), *pct};
  }
  if (!kept || kept->pct < kPinnedCpuPct) return std::nullopt;
  kept->pct = round1(kept->pct);
  return kept;
}

std::optional<TopProcess> top_cpu_process_in(std::string_view listing) {
  auto pinned = pinned_process_in(listing);
  if (!pinned) return std::nullopt;
  // The executable's name as its command line gives it: what is left when the process has
  // ended before `ps` could name it.
  std::string_view first_word = trim_start(pinned->args);
  first_word = first_word.substr(0, std::min(first_word.find_first_of(" \t\n\r\v\f"), first_word.size()));
  const std::string by_command_line(after_last_slash(first_word));
  if (auto comm = run("ps", {"-p", pinned->pid, "-o", "comm="}, 3s))
    return TopProcess{std::string(after_last_slash(*comm)), pinned->pct};
  return TopProcess{by_command_line, pinned->pct};
}

std::optional<TopProcess> top_cpu() {
  auto out = run("ps", {"-axo", "pid=,ppid=,%cpu=,comm="}, 3s);
  return out ? top_cpu_process(*out) : std::nullopt;
}

CpuAnswer cpu() {
  CpuAnswer answer;
  answer.cores = cpu_cores();
  answer.top = top_cpu();
  return answer;
}

std::optional<double> memory_total_gb(std::string_view memsize_output) {
  auto bytes = parse_real(memsize_output);
  if (!bytes) return std::nullopt;
  return std::round(*bytes / kBytesPerGb);
}

std::optional<double> memory_used_gb(std::string_view vm_stat_output) {
  auto all = lines(vm_stat_output);
  double page_size = 16384;
  if (!all.empty()) {
    constexpr std::string_view kPageSize = "page size of ";
    if (auto at = all.front().find(kPageSize); at != std::string_view::npos) {
      auto [word, rest] = split_first_word(all.front().substr(at + kPageSize.size()));
      (void)rest;
      if (auto v = parse_real(word)) page_size = *v;
    }
  }
  auto count = [&](std::string_view key) -> double {
    for (std::string_view line : all) {
      std::string_view t = trim_start(line);
      if (!t.starts_with(key)) continue;
      auto colon = t.find(':');
      if (colon == std::string_view::npos) return 0;
      std::string_view field = t.substr(colon + 1);
      if (auto next = field.find(':'); next != std::string_view::npos) field = field.substr(0, next);
      field = trim(field);
      while (!field.empty() && field.back() == '.') field.remove_suffix(1);
      return parse_real(trim(field)).value_or(0);
    }
    return 0;
  };
  double used = page_size * (count("Pages active") + count("Pages wired down") + count("Pages occupied by compressor"));
  if (!(used > 0)) return std::nullopt;
  return round1(used / kBytesPerGb);
}

std::optional<double> memory_total() {
  auto out = run("sysctl", {"-n", "hw.memsize"}, 2s);
  return out ? memory_total_gb(*out) : std::nullopt;
}

std::optional<double> memory_used() {
  auto out = run("vm_stat", {}, 2s);
  return out ? memory_used_gb(*out) : std::nullopt;
}

MemoryAnswer memory() {
  MemoryAnswer answer;
  answer.total_gb = memory_total();
  answer.used_gb = memory_used();
  return answer;
}

std::optional<double> parse_swapusage(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::size_t from = 0;
  std::size_t at = std::string_view::npos;
  while ((at = text.find(key, from)) != std::string_view::npos) {
    if (at == 0) break;
    unsigned char before = static_cast<unsigned char>(text[at - 1]);
    if (!(std::isalnum(before) || before == '_')) break;
    from = at + 1;
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = trim_start(text.substr(at + key.size()));
  std::size_t unit = 0;
  while (unit < rest.size() && !std::isalpha(static_cast<unsigned char>(rest[unit]))) ++unit;
  if (unit == rest.size()) return std::nullopt;
  auto number = parse_real(rest.substr(0, unit));
  if (!number) return std::nullopt;
  double gb = 0;
  switch (rest[unit]) {
    case 'B': case 'b': gb = *number / kBytesPerGb; break;
    case 'K': case 'k': gb = *number / 1048576.0; break;
    case 'M': case 'm': gb = *number / 1024.0; break;
    case 'G': case 'g': gb = *number; break;
    default: return std::nullopt;
  }
  return round1(gb);
}

SwapAnswer swap() {
  SwapAnswer answer;
  if (auto out = run("sysctl", {"-n", "vm.swapusage"}, 2s)) {
    answer.used_gb = parse_swapusage(*out, "used =");
    answer.total_gb = parse_swapusage(*out, "total =");
  }
  return answer;
}

namespace {

// Resident kilobytes summed by app, one process at a time.
class MemoryByApp {
 public:
  void add(std::string_view kb_text, std::string_view command) {
    auto kb = parse_real(trim(kb_text));
    if (!kb) return;
    std::string name;
    if (auto app = command.find(".app/"); app != std::string_view::npos)
      name = std::string(after_last_slash(command.substr(0, app)));
    if (name.empty()) {
      std::string_view word = trim_start(command);
      auto end = word.find_first_of(" \t\n\r\v\f");
      if (end != std::string_view::npos) word = word.substr(0, end);
      name = std::string(after_last_slash(word));
    }
    totals_[name] += *kb;
  }

  std::optional<TopProcess> top() const {
    const std::pair<const std::string, double>* best = nullptr;
    for (const auto& entry : totals_)
      if (!best || entry.second > best->second) best = &entry;
    if (!best) return std::nullopt;
    double gb = round1(best->second / 1048576.0);
    if (gb < 0.3) return std::nullopt;
    return TopProcess{best->first, gb};
  }

 private:
  std::map<std::string, double> totals_;
};

}  // namespace

std::optional<TopProcess> top_memory_app_of(std::string_view ps_output) {
  MemoryByApp apps;
  for (const OtherProcess& p : other_processes(ps_output)) {
    auto [first, command] = split_first_word(p.rest);
    apps.add(first, command);
  }
  return apps.top();
}

std::optional<TopProcess> top_memory_app() {
  auto out = run("ps", {"-axo", "pid=,ppid=,rss=,args="}, 3s);
  if (!out) return std::nullopt;
  return top_memory_app_of(*out);
}

std::optional<TopProcess> top_memory_app_in(std::string_view listing) {
  MemoryByApp apps;
  for (const OtherProcess& p : other_processes(listing)) {
    const ListingLine l = listing_line(p.rest);
    apps.add(l.rss_kb, l.args);
  }
  return apps.top();
}

ProcessReadings read_processes() {
  ProcessReadings readings;
  const RunOutcome listing = run_outcome("ps", {"-axo", std::string(kProcessListingColumns)}, 3s);
  if (listing.output) {
    readings.top_memory_app = top_memory_app_in(*listing.output);
    readings.top_cpu_process = top_cpu_process_in(*listing.output);
  } else if (listing.exit_code == 0) {
    // It ran well and said more than the cap: the CPU reader's own run is far shorter.
    readings.top_memory_app = top_memory_app();
    readings.top_cpu_process = top_cpu();
  }
  return readings;
}

// ---- launch items ----

std::optional<std::uint64_t> count_plist_entries(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::uint64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (std::string_view(name).substr(dot + 1) == "plist") ++count;
  }
  return count;
}

std::optional<std::uint64_t> startup_count_user() {
  auto home = home_folder();
  if (!home) return std::nullopt;
  return count_plist_entries(*home + "/Library/LaunchAgents");
}

std::optional<std::uint64_t> startup_count_system() {
  const std::string library = sys_paths::get("dir:library");
  std::optional<std::uint64_t> total;
  for (const char* sub : {"/LaunchAgents", "/LaunchDaemons"})
    if (auto n = count_plist_entries(library + sub)) total = total.value_or(0) + *n;
  return total;
}

std::optional<std::uint64_t> startup_count() {
  if (!home_folder()) return std::nullopt;
  auto user = startup_count_user();
  auto system = startup_count_system();
  if (!user && !system) return std::nullopt;
  return user.value_or(0) + system.value_or(0);
}

// ---- Wi-Fi ----

std::optional<std::int32_t> wifi_signal_of(std::string_view airport_info) {
  std::optional<std::int32_t> signal;
  constexpr std::string_view kKey = "agrCtlRSSI:";
  for (std::string_view line : lines(airport_info)) {
    line = trim(line);
    if (line.size() <= 10 || !line.starts_with(kKey)) continue;
    std::string_view value = trim(line.substr(kKey.size()));
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty() && value.front() != '+')
      signal = v;
    else
      signal.reset();
  }
  return signal;
}

std::optional<std::int32_t> wifi() {
  auto out = run("airport", {"-I"}, 2s);
  if (!out || out->empty()) return std::nullopt;
  return wifi_signal_of(*out);
}

std::optional<std::string> gateway_of(std::string_view route_output) {
  for (std::string_view line : lines(route_output)) {
    if (line.find("gateway") == std::string_view::npos) continue;
    auto pieces = split(line, ':');
    if (pieces.size() < 2) return std::nullopt;
    std::string_view piece = trim(pieces[1]);
    if (piece.empty()) return std::nullopt;
    return std::string(piece);
  }
  return std::nullopt;
}

std::optional<std::string> gateway() {
  auto out = run("route", {"-n", "get", "default"}, 2s);
  if (!out) return std::nullopt;
  return gateway_of(*out);
}

Tri ping_answer(const RunOutcome& outcome) {
  if (outcome.output) {
    return contains(*outcome.output, "1 packets received") || contains(*outcome.output, "1 received") ? Tri::Yes
                                                                                                        : Tri::No;
  }
  // No reply proves nothing: a hop that drops ping may still carry everything else.
  return Tri::Unknown;
}

Tri ping(const std::string& address) {
  // An address that reads as an option would change what ping does.
  if (address.empty() || address.front() == '-') return Tri::Unknown;
  return ping_answer(run_outcome("ping", {"-c", "1", "-t", "2", address}, 3s));
}

Tri dns_answer(const RunOutcome& outcome) {
  if (!outcome.output) return Tri::Unknown;
  return contains(to_lower(*outcome.output), "has address") ? Tri::Yes : Tri::No;
}

Tri dns_ok() { return dns_answer(run_outcome("host", {"-W", "2", public_targets().dns_name}, 3s)); }

std::optional<std::uint64_t> wifi_neighbors_of(std::string_view airport_scan) {
  std::uint64_t non_empty = 0;
  for (std::string_view line : lines(airport_scan))
    if (!trim(line).empty()) ++non_empty;
  if (non_empty < 2) return std::nullopt;
  return non_empty - 1;
}

std::optional<std::uint64_t> wifi_neighbors() {
  auto out = run("airport", {"-s"}, 4s);
  if (!out) return std::nullopt;
  return wifi_neighbors_of(*out);
}

// ---- security ----

Tri filevault_of(std::optional<std::string_view> status) {
  if (!status) return Tri::Unknown;
  return contains(*status, "FileVault is On") ? Tri::Yes : Tri::No;
}

Tri filevault() {
  auto out = run("fdesetup", {"status"}, 3s);
  return filevault_of(out ? std::optional<std::string_view>(*out) : std::nullopt);
}

Tri firewall_of(std::optional<std::string_view> global_state) {
  if (!global_state) return Tri::Unknown;
  return contains(to_lower(*global_state), "enabled") ? Tri::Yes : Tri::No;
}

Tri firewall() {
  auto out = run("socketfilterfw", {"--getglobalstate"}, 3s);
  return firewall_of(out ? std::optional<std::string_view>(*out) : std::nullopt);
}

// ---- backup ----

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t local_today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<LastBackup> last_backup_of(std::string_view output, std::int64_t today) {
  std::string_view part = after_last_slash(trim(output));
  if (part.size() < 10 || !is_char_boundary(part, 10)) return std::nullopt;
  std::string_view date = part.substr(0, 10);
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  std::string_view ys = date.substr(0, 4), ms = date.substr(5, 2), ds = date.substr(8, 2);
  if (!all_digits(ys) || !all_digits(ms) || !all_digits(ds)) return std::nullopt;
  const int y = std::stoi(std::string(ys));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(ms)));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(ds)));
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  LastBackup backup;
  backup.days = std::max<std::int64_t>(0, today - days_from_civil(y, m, d));
  backup.label = std::string(kMonths[m - 1]) + " " + std::to_string(d);
  return backup;
}

std::optional<LastBackup> time_machine() {
  auto out = run("tmutil", {"latestbackup"}, 3s);
  if (!out) return std::nullopt;
  return last_backup_of(*out, local_today());
}

Tri tm_destination_of(std::optional<std::string_view> info) {
  if (!info) return Tri::Unknown;
  if (contains(*info, "No destinations")) return Tri::No;
  // A destination listing names each destination; any other answer says neither.
  if (contains(*info, "Name")) return Tri::Yes;
  return Tri::Unknown;
}

Tri tm_destination() {
  auto out = run("tmutil", {"destinationinfo"}, 3s);
  return tm_destination_of(out ? std::optional<std::string_view>(*out) : std::nullopt);
}

Tri icloud_drive() {
  auto home = home_folder();
  if (!home) return Tri::Unknown;
  struct stat st {};
  return ::stat((*home + "/Library/Mobile Documents/com~apple~CloudDocs").c_str(), &st) == 0 ? Tri::Yes : Tri::No;
}

}  // namespace tolk::diagnosis::probe
