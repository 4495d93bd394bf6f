/*
 * Answers questions about installed packages, app bundles and running processes by running system
 * tools and reading their output line by line. The path is the same for the probe methods:
 * `command` builds the call, `run_within` or `output_within` gives it the time that `command_time`
 * still allows, and the method picks its values out of the text. A failure at any step becomes an
 * absent, empty or false answer. `pids_inside` differs in that it reads /proc and starts no
 * command.
 */
#include "platform/macos/uninstall/probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::uninstall {

namespace fs = std::filesystem;

namespace {

// Lines without their line feed and a carriage return before it.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A line feed at the end adds no empty last line, but empty lines between others are kept:
  // "a\r\n\nb\n" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// `program` is a `sys_paths` key and not a path, so the tool that runs can be redirected there.
ProcessSpec command(std::string_view program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = sys_paths::get(program);
  spec.args = std::move(args);
  return spec;
}

// The command run within the deadline; none when there is no time left to start it.
std::optional<ProcessResult> run_within(ProcessSpec spec, std::optional<MonoTime> deadline) {
  // The time is worked out just before the start, so a method that runs two commands gives the
  // second one what the first has left over. It replaces any timeout already in `spec`.
  std::optional<std::chrono::nanoseconds> time = command_time(deadline);
  if (!time) return std::nullopt;
  spec.timeout = *time;
  return process_runner().run(spec);
}

std::optional<std::string> output_within(ProcessSpec spec, std::optional<MonoTime> deadline) {
  std::optional<std::chrono::nanoseconds> time = command_time(deadline);
  if (!time) return std::nullopt;
  // `stdout_of` keeps a timeout that is already set, so the shortened time is the one that counts.
  spec.timeout = *time;
  return stdout_of(std::move(spec));
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

}  // namespace

namespace {
// One value per thread: a scope opened on one thread does not limit commands started from another,
// so each worker has to open its own.
thread_local std::optional<MonoTime> t_scoped_deadline;
}  // namespace

// A nested scope can shorten the time but not extend it: inside a scope ending at second 5, one
// asking for second 9 still ends at 5. The earlier value is kept so that the destructor can put it
// back, which requires scopes to end in reverse order on the thread that opened them.
ScopedProbeDeadline::ScopedProbeDeadline(MonoTime deadline) : prev_(t_scoped_deadline) {
  t_scoped_deadline = prev_ ? std::min(*prev_, deadline) : deadline;
}

ScopedProbeDeadline::~ScopedProbeDeadline() { t_scoped_deadline = prev_; }

std::optional<std::chrono::nanoseconds> command_time(std::optional<MonoTime> deadline) {
  std::chrono::nanoseconds limit = kProbeCommandLimit;
  // The earlier of the two deadlines counts, and a missing one sets no bound.
  if (t_scoped_deadline) deadline = deadline ? std::min(*deadline, *t_scoped_deadline) : *t_scoped_deadline;
  if (!deadline) return limit;
  const auto left = *deadline - clock().mono();
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // With 3 seconds left the command gets 3; with 20 left it gets the limit of 8. Exactly zero left
  // has already returned none above.
  return std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

std::optional<std::string> stdout_of(ProcessSpec spec) {
  // Drops any input and the error stream the caller had asked for, so a command that needs stdin
  // has to go through `run_within`, as the conversion in `app_groups` does.
  spec.input.reset();
  spec.capture_stdout = true;
  spec.capture_stderr = false;
  if (!spec.timeout) spec.timeout = kProbeCommandLimit;
  ProcessResult r = process_runner().run(spec);
  if (!r.success()) return std::nullopt;
  return decode_lossy(r.out);
}

std::optional<std::string> plist_string(const std::string& plist, const std::string& key,
                                        std::optional<MonoTime> deadline) {
  std::optional<ProcessResult> r = run_within(command("plutil", {"-extract", key, "raw", "-o", "-", plist}), deadline);
  // Invalid UTF-8 is refused here and not replaced, because a value with substituted characters
  // would no longer be the one in the property list.
  if (!r || !r->success() || !is_valid_utf8(r->out)) return std::nullopt;
  std::string text = std::move(r->out);
  // One line feed goes, which "plutil" adds after the value; further ones belong to the value.
  // Output of a lone line feed therefore counts as empty and gives none.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> RealPkgUtil::pkgs() const {
  std::optional<std::string> out = output_within(command("pkgutil", {"--pkgs"}), deadline_);
  if (!out) return std::nullopt;
  std::vector<std::string> ids;
  for (const std::string& line : split_lines(*out)) {
    std::string id = trimmed(line);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::optional<std::vector<std::string>> RealPkgUtil::owners_of(const std::string& path) const {
  std::optional<std::string> out = output_within(command("pkgutil", {"--file-info", path}), deadline_);
  if (!out) return std::nullopt;
  std::vector<std::string> ids;
  for (const std::string& line : split_lines(*out)) {
    // One path can have several owners, so each "pkgid: " line adds an id; 7 is the length of that
    // prefix.
    if (!line.starts_with("pkgid: ")) continue;
    std::string id = trimmed(std::string_view(line).substr(7));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Joins two answers: the package info gives the volume and install location, the file list gives
// paths relative to them. Volume "/", location "Applications" and file "Foo.app/Contents" become
// "/Applications/Foo.app/Contents". If either command fails there is no answer at all, not a
// partial list.
std::optional<std::vector<std::string>> RealPkgUtil::payload(const std::string& package_id) const {
  // An id that starts with a dash would be read by the tool as an option.
  if (package_id.starts_with("-")) return std::nullopt;
  std::optional<std::string> info = output_within(command("pkgutil", {"--pkg-info", package_id}), deadline_);
  if (!info) return std::nullopt;
  std::optional<std::string> volume;
  std::optional<std::string> location;
  for (const std::string& line : split_lines(*info)) {
    // The first line of each kind wins, and later ones are ignored.
    if (!volume && line.starts_with("volume: ")) volume = trimmed(std::string_view(line).substr(8));
    if (!location && line.starts_with("location: ")) location = trimmed(std::string_view(line).substr(10));
  }
  std::string loc = location.value_or("");
  // Leading slashes must go because joining a `fs::path` with an absolute one discards the left
  // side, here the volume. For "" or "/" the search gives npos, which `min` cuts to the length, so
  // the whole text is erased.
  loc.erase(0, std::min(loc.find_first_not_of('/'), loc.size()));
  const fs::path base = fs::path(volume.value_or("/")) / loc;

  std::optional<std::string> files = output_within(command("pkgutil", {"--files", package_id}), deadline_);
  if (!files) return std::nullopt;
  std::vector<std::string> paths;
  for (std::string line : split_lines(*files)) {
    if (line.empty()) continue;
    line.erase(0, std::min(line.find_first_not_of('/'), line.size()));
    // An empty rest names the base folder itself.
    paths.push_back(line.empty() ? base.string() : (base / line).string());
  }
  return paths;
}

std::optional<std::string> RealBundleProbe::team_id(const std::string& bundle) const {
  ProcessSpec spec = command("codesign", {"-dv", "--verbose=2", bundle});
  // "codesign" writes this description to standard error, so that stream is the one read below.
  spec.capture_stdout = false;
  std::optional<ProcessResult> r = run_within(std::move(spec), deadline_);
  // Asks that the command ran to its end, not that it succeeded; the line searched for below
  // decides the answer.
  if (!r || !r->finished()) return std::nullopt;
  for (const std::string& line : split_lines(decode_lossy(r->err))) {
    if (!line.starts_with("TeamIdentifier=")) continue;
    std::string value = trimmed(std::string_view(line).substr(15));
    // "not set" is what the tool prints for a signature without a team, so it must not pass as a
    // team id.
    if (value.empty() || value == "not set") return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Works in two steps: "codesign" prints the entitlements as XML, and "plutil" reads that from
// stdin and converts it to JSON, which can be parsed here. An unsigned bundle, one without the key
// and a failed tool all end as the same empty list.
std::vector<std::string> RealBundleProbe::app_groups(const std::string& bundle) const {
  std::optional<std::string> xml =
      output_within(command("codesign", {"-d", "--entitlements", "-", "--xml", bundle}), deadline_);
  if (!xml || xml->empty()) return {};
  ProcessSpec convert = command("plutil", {"-convert", "json", "-o", "-", "-"});
  convert.input = *xml;
  convert.capture_stderr = false;
  std::optional<ProcessResult> r = run_within(std::move(convert), deadline_);
  if (!r || !r->success()) return {};
  json doc = try_parse_strict(r->out).value_or(json(json::value_t::discarded));
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find("com.apple.security.application-groups");
  if (it == doc.end() || !it->is_array()) return {};
  std::vector<std::string> groups;
  // Entries that are not strings are skipped, and the others are still returned.
  for (const json& g : *it)
    if (g.is_string()) groups.push_back(g.get<std::string>());
  return groups;
}

bool RealBundleProbe::running(const std::string& bundle) const {
  std::optional<std::string> out = output_within(command("ps", {"-axo", "comm="}), deadline_);
  if (!out) return false;
  // The slash after the bundle name keeps "Foo.app" from matching a neighbour such as "Foo.app2".
  const std::string prefix = bundle + "/Contents/";
  for (const std::string& line : split_lines(*out)) {
    std::string_view l = trim_start(line);
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<int> pids_inside(const std::string& path) {
  std::vector<std::string> prefixes = {path + "/"};
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // The kernel reports resolved executable paths, so a `path` that runs through a link would match
  // nothing without its canonical form.
  if (!ec) prefixes.push_back(canonical.string() + "/");
  const pid_t own = ::getpid();
  std::vector<std::pair<int, std::string>> found;
  fs::directory_iterator it("/proc", ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; names made up of digits alone are
    // processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    if (pid <= 0 || pid == own) continue;
    std::error_code lec;
    // A process that ended meanwhile, or of another user, has no readable link: skipped.
    const fs::path exe = fs::read_symlink(it->path() / "exe", lec);
    if (lec) continue;
    const std::string text = decode_lossy(exe.native());
    for (const std::string& prefix : prefixes) {
      if (text.starts_with(prefix)) {
        found.emplace_back(pid, text);
        // Stops at the first match, since both prefixes are equal when `path` is already canonical
        // and the pid would be added twice.
        break;
      }
    }
  }
  // Pairs compare by pid first, so the result ascends by pid in whatever order /proc was read.
  std::sort(found.begin(), found.end());
  std::vector<int> pids;
  for (const auto& f : found) pids.push_back(f.first);
  return pids;
}

}  // namespace tolk::uninstall
