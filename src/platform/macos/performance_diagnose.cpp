/*
 * Finds why a Mac is slow by running system programs, turning their text into optional values and
 * weighing those into one primary cause. The parsers keep no state and give an absent value for
 * text they cannot read, which lets the report print "unknown". execute drives everything in
 * order: the probes come first, then the swap and disk readings go through judge_pressure, then
 * the cause is picked and written out as text and JSON. Two steps depend on earlier results: the
 * second process sample on the first one, and the kernel_task reading on the throttling verdict.
 * What one call leaves for the next is the small hysteresis record in the data folder.
 */
#include "platform/macos/performance_diagnose.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/program_run.hpp"
#include "core/time.hpp"
#include "machine/machine_context.hpp"
#include "platform/macos/process_tools.hpp"

namespace tolk::platform::macos {

namespace {

using nlohmann::json;

// Compared with a strict "greater than", so a process at exactly 90.0 is not a runaway.
constexpr double kRunawayCpuPct = 90.0;
// The gap between the two values stops the verdict from flickering. Swap at 0.8 GB does not raise
// memory pressure, but it keeps a pressure that was already remembered. A disk at 87 % behaves the
// same way between the two limits below.
constexpr double kSwapEnterGb = 1.0;
constexpr double kSwapStayGb = 0.6;
constexpr std::int64_t kDiskEnterAbovePct = 89;  // 90 % or more
constexpr std::int64_t kDiskStayAbovePct = 84;   // 85 % or more
// The note needs more than this: 7 full days print nothing, 8 do.
constexpr std::int64_t kUptimeNoteDays = 7;
constexpr std::size_t kTopRows = 5;
// A level with this value was reported but says nothing, so it counts neither as throttling nor as
// "none recorded".
constexpr std::int64_t kUnknownLevel = 255;

// Written out by hand so that the result depends on no locale and bytes above 127 are accepted;
// std::isspace has undefined behaviour for a negative char.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into the argument, so the text must outlive the returned list.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    // Trailing blanks move the index to the end with nothing after them; the test keeps that empty
    // last word out. The parsers rely on no word being empty when they call back().
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::uint64_t now_unix() {
  const std::int64_t s = unix_secs(clock().now());
  // A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The first value of "key = value" lines whose value is a whole number.
std::optional<std::int64_t> therm_value(std::string_view report, std::string_view key) {
  for (std::string_view line : lines(report)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The whole trimmed key must match, so a longer key that merely contains this one is passed
    // over. A matching line without a whole number does not end the search.
    if (trim(line.substr(0, eq)) != key) continue;
    if (auto v = parse_int(trim(line.substr(eq + 1)))) return v;
  }
  return std::nullopt;
}

// An absent level, 0 and the unknown level all mean that there is nothing to report.
bool level_counts(std::optional<std::int64_t> level) { return level && *level != 0 && *level != kUnknownLevel; }
// A limit of 100 percent holds nothing back, so only a lower value counts; an absent one does not.
bool limit_counts(std::optional<std::int64_t> limit) { return limit && *limit < 100; }

// A quick program's output; empty when it did not finish within its deadline.
std::string plain_output(std::string_view key, const std::vector<std::string>& args) {
  // The exit status is not looked at: a program that finished with an error still has its output
  // returned, and the parser decides whether it holds a value.
  const ProcessResult r = run_program({key, args, kQuickProgramTimeout, true});
  return r.finished() ? decode_lossy(r.out) : std::string();
}

// Keeps apart two kinds of failure: no Bounded at all means the program did not finish, while
// success == false means it finished with an error and its output is still there.
struct Bounded {
  std::string out;
  bool success = false;
};
std::optional<Bounded> bounded_output(std::string_view key, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  const ProcessResult r = run_program({key, args, limit, true});
  if (!r.finished()) return std::nullopt;
  return Bounded{decode_lossy(r.out), r.success()};
}

// For example 12.345 with one place becomes 123.45, rounds to 123 and returns 12.3. Halves round
// away from zero.
double round_to(double v, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(v * scale) / scale;
}

json proc_json(const ProcSample& s) {
  return json{{"cpu_pct", round_to(s.cpu_pct, 1)}, {"cpu_time_min", round_i64(s.cpu_time_min)},
              {"mem_mb", round_i64(s.rss_mb)},      {"name", s.name},
              {"pid", s.pid},                       {"system", s.is_system}};
}

// Starting from an explicit array makes an empty list print as [] and not as null.
json first_rows(const std::vector<ProcSample>& list) {
  json out = json::array();
  for (std::size_t i = 0; i < list.size() && i < kTopRows; ++i) out.push_back(proc_json(list[i]));
  return out;
}

// The span does not own its rows, so the list must outlive it. The minimum is needed because
// first() with more than the list holds is undefined.
std::span<const ProcSample> head(const std::vector<ProcSample>& list) {
  return std::span(list).first(std::min(list.size(), kTopRows));
}

// An absent number becomes null, so the key stays in the output and cannot be mistaken for a zero.
json optional_int(std::optional<std::int64_t> v) { return v ? json(*v) : json(nullptr); }

json thermal_json(const ThermalState& t) {
  return json{{"available_cpus", optional_int(t.available_cpus)}, {"performance", optional_int(t.performance)},
              {"scheduler_limit", optional_int(t.scheduler_limit)}, {"speed_limit", optional_int(t.speed_limit)},
              {"thermal", t.thermal}};
}

// A failed sample becomes an empty list, so the other probes still give a diagnosis; execute then
// leaves the process tables out.
std::vector<ProcSample> sample_or_empty() {
  try {
    return sample_procs();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

// ---- Readers ----

std::optional<double> parse_swap_used_gb(std::string_view text) {
  const auto w = words(text);
  // Looks for three words in a row: "used", "=" and the value. Writing the bound as i + 2 < size
  // keeps short or empty input from wrapping below zero.
  for (std::size_t i = 0; i + 2 < w.size(); ++i) {
    if (w[i] != "used" || w[i + 1] != "=") continue;
    const std::string_view value = w[i + 2];
    // Cuts the unit off after the last digit or dot: "512.00M" gives 512.00, and its last
    // character M divides by 1024 to make 0.5 GB. A value without any digit makes the whole
    // reading unknown.
    const std::size_t last = value.find_last_of("0123456789.");
    if (last == std::string_view::npos) return std::nullopt;
    const auto number = parse_float(value.substr(0, last + 1));
    if (!number || !std::isfinite(*number)) return std::nullopt;
    switch (value.back()) {
      case 'G': return *number;
      case 'M': return *number / 1024;
      case 'K': return *number / (1024.0 * 1024.0);
      // Without a known unit letter the number is taken as bytes.
      default: return *number / (1024.0 * 1024.0 * 1024.0);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_disk_used_pct(std::string_view df_output) {
  const auto all = lines(df_output);
  // Starts at 1 to skip the header line; empty output has no second line and falls through to
  // absent.
  for (std::size_t i = 1; i < all.size(); ++i) {
    for (std::string_view word : words(all[i])) {
      // A lone "%" has no number to read. On macOS the capacity column stands before the inode
      // percentage, so the first match is the space in use.
      if (word.size() < 2 || word.back() != '%') continue;
      if (auto v = parse_int(word.substr(0, word.size() - 1))) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_boot_secs(std::string_view text) {
  // The text has the form "{ sec = 1700000000, usec = 5 }". The search pattern also occurs inside
  // "usec = ", so it matters that the first match is taken. The 6 below is the pattern's length.
  const std::size_t at = text.find("sec = ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 6);
  // When the digits run to the end of the text this is npos, and substr then takes all that is
  // left.
  const std::size_t end = rest.find_first_not_of("0123456789");
  return parse_decimal_u64(rest.substr(0, end));
}

std::optional<ThermalState> parse_pmset_therm(std::string_view report) {
  ThermalState t;
  // The thermal level decides whether the report was understood at all. A number is taken as it
  // is, the sentence saying that none was recorded counts as 0, and with neither the whole state
  // is unknown. The other values may be missing without harming the result.
  if (auto level = therm_value(report, "Thermal Warning Level")) {
    t.thermal = *level;
  } else if (contains(report, "No thermal warning level has been recorded")) {
    t.thermal = 0;
  } else {
    return std::nullopt;
  }
  t.performance = therm_value(report, "Performance Warning Level");
  t.speed_limit = therm_value(report, "CPU_Speed_Limit");
  t.scheduler_limit = therm_value(report, "CPU_Scheduler_Limit");
  t.available_cpus = therm_value(report, "CPU_Available_CPUs");
  return t;
}

std::optional<double> parse_kernel_task_cpu(std::string_view top_output) {
  const auto all = lines(top_output);
  // Searched from the end because top was asked for two samples, and its first one does not cover
  // a measured interval. A line such as "0 12.5 kernel_task" yields 12.5.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    const auto w = words(*it);
    if (w.size() < 3 || w[0] != "0" || w[2] != "kernel_task") continue;
    if (auto v = parse_float(w[1])) return v;
  }
  return std::nullopt;
}

bool is_throttled(const std::optional<ThermalState>& s) {
  // An unread state is not throttling, so it can never become the primary cause.
  if (!s) return false;
  return level_counts(s->thermal) || level_counts(s->performance) || limit_counts(s->speed_limit) ||
         limit_counts(s->scheduler_limit);
}

std::string throttling_line(const std::optional<ThermalState>& s, std::optional<double> kernel_task_cpu) {
  if (!s) return "Throttling: unknown (could not read macOS thermal state)";
  if (!is_throttled(s)) {
    // An absent performance level compares unequal to the constant, so only a level that was
    // reported as unknown leads here.
    if (s->thermal == kUnknownLevel || s->performance == kUnknownLevel)
      return "Throttling: unknown \u2014 macOS thermal warning: level unknown";
    return "Throttling: no \u2014 macOS thermal warning: none recorded";
  }
  // At least one part is added below, since is_throttled uses the same helpers on the same four
  // values. A new signal has to be added in both places, or the line could say yes without a
  // reason.
  std::vector<std::string> parts;
  if (level_counts(s->thermal)) parts.push_back("thermal warning: level " + std::to_string(s->thermal));
  if (level_counts(s->performance)) parts.push_back("performance warning: level " + std::to_string(*s->performance));
  const bool speed = limit_counts(s->speed_limit);
  const bool sched = limit_counts(s->scheduler_limit);
  if (speed) parts.push_back("CPU speed limit: " + std::to_string(*s->speed_limit) + "%");
  if (sched) parts.push_back("CPU scheduler limit: " + std::to_string(*s->scheduler_limit) + "%");
  // The CPU count is only detail for a limit; it does not make the state throttled by itself.
  if (s->available_cpus && (speed || sched)) parts.push_back("available CPUs: " + std::to_string(*s->available_cpus));
  std::string line = "Throttling: yes \u2014 macOS ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  if (kernel_task_cpu) line += "; kernel_task at " + format_fixed(*kernel_task_cpu, 0) + "% CPU";
  return line;
}

// ---- Hysteresis ----

std::string hysteresis_file_text(const PerfHysteresis& h) {
  // The key names must match those parse_hysteresis looks up; otherwise every record would be
  // rejected and nothing remembered.
  ojson o = ojson::object();
  o["memory_pressure"] = h.memory_pressure;
  o["disk_full"] = h.disk_full;
  o["saved_at_unix"] = h.saved_at_unix;
  std::string text = to_pretty(o);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<PerfHysteresis> parse_hysteresis(std::string_view text) {
  const auto v = try_parse_strict(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto memory = v->find("memory_pressure");
  const auto disk = v->find("disk_full");
  // Both flags must be present and be booleans. One bad flag drops the whole record, so a
  // half-read state is never used.
  if (memory == v->end() || !memory->is_boolean() || disk == v->end() || !disk->is_boolean()) return std::nullopt;
  PerfHysteresis h{memory->get<bool>(), disk->get<bool>(), 0};
  // A missing or null time leaves 0, which judge_pressure finds far too old with a normal clock,
  // so the flags then have no effect.
  if (const auto saved = v->find("saved_at_unix"); saved != v->end() && !saved->is_null()) {
    // A negative, fractional or textual time rejects the record.
    if (!saved->is_number_unsigned()) return std::nullopt;
    h.saved_at_unix = saved->get<std::uint64_t>();
  }
  return h;
}

PressureVerdict judge_pressure(const std::optional<std::filesystem::path>& data_folder, const PressureSignals& s) {
  // An unknown reading becomes 0, which lies below both the entry and the stay threshold and so
  // cannot raise a verdict.
  const double swap = s.swap_used_gb.value_or(0);
  const std::int64_t disk = s.disk_used_pct.value_or(0);
  if (!data_folder) return {swap >= kSwapEnterGb, disk > kDiskEnterAbovePct};

  const std::filesystem::path file = *data_folder / kPerfHysteresisFile;
  // Starts with both flags off, so a missing, unreadable or malformed file acts like a first run.
  PerfHysteresis prev;
  if (auto text = read_file(file))
    if (auto parsed = parse_hysteresis(*text)) prev = *parsed;
  const std::uint64_t now = now_unix();
  // The order of the two tests matters: a time in the future would make the unsigned subtraction
  // wrap. Such a record counts as stale, while one exactly 86400 seconds old is still fresh.
  const bool fresh = prev.saved_at_unix <= now && now - prev.saved_at_unix <= kHysteresisFreshSecs;
  const bool prev_memory = prev.memory_pressure && fresh;
  const bool prev_disk = prev.disk_full && fresh;

  PressureVerdict v;
  // With swap at 0.8 GB the result is true after a fresh remembered pressure and false otherwise.
  v.memory_pressure = prev_memory ? swap >= kSwapStayGb : swap >= kSwapEnterGb;
  v.disk_full = prev_disk ? disk > kDiskStayAbovePct : disk > kDiskEnterAbovePct;

  // An unknown signal keeps what was remembered; its verdict above is judged from 0.
  const bool keep_memory = s.swap_used_gb ? v.memory_pressure : prev_memory;
  const bool keep_disk = s.disk_used_pct ? v.disk_full : prev_disk;
  // Written only when a flag changes, so the saved time is that of the last change and not of the
  // last call. Once a day has passed, a flag has to meet the entry threshold again: swap at 1.2 GB
  // renews the record with a new time, while 0.8 GB lets the pressure lapse.
  if (keep_memory != prev_memory || keep_disk != prev_disk) {
    // A failed write only costs the lower threshold next time.
    (void)write_atomic(file, hysteresis_file_text({keep_memory, keep_disk, now_unix()}));
  }
  return v;
}

// ---- The tool ----

std::string_view MacPerformanceDiagnose::description() const {
  return "Diagnose why a Mac is slow in ONE call. Returns a primary cause (memory / cpu / disk / thermal / rotational / "
         "healthy), the raw signals, and the top memory and CPU processes (each flagged if it's a protected system "
         "process that must not be killed). Prefer this over running mac_system_info + mac_process_list + "
         "mac_disk_usage separately.";
}

json MacPerformanceDiagnose::input_schema() const {
  // The tool takes no arguments, and execute ignores its input.
  return json{{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
}

tools::ToolResult MacPerformanceDiagnose::execute(const json& /*input*/) const {
  constexpr std::string_view sysctl = "sysctl";
  constexpr std::string_view df = "df";
  constexpr std::string_view diskutil = "diskutil";

  // 1. RAM.
  std::optional<double> ram_gb;
  // A size of 0 or unreadable output leaves the memory unknown. 17179869184 bytes give 16 GB.
  if (auto bytes = parse_decimal_u64(trim(plain_output(sysctl, {"-n", "hw.memsize"}))); bytes && *bytes > 0)
    ram_gb = static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0);

  // 2. Swap.
  const std::optional<double> swap_gb = parse_swap_used_gb(plain_output(sysctl, {"-n", "vm.swapusage"}));

  // 3. Disk fullness: the data volume, else the root.
  std::optional<std::int64_t> disk_pct = parse_disk_used_pct(plain_output(df, {"-k", "/System/Volumes/Data"}));
  // The root volume is asked when the data volume gave no percentage or one of 0.
  if (!disk_pct || *disk_pct <= 0) disk_pct = parse_disk_used_pct(plain_output(df, {"-k", "/"}));

  // 4. Boot medium.
  std::string medium;
  // Two different fallbacks follow. If diskutil finished but named no medium, the root volume is
  // asked; if it did not finish, the medium comes from the machine context saved in the data
  // folder, when there is one.
  if (auto info = bounded_output(diskutil, {"info", "/System/Volumes/Data"}, limits_.probe)) {
    medium = machine::disk_media_from_diskutil(info->out);
    if (medium.empty()) {
      if (auto root = bounded_output(diskutil, {"info", "/"}, limits_.probe))
        medium = machine::disk_media_from_diskutil(root->out);
    }
  } else if (data_folder_) {
    if (auto ctx = machine::MachineContext::load(*data_folder_); ctx && ctx->disk_media) medium = *ctx->disk_media;
  }
  // An unknown medium is empty and therefore does not count as rotational.
  const bool rotational = medium == "HDD";

  // 5. Uptime.
  std::optional<std::int64_t> uptime_days;
  if (auto boot = parse_boot_secs(plain_output(sysctl, {"-n", "kern.boottime"}))) {
    const std::uint64_t now = now_unix();
    // A boot time at or after the present gives 0 days and avoids an unsigned wrap. The division
    // drops part days, so 7.9 days count as 7.
    uptime_days = *boot < now ? static_cast<std::int64_t>((now - *boot) / 86'400) : 0;
  }

  // 6 and 7. Processes, and the runaway re-read.
  const std::vector<ProcSample> first = sample_or_empty();
  const std::vector<ProcSample> by_mem = rank_procs(first, ProcSortKey::Mem);
  const std::vector<ProcSample> by_cpu = rank_procs(first, ProcSortKey::Cpu);
  bool runaway = false;
  std::optional<std::vector<ProcSample>> second;
  // Only a busy process that is not a system one earns the pause and the second sample, so other
  // calls do not wait. The empty check must come first, because front() on an empty list is
  // undefined.
  if (!by_cpu.empty() && by_cpu.front().cpu_pct > kRunawayCpuPct && !by_cpu.front().is_system) {
    std::this_thread::sleep_for(limits_.reread);
    second = sample_or_empty();
    // The same pid must still be above the limit after the pause. A process that has ended or
    // calmed down was a short burst, and a failed second sample confirms nothing.
    const auto same = std::find_if(second->begin(), second->end(),
                                   [&](const ProcSample& s) { return s.pid == by_cpu.front().pid; });
    runaway = same != second->end() && same->cpu_pct > kRunawayCpuPct;
  }

  // 8. Thermal state.
  std::optional<ThermalState> thermal;
  // The exit status counts here, unlike for diskutil: output from a failed pmset leaves the
  // thermal state unknown.
  if (auto report = bounded_output("pmset", {"-g", "therm"}, limits_.probe); report && report->success)
    thermal = parse_pmset_therm(report->out);
  const bool throttled = is_throttled(thermal);

  // 9. Hysteresis.
  const PressureVerdict pressure = judge_pressure(data_folder_, {swap_gb, disk_pct});

  // 10. Primary cause.
  std::string cause = "healthy";
  // The first match wins, so the order is the ranking. With a runaway process and 2 GB of swap the
  // cause is "cpu", yet the signals in the JSON still show memory pressure as well.
  if (runaway) cause = "cpu";
  else if (pressure.memory_pressure) cause = "memory";
  else if (pressure.disk_full) cause = "disk";
  else if (throttled) cause = "thermal";
  else if (rotational) cause = "rotational";

  // 11. kernel_task, only while throttled.
  std::optional<double> kernel_task_cpu;
  // Two samples one second apart make this probe slow, and only the "yes" form of the throttling
  // line uses its result.
  if (throttled) {
    if (auto top = bounded_output("top", {"-l", "2", "-s", "1", "-pid", "0", "-stats", "pid,cpu,command"},
                                  limits_.probe))
      kernel_task_cpu = parse_kernel_task_cpu(top->out);
  }

  std::string headline;
  if (cause == "cpu") {
    // The list cannot be empty here, because runaway is set only after its front row was examined.
    // The percentage shown is the one from the first reading.
    headline = "Runaway process: " + by_cpu.front().name + " is using " + format_fixed(by_cpu.front().cpu_pct, 0) + "% CPU.";
  } else if (cause == "memory") {
    // Swap is known whenever this cause is chosen, since an unknown reading is judged as 0. The
    // memory size may still be missing.
    headline = "Memory pressure: " + format_fixed(swap_gb.value_or(0), 1) + " GB swap in use " +
               (ram_gb ? "on a " + format_fixed(*ram_gb, 0) + " GB Mac." : "(memory size unknown).");
  } else if (cause == "disk") {
    headline = "Disk nearly full: boot volume is " + std::to_string(disk_pct.value_or(0)) + "% used.";
  } else if (cause == "thermal") {
    headline = "Throttling: macOS is holding the processor back \u2014 the Throttling line below says what it recorded.";
  } else if (cause == "rotational") {
    headline = "Mechanical hard drive: this Mac boots from a spinning disk, not an SSD \u2014 the ceiling on "
               "responsiveness is the drive itself, not software.";
  } else {
    headline = "No single bottleneck found \u2014 the Mac looks healthy.";
  }
  const std::string uptime_note = uptime_days && *uptime_days > kUptimeNoteDays
                                      ? " Uptime is " + std::to_string(*uptime_days) + " days \u2014 a restart is worth suggesting."
                                      : "";
  const std::string medium_note = medium.empty() ? "" : "(" + medium + ") ";

  std::string text = "Primary cause: " + cause + "\n" + headline + uptime_note + "\n\nRAM " +
                     (ram_gb ? format_fixed(*ram_gb, 0) + " GB" : "unknown") + " \u00b7 swap " +
                     (swap_gb ? format_fixed(*swap_gb, 1) + " GB" : "unknown") + " \u00b7 disk " +
                     (disk_pct ? std::to_string(*disk_pct) + "%" : "unknown") + " " + medium_note + "\u00b7 uptime " +
                     (uptime_days ? std::to_string(*uptime_days) + "d" : "unknown") + "\n" +
                     throttling_line(thermal, kernel_task_cpu);
  if (!first.empty()) {
    // True only when a second sample was taken and holds rows; if it failed, the first reading is
    // shown under the label that calls it a single one.
    const bool reread = second && !second->empty();
    const std::vector<ProcSample> second_by_cpu = reread ? rank_procs(*second, ProcSortKey::Cpu) : std::vector<ProcSample>{};
    // The "2s" in the label is fixed text that matches the default reread pause, so change the two
    // together. Both rankings are named locals, which keeps the spans from head valid.
    text += "\n\n" + std::string(kProcLegend) + "\n" +
            (reread ? "Top CPU (re-read 2s later):" : "Top CPU (one reading, not a sustained load):") + "\n" +
            proc_table(head(reread ? second_by_cpu : by_cpu)) + "\n\nTop memory:\n" + proc_table(head(by_mem));
  }

  tools::ToolResult r;
  r.output = std::move(text);
  // Unknown readings go out as null. The top_cpu rows come from the first sample, even when the
  // text above shows the second.
  r.data = json{
      {"boot_is_rotational", rotational},
      {"boot_medium", medium},
      {"disk_used_pct", optional_int(disk_pct)},
      {"kernel_task_cpu_pct", kernel_task_cpu ? json(*kernel_task_cpu) : json(nullptr)},
      {"primary", cause},
      {"ram_total_gb", ram_gb ? json(round_to(*ram_gb, 1)) : json(nullptr)},
      {"signals",
       {{"cpu_runaway", runaway},
        {"disk_full", pressure.disk_full},
        {"memory_pressure", pressure.memory_pressure},
        {"thermal_throttle", throttled}}},
      {"swap_used_gb", swap_gb ? json(round_to(*swap_gb, 2)) : json(nullptr)},
      {"thermal_state", thermal ? thermal_json(*thermal) : json(nullptr)},
      {"top_cpu", first_rows(by_cpu)},
      {"top_memory", first_rows(by_mem)},
      {"uptime_days", optional_int(uptime_days)},
  };
  return r;
}

}  // namespace tolk::platform::macos
