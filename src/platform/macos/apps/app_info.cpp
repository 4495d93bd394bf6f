#include "platform/macos/apps/app_info.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/program_run.hpp"

namespace tolk::platform::macos::apps {

namespace {

using nlohmann::json;

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

// Never throws: an unknown key counts as a program that could not be started.
ProcessResult run_capped(std::string_view key, std::vector<std::string> args, std::chrono::milliseconds limit,
                         std::size_t cap) {
  return run_program({.key = key, .args = std::move(args), .timeout = limit, .max_output = cap});
}

constexpr std::string_view kMissingAppName = "Missing required parameter: app_name";

// The duration `mac_app_logs` is asked for: "1h" unless one is given as text.
std::string log_duration(const json& input) { return get_string(input, "duration").value_or("1h"); }

tools::ToolResult text_result(std::string text, json data) {
  data["raw_output"] = text;
  tools::ToolResult result;
  result.output = std::move(text);
  result.data = std::move(data);
  return result;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool valid_log_duration(std::string_view duration) {
  if (duration.size() < 2 || duration.size() > 7) return false;
  const char unit = duration.back();
  if (unit != 's' && unit != 'm' && unit != 'h' && unit != 'd') return false;
  const std::string_view digits = duration.substr(0, duration.size() - 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::any_of(digits.begin(), digits.end(), [](char c) { return c != '0'; });
}

std::string process_predicate(std::string_view app_name) {
  std::string literal;
  for (char c : app_name) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "process == \"" + literal + "\"";
}

// ---- mac_app_list ----

std::string_view MacAppList::description() const {
  return "List installed applications in /Applications with their version numbers.";
}

json MacAppList::input_schema() const {
  return {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
}

tools::ToolResult MacAppList::execute(const json&) const {
  const ProcessResult r =
      run_capped("system_profiler", {"SPApplicationsDataType", "-json"}, limits_.profiler, limits_.max_output);
  if (r.outcome == ProcessOutcome::SpawnFailed) return text_result("system_profiler failed: " + r.error, json::object());
  if (r.outcome == ProcessOutcome::TimedOut)
    return text_result("system_profiler did not finish within " + seconds_text(limits_.profiler) +
                           " seconds. Use ls /Applications for a basic listing.",
                       json::object());
  const std::string applications = sys_paths::get("dir:applications");
  const json parsed = try_parse_strict(decode_lossy(r.out)).value_or(json(json::value_t::discarded));
  const json* list = member(parsed, "SPApplicationsDataType");
  if (parsed.is_discarded() || !list || !list->is_array())
    return text_result("Failed to parse application list. Use ls /Applications for a basic listing.", json::object());

  std::vector<std::string> lines;
  for (const json& app : *list) {
    const json* name = member(app, "_name");
    const json* version = member(app, "version");
    const json* path = member(app, "path");
    if (!name || !name->is_string() || !path || !path->is_string()) continue;
    if (!path->get_ref<const std::string&>().starts_with(applications)) continue;
    lines.push_back("  " + name->get<std::string>() + " (v" +
                    (version && version->is_string() ? version->get<std::string>() : std::string("unknown")) + ")");
  }
  std::sort(lines.begin(), lines.end());
  std::string text = "Installed Applications:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text_result(std::move(text), json::object());
}

// ---- mac_app_logs ----

std::string_view MacAppLogs::description() const {
  return "Show recent system logs for a specific application using the unified log system.";
}

json MacAppLogs::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"app_name", {{"type", "string"}, {"description", "Application name (or process name) to filter logs for"}}},
            {"duration",
             {{"type", "string"},
              {"description", "How far back to look, e.g. '1h', '30m', '1d'. Default: '1h'"},
              {"default", "1h"}}}}},
          {"required", {"app_name"}}};
}

std::optional<std::string> MacAppLogs::input_error(const json& input) const {
  if (!get_string(input, "app_name")) return std::string(kMissingAppName);
  const std::string duration = log_duration(input);
  if (!valid_log_duration(duration))
    return "duration must be a whole number followed by s, m, h or d, such as '30m', '1h' or '1d' (got '" + duration +
           "').";
  return std::nullopt;
}

tools::ToolResult MacAppLogs::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string app = *get_string(input, "app_name");
  const std::string duration = log_duration(input);
  const json data = {{"app_name", app}, {"duration", duration}};
  const ProcessResult r =
      run_capped("log", {"show", "--predicate", process_predicate(app), "--last", duration, "--style", "compact"},
                 limits_.log, limits_.max_output);
  if (r.outcome == ProcessOutcome::SpawnFailed) return text_result("log show failed: " + r.error, data);
  if (r.outcome == ProcessOutcome::TimedOut)
    return text_result("log show did not finish within " + seconds_text(limits_.log) + " seconds for '" + app +
                           "' over the last " + duration + ". Try a shorter duration.",
                       data);
  const std::string out = decode_lossy(r.out);
  if (trim(out).empty()) return text_result("No log entries found for '" + app + "' in the last " + duration + ".", data);

  const std::vector<std::string_view> all = lines(out);
  const std::size_t first = all.size() > kAppLogLines ? all.size() - kAppLogLines : 0;
  std::string kept;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) kept += '\n';
    kept += all[i];
  }
  std::string text;
  if (r.out_truncated)
    text = "... (the log output passed " + std::to_string(limits_.max_output >> 20) +
           " MiB and was cut there; showing the last " + std::to_string(all.size() - first) +
           " lines read — try a shorter duration)\n" + kept;
  else if (first > 0)
    text = "... (showing last " + std::to_string(kAppLogLines) + " of " + std::to_string(all.size()) + " log entries)\n" + kept;
  else
    text = std::move(kept);
  return text_result(std::move(text), data);
}

// ---- mac_app_support_ls ----

std::string_view MacAppSupportLs::description() const {
  return "List contents of an application's support directory in ~/Library/Application Support/.";
}

json MacAppSupportLs::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"app_name",
             {{"type", "string"}, {"description", "Application name (subdirectory of Application Support)"}}}}},
          {"required", {"app_name"}}};
}

std::optional<std::string> MacAppSupportLs::input_error(const json& input) const {
  const auto app = get_string(input, "app_name");
  if (!app) return std::string(kMissingAppName);
  for (std::string_view part : split(*app, '/'))
    if (part == "..")
      return "app_name must name a folder inside ~/Library/Application Support; '..' would leave it (got '" + *app +
             "').";
  if (app->find('\0') != std::string::npos) return "app_name must not contain a NUL character.";
  return std::nullopt;
}

tools::ToolResult MacAppSupportLs::execute(const json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const std::string app = *get_string(input, "app_name");
  const std::string home = env_get_text("HOME").value_or("/tmp");
  const std::string folder = home + "/Library/Application Support/" + app;
  const json data = {{"app_name", app}, {"path", folder}};
  const ProcessResult r = run_capped("ls", {"-la", folder}, limits_.ls, limits_.max_output);
  if (r.outcome == ProcessOutcome::SpawnFailed) return text_result("ls failed: " + r.error, data);
  if (r.outcome == ProcessOutcome::TimedOut)
    return text_result("ls did not finish within " + seconds_text(limits_.ls) + " seconds for " + folder + ".", data);
  const std::string out = decode_lossy(r.out);
  const std::string err = decode_lossy(r.err);
  if (trim(out).empty() && !trim(err).empty())
    return text_result("Directory not found or empty: " + folder + "\n" + std::string(trim(err)), data);
  return text_result("Contents of " + folder + ":\n" + out, data);
}

}  // namespace tolk::platform::macos::apps
