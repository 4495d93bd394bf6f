#include "platform/macos/process_tools.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/own_processes.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/program_run.hpp"

namespace tolk::platform::macos {

namespace {

using nlohmann::json;

constexpr std::int64_t kMaxPid = 2'147'483'647;
constexpr std::size_t kProcessListRows = 20;
constexpr std::size_t kPsAuxLines = 26;

constexpr std::string_view kTableHeader = "   PID   %CPU  MEM_MB  CPU_MIN  NAME";

// Names and command prefixes of operating-system processes (plain, case-sensitive prefixes).
constexpr std::string_view kSystemNames[] = {
    "kernel_task", "WindowServer", "mds",       "mds_stores", "mdworker", "trustd",   "backupd",
    "cloudd",      "bird",         "softwareupdated", "launchd", "logd",   "coreaudiod", "spotlightknowledged",
};
constexpr std::string_view kSystemPathPrefixes[] = {"/System/", "/usr/libexec/", "/usr/sbin/", "/usr/lib/"};

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  std::string out;
  if (s.size() < width) out.assign(width - s.size(), ' ');
  out.append(s);
  return out;
}

std::string last_component(std::string_view command) {
  const std::size_t slash = command.rfind('/');
  return std::string(slash == std::string_view::npos ? command : command.substr(slash + 1));
}

// A non-negative JSON integer, as the tool's inputs take them.
std::optional<std::uint64_t> non_negative_int(const json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(std::string(key));
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string describe(const ProcessIdentity& id) {
  std::string out = last_component(id.command);
  if (id.command.find('/') != std::string::npos) out += " (" + id.command + ")";
  return out + ", started " + id.started;
}

std::string ps_info(std::int64_t pid) {
  const ProcessResult r = run_program({"ps", {"-p", std::to_string(pid), "-o", "pid,comm,%cpu,%mem"}, kQuickProgramTimeout, true});
  return r.finished() ? decode_lossy(r.out) : std::string();
}

// The identity the run must find: pinned when the call was decided, else read now.
std::optional<ProcessIdentity> expected_identity(const json& input, std::int64_t pid) {
  if (input.is_object()) {
    auto it = input.find(std::string(tools::kPinnedInputKey));
    if (it != input.end() && it->is_object() && get_int(*it, "pid") == pid) {
      auto started = get_string(*it, "started");
      auto command = get_string(*it, "command");
      if (!started || !command) return std::nullopt;  // nothing ran under that pid back then
      return ProcessIdentity{*started, *command};
    }
  }
  return read_process_identity(pid);
}

}  // namespace

ProcessResult run_c_locale(const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::chrono::nanoseconds> timeout) {
  return run_program_at(program,
                        {.key = {}, .args = args, .timeout = timeout.value_or(kQuickProgramTimeout), .c_locale = true});
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string out = buf;
  if (out.size() > 1 && out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
  return out;
}

std::int64_t round_i64(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::optional<double> parse_float(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  const std::string lower = ascii_lower(t);
  double v = 0;
  if (lower == "inf" || lower == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (lower == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    if (!(std::isdigit(static_cast<unsigned char>(t.front())) || t.front() == '.')) return std::nullopt;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc::result_out_of_range) {
      v = std::strtod(std::string(t).c_str(), nullptr);  // overflow to inf, underflow to 0
    } else if (ec != std::errc() || end != t.data() + t.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

std::optional<std::int64_t> parse_int(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

double parse_cpu_time_min(std::string_view field) {
  double days = 0;
  std::string_view rest = field;
  if (const std::size_t dash = field.find('-'); dash != std::string_view::npos) {
    days = parse_float(field.substr(0, dash)).value_or(0);
    rest = field.substr(dash + 1);
  }
  const auto pieces = split(rest, ':');
  auto num = [](std::string_view p) { return parse_float(p).value_or(0); };
  double secs = 0;
  if (pieces.size() == 3) {
    secs = num(pieces[0]) * 3600 + num(pieces[1]) * 60 + num(pieces[2]);
  } else if (pieces.size() == 2) {
    secs = num(pieces[0]) * 60 + num(pieces[1]);
  } else {
    return 0;
  }
  return (days * 86400 + secs) / 60;
}

bool is_system_process(std::string_view name, std::string_view command) {
  for (std::string_view n : kSystemNames)
    if (name.starts_with(n)) return true;
  for (std::string_view p : kSystemPathPrefixes)
    if (command.starts_with(p)) return true;
  return false;
}

std::vector<ProcSample> parse_procs(std::string_view ps_output) {
  std::vector<ProcSample> out;
  for (std::string_view line : lines(ps_output)) {
    const auto f = words(line);
    if (f.size() < 6) continue;
    const auto pid = parse_int(f[0]);
    if (!pid) continue;
    std::string command(f[5]);
    for (std::size_t i = 6; i < f.size(); ++i) command.append(" ").append(f[i]);
    ProcSample s;
    s.pid = *pid;
    s.rss_mb = parse_float(f[2]).value_or(0) / 1024;
    s.cpu_pct = parse_float(f[3]).value_or(0);
    s.cpu_time_min = parse_cpu_time_min(f[4]);
    s.name = last_component(command);
    s.is_system = is_system_process(s.name, command);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<ProcSample> others_of(std::string_view ps_output) {
  const OwnProcesses own(listed_processes(ps_output));
  std::vector<ProcSample> samples = parse_procs(ps_output);
  std::erase_if(samples, [&](const ProcSample& s) { return own.contains(s.pid); });
  return samples;
}

std::vector<ProcSample> sample_procs() {
  const ProcessResult r = run_program({"ps", {"-axo", std::string(kSamplerColumns)}, kQuickProgramTimeout, true});
  if (!r.finished()) throw Error("ps failed: " + (r.error.empty() ? std::string("could not run ps") : r.error));
  return others_of(decode_lossy(r.out));
}

std::vector<ProcSample> rank_procs(const std::vector<ProcSample>& samples, ProcSortKey key) {
  std::vector<ProcSample> out = samples;
  // Not-a-number ranks lowest: the comparator only ever sees numbers.
  auto value = [key](const ProcSample& s) {
    const double v = key == ProcSortKey::Cpu ? s.cpu_pct : s.rss_mb;
    return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
  };
  std::stable_sort(out.begin(), out.end(), [&](const ProcSample& a, const ProcSample& b) { return value(a) > value(b); });
  return out;
}

std::string proc_table(std::span<const ProcSample> rows) {
  std::string out(kTableHeader);
  for (const ProcSample& s : rows) {
    out += "\n" + pad_left(std::to_string(s.pid), 6) + " " + pad_left(format_fixed(s.cpu_pct, 1), 6) + " " +
           pad_left(std::to_string(round_i64(s.rss_mb)), 7) + " " +
           pad_left(std::to_string(round_i64(s.cpu_time_min)), 8) + "  " + s.name + (s.is_system ? " (system)" : "");
  }
  return out;
}

// ---- mac_process_list ----

std::string_view MacProcessList::description() const {
  return "List running processes sorted by CPU or memory usage.";
}

json MacProcessList::input_schema() const {
  return json{{"type", "object"},
              {"properties",
               {{"sort_by",
                 {{"type", "string"},
                  {"description", "Sort by 'cpu' or 'mem' (default: cpu)"},
                  {"enum", {"cpu", "mem"}},
                  {"default", "cpu"}}}}},
              {"required", json::array()}};
}

tools::ToolResult MacProcessList::execute(const json& input) const {
  // The heading names the order the table really has: "memory" (or "MEM") sorts by memory
  // too, and any other word sorts by CPU and says so.
  const std::string asked = ascii_lower(trim(get_string(input, "sort_by").value_or("cpu")));
  const bool by_mem = asked == "mem" || asked == "memory";
  const std::string sort_by = by_mem ? "mem" : "cpu";

  std::string ps_output;
  const ProcessResult aux = run_program({"ps", {"aux"}, kQuickProgramTimeout, true});
  if (!aux.finished()) {
    ps_output = "ps failed: " + aux.error;
  } else {
    const std::string text = decode_lossy(aux.out);
    const auto all = lines(text);
    for (std::size_t i = 0; i < all.size() && i < kPsAuxLines; ++i) {
      if (i) ps_output.push_back('\n');
      ps_output.append(all[i]);
    }
  }

  std::string table;
  try {
    const auto ranked = rank_procs(sample_procs(), by_mem ? ProcSortKey::Mem : ProcSortKey::Cpu);
    table = proc_table(std::span(ranked).first(std::min(ranked.size(), kProcessListRows)));
  } catch (const Error& e) {
    table = e.what();
  }

  tools::ToolResult r;
  r.output = "=== Top Processes (sorted by " + sort_by + ") ===\n" + std::string(kProcLegend) + "\n" + table;
  r.data = json{{"ps_output", std::string(trim(ps_output))}, {"sort_by", sort_by}, {"top_output", std::string(trim(table))}};
  return r;
}

// ---- mac_kill_process ----

std::optional<ProcessIdentity> parse_process_identity(std::string_view ps_output) {
  for (std::string_view line : lines(ps_output)) {
    // lstart is always five words ("Wed Dec 16 10:00:00 2026"); the command follows and may
    // hold spaces of its own.
    std::size_t i = 0;
    int seen = 0;
    while (seen < 5) {
      while (i < line.size() && is_ascii_space(line[i])) ++i;
      if (i >= line.size()) break;
      while (i < line.size() && !is_ascii_space(line[i])) ++i;
      ++seen;
    }
    if (seen < 5) continue;
    const std::string_view command = trim(line.substr(i));
    if (command.empty()) continue;
    const auto start_words = words(line.substr(0, i));
    std::string started;
    for (std::string_view w : start_words) started += (started.empty() ? "" : " ") + std::string(w);
    return ProcessIdentity{started, std::string(command)};
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> read_process_identity(std::int64_t pid) {
  const ProcessResult r = run_program({"ps", {"-p", std::to_string(pid), "-o", "lstart=,comm="}, kQuickProgramTimeout, true});
  if (!r.finished()) return std::nullopt;
  return parse_process_identity(decode_lossy(r.out));
}

std::string_view MacKillProcess::description() const {
  return "Kill a process by PID. Use signal 15 (SIGTERM) for graceful or 9 (SIGKILL) for force kill. Every call asks the "
         "user for approval first; the approval card shows `reason` beside the process's name, path and start time.";
}

json MacKillProcess::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pid", {{"type", "integer"}, {"description", "Process ID to kill"}}},
        {"signal",
         {{"type", "integer"},
          {"description", "Signal number: 15 for SIGTERM (graceful), 9 for SIGKILL (force). Default: 15"},
          {"default", 15}}},
        {"reason",
         {{"type", "string"},
          {"description",
           "Plain-language sentence for a non-technical user naming the app and why it should stop. Example: 'Quit "
           "Firefox \u2014 it is using 2.3 GB of memory'"}}}}},
      {"required", {"pid", "reason"}}};
}

std::optional<std::string> MacKillProcess::input_error(const json& input) const {
  const auto pid = non_negative_int(input, "pid");
  if (!pid) return "Missing required parameter: pid";
  if (*pid == 0 || *pid > static_cast<std::uint64_t>(kMaxPid))
    return "Refused: pid " + std::to_string(*pid) +
           " does not name a single process (a pid is a number from 1 to 2147483647). Nothing was sent.";
  // `kill` would refuse a number that names no signal, after the user had said yes.
  if (const auto signal = non_negative_int(input, "signal"); signal && *signal >= static_cast<std::uint64_t>(NSIG))
    return "Refused: signal " + std::to_string(*signal) + " is not a signal number (0 to " + std::to_string(NSIG - 1) +
           "). Nothing was sent.";
  return std::nullopt;
}

std::optional<tools::DecisionFacts> MacKillProcess::decision_facts(const json& input) const {
  if (input_error(input)) return std::nullopt;
  const auto pid_i = static_cast<std::int64_t>(*non_negative_int(input, "pid"));
  tools::DecisionFacts facts;
  facts.pinned = json{{"pid", pid_i}};
  if (const auto id = read_process_identity(pid_i)) {
    facts.shown = "Process " + std::to_string(pid_i) + ": " + describe(*id) + ".";
    facts.pinned["started"] = id->started;
    facts.pinned["command"] = id->command;
  } else {
    facts.shown = "Process " + std::to_string(pid_i) + ": no such process is running now.";
  }
  return facts;
}

tools::ToolResult MacKillProcess::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const auto pid = static_cast<std::int64_t>(*non_negative_int(input, "pid"));
  const std::int64_t signal = static_cast<std::int64_t>(non_negative_int(input, "signal").value_or(15));
  const std::string pid_s = std::to_string(pid);
  const std::string signal_s = std::to_string(signal);
  const std::string gone = "Failed to kill process " + pid_s + " with signal " + signal_s + ": no such process";

  const std::optional<ProcessIdentity> expected = expected_identity(input, pid);
  const std::string info = std::string(trim(ps_info(pid)));
  if (!expected) throw Error(gone);

  // The last look before the signal: the pid must still name the process that was approved.
  const std::optional<ProcessIdentity> now = read_process_identity(pid);
  if (!now) throw Error(gone);
  tools::ToolResult r;
  if (*now != *expected) {
    r.output = "Nothing was sent: process " + pid_s + " is no longer the process that was approved. Approved: " +
               describe(*expected) + ". Now: " + describe(*now) +
               ". The approved process has ended and its pid belongs to another process now; list the processes "
               "again before deciding anything.";
    r.data = json{{"pid", pid}, {"pid_reused", true}, {"sent", false}, {"signal", signal}};
    return r;
  }
  if (signal == 0) {
    r.output = "Process " + pid_s + " is running. Signal 0 only checks that; nothing was sent and nothing stopped.\n\n"
               "Process info:\n" + info;
    r.data = json{{"pid", pid}, {"pid_reused", false}, {"sent", false}, {"signal", signal}};
    return r;
  }

  const ProcessResult k = run_program({"kill", {"-" + signal_s, pid_s}, kQuickProgramTimeout, true});
  if (!k.finished()) throw Error("could not run kill for pid " + pid_s + ": " + k.error);
  if (!k.success())
    throw Error("Failed to kill process " + pid_s + " with signal " + signal_s + ": " +
                std::string(trim(decode_lossy(k.err))));
  r.output = "Process " + pid_s + " killed with signal " + signal_s + ".\n\nProcess info:\n" + info;
  r.changes.push_back({"Killed process " + pid_s + " with signal " + signal_s, "", nullptr});
  r.data = json{{"pid", pid}, {"pid_reused", false}, {"sent", true}, {"signal", signal}};
  return r;
}

}  // namespace tolk::platform::macos
