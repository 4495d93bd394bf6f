#include "platform/macos/process_snapshot.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/error.hpp"
#include "core/own_processes.hpp"
#include "core/text.hpp"
#include "platform/macos/program_run.hpp"

namespace tolk::platform::macos {

namespace {

constexpr std::int64_t kDefaultTop = 10;
constexpr std::int64_t kMaxTop = 50;
constexpr std::string_view kCpuSemantics =
    "macOS ps pcpu: decaying recent-load average (man ps: up to a minute; measured to fall to ~0 "
    "within seconds of idle), not lifetime";

std::optional<std::int64_t> parse_i64(std::string_view w) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view w) {
  std::string s(w);
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

std::string number_text(double v) {
  return std::isfinite(v) ? nlohmann::json(v).dump() : "null";
}

std::string right_align(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

nlohmann::json row_json(const SnapshotRow& r) {
  return {{"pid", r.pid},
          {"ppid", r.ppid},
          {"cpu_pct", std::isfinite(r.cpu_pct) ? nlohmann::json(r.cpu_pct) : nlohmann::json(nullptr)},
          {"rss_mb", r.rss_mb},
          {"path", r.path},
          {"name", r.name},
          {"is_system", r.is_system},
          {"is_tolk", r.is_tolk},
          {"app_bundle", r.app_bundle ? nlohmann::json(*r.app_bundle) : nlohmann::json(nullptr)}};
}

}  // namespace

std::optional<SnapshotRow> parse_snapshot_line(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::string_view w : split(line, ' ')) {
    for (std::string_view t : split(w, '\t')) {
      if (!t.empty()) words.push_back(t);
    }
  }
  if (words.size() < 5) return std::nullopt;
  auto pid = parse_i64(words[0]);
  auto ppid = parse_i64(words[1]);
  auto cpu = parse_f64(words[2]);
  auto rss = parse_f64(words[3]);
  if (!pid || !ppid || !cpu || !rss) return std::nullopt;
  SnapshotRow r;
  r.pid = *pid;
  r.ppid = *ppid;
  r.cpu_pct = *cpu;
  r.rss_mb = std::round(*rss / 1024.0 * 10.0) / 10.0;
  for (std::size_t i = 4; i < words.size(); ++i) r.path += (i > 4 ? " " : "") + std::string(words[i]);
  auto slash = r.path.rfind('/');
  r.name = slash == std::string::npos ? r.path : r.path.substr(slash + 1);
  for (std::string_view prefix : {"/System/", "/usr/", "/bin/", "/sbin/"}) {
    if (r.path.rfind(prefix, 0) == 0) r.is_system = true;
  }
  r.is_tolk = contains(r.path, "/Tolk.app/") || r.name == "Tolk";
  if (auto app = r.path.find(".app/"); app != std::string::npos) {
    std::string upto = r.path.substr(0, app + 4);
    auto s = upto.rfind('/');
    r.app_bundle = s == std::string::npos ? upto : upto.substr(s + 1);
  }
  return r;
}

std::string_view MacProcessSnapshot::description() const {
  return "Raw process snapshot: top processes by CPU or memory with pid, parent pid, CPU%, memory, "
         "executable path, and is_system/is_tolk flags. Facts only — no thresholds and no verdict; "
         "the caller decides what matters.";
}

nlohmann::json MacProcessSnapshot::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"sort_by",
             {{"type", "string"},
              {"description", "Order processes by 'cpu' or 'mem' (default: cpu)"},
              {"enum", {"cpu", "mem"}},
              {"default", "cpu"}}},
            {"top",
             {{"type", "integer"},
              {"description", "How many processes to return (default: 10, max: 50)"},
              {"default", 10}}}}},
          {"required", nlohmann::json::array()}};
}

tools::ToolResult MacProcessSnapshot::execute(const nlohmann::json& input) const {
  const bool by_mem = input.is_object() && input.contains("sort_by") && input["sort_by"] == "mem";
  const std::string sort_by = by_mem ? "mem" : "cpu";
  std::int64_t top = kDefaultTop;
  if (input.is_object() && input.contains("top") && input["top"].is_number_integer()) {
    const auto& t = input["top"];
    if (t.is_number_unsigned()) {
      auto u = t.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) top = static_cast<std::int64_t>(u);
    } else {
      top = t.get<std::int64_t>();
    }
  }
  top = std::clamp<std::int64_t>(top, 1, kMaxTop);

  ProcessResult ps = run_program({"ps", {"-axo", "pid=,ppid=,pcpu=,rss=,comm="}, kQuickProgramTimeout, true, true});
  if (ps.outcome == ProcessOutcome::SpawnFailed || ps.outcome == ProcessOutcome::WaitFailed) {
    throw Error("ps could not be started: " + ps.error);
  }
  if (ps.outcome == ProcessOutcome::TimedOut) {
    throw Error("ps did not finish within " + std::to_string(kQuickProgramTimeout.count()) + "s");
  }

  std::vector<SnapshotRow> rows;
  const std::string text = decode_lossy(ps.out);
  // The app's own are told by who started whom in this same listing, not only by name.
  const OwnProcesses own(listed_processes(text));
  for (std::string_view line : lines(text)) {
    if (auto row = parse_snapshot_line(line)) {
      row->is_tolk = row->is_tolk || own.contains(row->pid);
      rows.push_back(std::move(*row));
    }
  }
  auto key = [by_mem](const SnapshotRow& r) {
    double v = by_mem ? r.rss_mb : r.cpu_pct;
    return std::isfinite(v) ? v : 0.0;
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const SnapshotRow& a, const SnapshotRow& b) { return key(a) > key(b); });
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(top), rows.size());
  rows.resize(n);

  tools::ToolResult r;
  r.output = "Top " + std::to_string(n) + " processes by " + sort_by + " (raw, uninterpreted):\n";
  nlohmann::json procs = nlohmann::json::array();
  for (const auto& row : rows) {
    r.output += "  pid " + right_align(std::to_string(row.pid), 6) + "  cpu " +
                right_align(number_text(row.cpu_pct), 5) + "%  mem " + right_align(number_text(row.rss_mb), 7) +
                " MB  " + row.name + (row.is_tolk ? "  [tolk]" : "") + "\n";
    procs.push_back(row_json(row));
  }
  r.data = {{"sort_by", sort_by}, {"count", n}, {"processes", procs}, {"cpu_pct_semantics", kCpuSemantics}};
  return r;
}

}  // namespace tolk::platform::macos
