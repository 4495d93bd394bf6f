#include "platform/macos/system_summary.hpp"

#include <array>
#include <atomic>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "platform/macos/probe.hpp"
#include "platform/macos/shell_run.hpp"

namespace tolk::platform::macos {

namespace {

struct ProbeRow {
  std::string_view program;  // sys_paths key
  std::vector<std::string> args;
};

// In this order; the text below refers to rows by index.
const std::array<ProbeRow, 7>& probe_table() {
  static const std::array<ProbeRow, 7> rows = {{
      {"sw_vers", {}},
      {"hostname", {}},
      {"uptime", {}},
      {"sysctl", {"-n", "machdep.cpu.brand_string"}},
      {"sysctl", {"-n", "hw.memsize"}},
      {"df", {"-h", "/System/Volumes/Data"}},
      {"networksetup", {"-getinfo", "Wi-Fi"}},
  }};
  return rows;
}

}  // namespace

std::string_view MacSystemSummary::description() const {
  return "One-shot system summary: OS version, hardware, disk space, network status, and uptime.";
}

nlohmann::json MacSystemSummary::input_schema() const { return no_input_schema(); }

Field probe_field(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const ProbeOutcome o = run_probe(program, args, limit);
  switch (o.status) {
    case ProbeStatus::Finished:
      return {std::string(trim(decode_lossy(o.out))), false};
    case ProbeStatus::Failed:
      return {"error: " + o.error, false};
    case ProbeStatus::TimedOut:
      break;
  }
  return {"error: timed out after " + seconds_text(limit) + "s", true};
}

std::string memory_text(std::string_view memsize) {
  if (auto bytes = parse_decimal_u64(memsize)) return std::to_string(*bytes / 1073741824ULL) + " GB";
  return std::string(memsize);
}

tools::ToolResult MacSystemSummary::execute(const nlohmann::json&) const {
  const auto& rows = probe_table();
  std::array<Field, 7> fields;
  // One thread per probe; a cancel of the call reaches every probe's child.
  const std::atomic<bool>* cancel = current_process_cancel();
  std::array<std::thread, 7> threads;
  auto run_one = [&, cancel](std::size_t i, const std::string& program) {
    ScopedProcessCancel scoped(cancel);
    try {
      fields[i] = probe_field(program, rows[i].args, limits_.probe);
    } catch (const std::exception& e) {
      fields[i] = {std::string("error: ") + e.what(), false};
    }
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string program = sys_paths::get(rows[i].program);
    try {
      threads[i] = spawn_named("tolk-probe", [&run_one, i, program] { run_one(i, program); });
    } catch (const std::exception&) {
      run_one(i, program);  // no thread to be had: this probe runs here, the others still overlap
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();

  const std::string memory = memory_text(fields[4].text);
  bool timed_out = false;
  for (const Field& f : fields) timed_out = timed_out || f.timed_out;

  tools::ToolResult r;
  r.output = "=== System Summary ===\nHostname: " + fields[1].text + "\n" + fields[0].text + "\nCPU: " + fields[3].text +
             "\nMemory: " + memory + "\nUptime: " + fields[2].text + "\n\n=== Disk ===\n" + fields[5].text +
             "\n\n=== Network (Wi-Fi) ===\n" + fields[6].text;
  r.data = {{"cpu", fields[3].text},    {"disk", fields[5].text},   {"hostname", fields[1].text},
            {"memory", memory},         {"network", fields[6].text}, {"sw_vers", fields[0].text},
            {"timed_out", timed_out},   {"uptime", fields[2].text}};
  return r;
}

}  // namespace tolk::platform::macos
