/*
 * Runs command-line programs on macOS and turns their output into tool results, each with readable
 * text and matching JSON data. One tool combines version, processor, memory and display details;
 * the other reports disk usage. Plain-text programs go through a helper that puts a failure
 * message in place of the output, so one failing program leaves the rest of the report intact.
 * Display details arrive as JSON instead: they are parsed into Display records, then rendered once
 * as text and once as JSON, with an empty optional standing for a failed probe or unusable JSON.
 */
#include "platform/macos/system_info.hpp"

#include <cfenv>
#include <cmath>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/macos/program_run.hpp"

namespace tolk::platform::macos {

namespace {

// The empty containers are built explicitly because bare braces cannot tell an empty object from
// an empty array.
nlohmann::json empty_schema() {
  return {{"type", "object"}, {"properties", nlohmann::json::object()}, {"required", nlohmann::json::array()}};
}

// The program's standard output, or "{program} failed: {why}" when it could not run to its end.
std::string output_or_failure(std::string_view key, std::vector<std::string> args,
                              std::chrono::nanoseconds timeout = kQuickProgramTimeout,
                              bool c_locale = false) {
  ProcessResult r = run_program({key, std::move(args), timeout, c_locale, true});
  if (r.finished()) return decode_lossy(r.out);
  // The limit is cut to whole seconds, so a timeout of 2500 ms reads "2s".
  std::string why = r.outcome == ProcessOutcome::TimedOut
                        ? "no answer within " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + "s"
                        : r.error;
  return std::string(key) + " failed: " + why;
}

// The returned pointer refers into v, so it is usable only while v lives and stays unmodified.
// Null covers both a missing key and a v that is not an object.
const nlohmann::json* find_key(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Returns a copy, which lets a Display outlive the parsed document it came from. A value of
// another type counts as absent.
std::optional<std::string> string_at(const nlohmann::json& v, const char* key) {
  const auto* p = find_key(v, key);
  if (p && p->is_string()) return p->get<std::string>();
  return std::nullopt;
}

Display display_from(const nlohmann::json& e) {
  Display d;
  // The underscore key wins; the other is consulted only if the first is missing or not a string.
  std::optional<std::string> res = string_at(e, "_spdisplays_resolution");
  if (!res) res = string_at(e, "spdisplays_resolution");
  if (res) {
    // "1512 x 982 @ 60.00Hz" splits into looks_like "1512 x 982" and refresh_hz 60.0. Without an
    // "@" the whole trimmed text becomes looks_like and the rate stays unset.
    auto at = res->find('@');
    if (at == std::string::npos) {
      d.looks_like = std::string(trim(*res));
    } else {
      d.looks_like = std::string(trim(std::string_view(*res).substr(0, at)));
      std::string_view rate = trim(std::string_view(*res).substr(at + 1));
      while (rate.size() >= 2 && rate.substr(rate.size() - 2) == "Hz") rate.remove_suffix(2);
      rate = trim(rate);
      std::string r(rate);
      char* end = nullptr;
      // strtod skips leading whitespace and stops quietly at the first character it cannot use.
      // Rejecting a leading space and requiring end to reach the end of the string accepts only
      // text that is a number throughout; "60.00 fps" leaves refresh_hz unset. The isfinite test
      // is needed because strtod also parses "inf" and "nan".
      if (!r.empty() && !std::isspace(static_cast<unsigned char>(r[0]))) {
        double v = std::strtod(r.c_str(), &end);
        if (end == r.c_str() + r.size() && std::isfinite(v)) d.refresh_hz = v;
      }
    }
  }
  std::optional<std::string> name = string_at(e, "_name");
  // A name starting with "spdisplays_" is treated like a missing one, so such keys do not reach
  // the report.
  d.name = !name || name->rfind("spdisplays_", 0) == 0 ? "Unnamed display" : *name;
  // The connection type decides first. The display type text is searched only when the connection
  // is absent or something other than internal.
  if (string_at(e, "spdisplays_connection_type") == std::optional<std::string>("spdisplays_internal")) {
    d.builtin = true;
  } else if (auto type = string_at(e, "spdisplays_display_type")) {
    d.builtin = contains(*type, "built-in");
  }
  d.pixels = string_at(e, "_spdisplays_pixels");
  d.main = string_at(e, "spdisplays_main") == std::optional<std::string>("spdisplays_yes");
  d.mirrored = string_at(e, "spdisplays_mirror") == std::optional<std::string>("spdisplays_on");
  return d;
}

nlohmann::json display_json(const Display& d) {
  // Absent values become JSON null, so every display object carries the same set of keys.
  auto opt = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"name", d.name},       {"builtin", d.builtin},         {"pixels", opt(d.pixels)},
          {"looks_like", opt(d.looks_like)}, {"refresh_hz", opt(d.refresh_hz)},
          {"main", d.main},       {"mirrored", d.mirrored}};
}

}  // namespace

// Returns nullopt when the text does not parse or the top-level array is missing. A valid report
// without displays gives an empty vector, which display_section prints as "0 connected".
std::optional<std::vector<Display>> parse_displays(std::string_view json_text) {
  std::optional<json> root = try_parse_strict(json_text);
  if (!root) return std::nullopt;
  const auto* gpus = find_key(*root, "SPDisplaysDataType");
  if (!gpus || !gpus->is_array()) return std::nullopt;
  std::vector<Display> out;
  for (const auto& gpu : *gpus) {
    const auto* drvs = find_key(gpu, "spdisplays_ndrvs");
    // An entry without a display list is skipped and does not fail the whole parse.
    if (!drvs || !drvs->is_array()) continue;
    for (const auto& e : *drvs) out.push_back(display_from(e));
  }
  return out;
}

std::string display_section(const std::optional<std::vector<Display>>& displays) {
  if (!displays) return "Could not read displays (system_profiler did not answer).";
  std::string out = std::to_string(displays->size()) + " connected";
  for (const auto& d : *displays) {
    std::vector<std::string> parts;
    parts.emplace_back(d.builtin ? "built-in" : "external");
    // Both sizes are shown only when they differ; equal ones would repeat the same text, so the
    // next branch prints just the pixels.
    if (d.pixels && d.looks_like && *d.pixels != *d.looks_like) {
      parts.push_back(*d.pixels + " (looks like " + *d.looks_like + ")");
    } else if (d.pixels) {
      parts.push_back(*d.pixels);
    } else if (d.looks_like) {
      parts.push_back(*d.looks_like);
    }
    // Rounding affects only this text: 59.94 prints as "60Hz", while display_json keeps 59.94.
    if (d.refresh_hz) {
      // Ties go to the even neighbour (the default rounding mode).
      parts.push_back(std::to_string(static_cast<long long>(std::nearbyint(*d.refresh_hz))) + "Hz");
    }
    if (d.main) parts.emplace_back("main");
    if (d.mirrored) parts.emplace_back("mirrored");
    out += "\n" + d.name + " — ";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  }
  return out;
}

// Shifting by 30 divides by 1073741824 and drops the remainder: 17179869184 gives "16 GB". Text
// that does not parse as a number is returned unchanged, which lets a failure message from
// output_or_failure reach the report.
std::string memory_text(const std::string& trimmed_memsize) {
  if (auto bytes = parse_decimal_u64(trimmed_memsize)) return std::to_string(*bytes >> 30) + " GB";
  return trimmed_memsize;
}

std::string_view MacSystemInfo::description() const {
  return "Get macOS version, CPU model, core count, total memory, and connected displays (name, "
         "resolution, refresh rate, built-in or external).";
}

nlohmann::json MacSystemInfo::input_schema() const { return empty_schema(); }
nlohmann::json MacDiskUsage::input_schema() const { return empty_schema(); }

tools::ToolResult MacSystemInfo::execute(const nlohmann::json&) const {
  const std::string version(trim(output_or_failure("sw_vers", {})));
  const std::string cpu(trim(output_or_failure("sysctl", {"-n", "machdep.cpu.brand_string"})));
  const std::string cores(trim(output_or_failure("sysctl", {"-n", "hw.ncpu"})));
  const std::string memory = memory_text(std::string(trim(output_or_failure("sysctl", {"-n", "hw.memsize"}))));

  // Stays empty unless the probe finishes and its output parses; both the text section and the
  // JSON null below depend on that.
  std::optional<std::vector<Display>> displays;
  ProcessResult probe = run_program({"system_profiler", {"SPDisplaysDataType", "-json"}, kDisplayProbeTimeout, false, false});
  if (probe.finished()) displays = parse_displays(decode_lossy(probe.out));

  tools::ToolResult r;
  r.output = "=== macOS Version ===\n" + version + "\n=== CPU ===\n" + cpu + " (" + cores +
             " cores)\n\n=== Memory ===\n" + memory + "\n\n=== Displays ===\n" + display_section(displays);
  r.data = nlohmann::json::object();
  r.data["sw_vers"] = version;
  r.data["cpu"] = cpu;
  r.data["cores"] = cores;
  r.data["memory"] = memory;
  if (displays) {
    r.data["displays"] = nlohmann::json::array();
    for (const auto& d : *displays) r.data["displays"].push_back(display_json(d));
  } else {
    r.data["displays"] = nullptr;
  }
  return r;
}

tools::ToolResult MacDiskUsage::execute(const nlohmann::json&) const {
  // Local volumes only: a hung network mount would otherwise stall df itself.
  tools::ToolResult r;
  // A failure message takes the place of the listing here, and therefore appears in raw_output
  // too.
  r.output = output_or_failure("df", {"-h", "-l"}, kDfTimeout, true);
  r.data = nlohmann::json::object();
  r.data["raw_output"] = std::string(trim(r.output));
  return r;
}

}  // namespace tolk::platform::macos
