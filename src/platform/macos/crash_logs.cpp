#include "platform/macos/crash_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "platform/macos/program_run.hpp"
#include "platform/macos/read_scope.hpp"
#include "platform/macos/shell_box.hpp"

namespace tolk::platform::macos {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNewestReports = 3;
constexpr std::size_t kTopFrames = 10;
constexpr std::size_t kReasonLines = 4;
constexpr std::size_t kReasonChars = 400;
constexpr std::size_t kLegacyFallbackLines = 20;
constexpr std::string_view kNeitherInput = "Either 'app_name' or 'log_path' must be provided.";

const json* key_of(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> str_of(const json& v, const char* key) {
  const json* p = key_of(v, key);
  if (p && p->is_string()) return p->get<std::string>();
  return std::nullopt;
}

// A non-negative integer that fits 64 bits; anything else is absent.
std::optional<std::uint64_t> uint_of(const json& v, const char* key) {
  const json* p = key_of(v, key);
  if (!p) return std::nullopt;
  if (p->is_number_unsigned()) return p->get<std::uint64_t>();
  if (p->is_number_integer() && p->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(p->get<std::int64_t>());
  return std::nullopt;
}

void add_reason_lines(std::vector<std::string>& out, const json* list) {
  if (!list || !list->is_array()) return;
  for (std::size_t i = 0; i < list->size() && i < kReasonLines; ++i) {
    const json& e = (*list)[i];
    if (!e.is_string()) continue;
    const std::string text = e.get<std::string>();
    if (char_count(text) > kReasonChars) {
      out.push_back("  " + std::string(cut_chars(text, kReasonChars)) + "… (truncated)");
    } else {
      out.push_back("  " + text);
    }
  }
}

// Which of the two formats a report is in: an .ips report opens with its JSON header.
bool is_ips(std::string_view content) { return trim_start(content).starts_with('{'); }

std::string heading(std::string_view file_name) { return "--- " + std::string(file_name) + " ---"; }

void summarize_ips(std::string_view content, std::string_view file_name, std::vector<std::string>& out) {
  const auto nl = content.find('\n');
  std::optional<json> header, body;
  if (nl != std::string_view::npos) {
    header = try_parse_strict(trim(content.substr(0, nl)));
    body = try_parse_strict(trim(content.substr(nl + 1)));
  }
  if (!header || !body) {
    out.push_back("(Could not parse " + std::string(file_name) +
                  " as a macOS .ips report: its contents did not split into a JSON header line followed by a "
                  "JSON body. Not guessing from the header.)");
    return;
  }
  std::optional<std::string> process = str_of(*body, "procName");
  if (!process) process = str_of(*header, "app_name");
  const json* exception = key_of(*body, "exception");
  if (process) {
    auto version = str_of(*body, "version");
    out.push_back(version && !version->empty() ? "Process: " + *process + " (" + *version + ")" : "Process: " + *process);
  } else if (!exception) {
    out.push_back("(" + std::string(file_name) +
                  " parsed as a .ips but names no process and no exception, so it is probably a diagnostic "
                  "report rather than a crash.)");
    return;
  }
  if (auto p = str_of(*body, "procPath")) out.push_back("Path: " + *p);
  std::optional<std::string> os;
  if (const json* v = key_of(*body, "osVersion")) os = str_of(*v, "train");
  if (!os) os = str_of(*header, "os_version");
  if (os) out.push_back("OS Version: " + *os);
  if (auto t = str_of(*header, "timestamp")) out.push_back("Date: " + *t);
  if (exception) {
    if (auto v = str_of(*exception, "type")) out.push_back("Exception Type: " + *v);
    if (auto v = str_of(*exception, "signal")) out.push_back("Signal: " + *v);
    if (auto v = str_of(*exception, "codes")) out.push_back("Exception Codes: " + *v);
  }
  if (const json* term = key_of(*body, "termination")) {
    auto ns = str_of(*term, "namespace");
    auto ind = str_of(*term, "indicator");
    if (ns && ind) out.push_back("Termination: " + *ns + " (" + *ind + ")");
    else if (ind) out.push_back("Termination: " + *ind);
    else if (ns) out.push_back("Termination: " + *ns);
    add_reason_lines(out, key_of(*term, "reasons"));
    add_reason_lines(out, key_of(*term, "details"));
  }
  static const json kEmpty = json::array();
  const json* images = key_of(*body, "usedImages");
  if (!images || !images->is_array()) images = &kEmpty;
  const json* threads = key_of(*body, "threads");
  if (!threads || !threads->is_array()) threads = &kEmpty;
  const std::uint64_t fault = uint_of(*body, "faultingThread").value_or(0);
  if (fault >= threads->size()) return;
  const json& thread = (*threads)[fault];
  std::string line = "Crashed Thread: " + std::to_string(fault);
  if (auto n = str_of(thread, "name")) line += " — " + *n;
  if (auto q = str_of(thread, "queue")) line += " (queue: " + *q + ")";
  out.push_back(line);
  const json* frames = key_of(thread, "frames");
  if (!frames || !frames->is_array() || frames->empty()) {
    out.emplace_back("Top stack frames: (none recorded — no stack at crash time)");
    return;
  }
  out.emplace_back("Top stack frames:");
  for (std::size_t i = 0; i < frames->size() && i < kTopFrames; ++i) {
    const json& f = (*frames)[i];
    std::string image = "???";
    if (auto idx = uint_of(f, "imageIndex"); idx && *idx < images->size()) {
      auto name = str_of((*images)[*idx], "name");
      if (name && !name->empty()) image = *name;
    }
    if (auto sym = str_of(f, "symbol")) {
      out.push_back("  " + image + " " + *sym + " + " + std::to_string(uint_of(f, "symbolLocation").value_or(0)));
    } else {
      out.push_back("  " + image + " + " + std::to_string(uint_of(f, "imageOffset").value_or(0)));
    }
  }
}

void summarize_legacy(std::string_view content, std::vector<std::string>& out) {
  std::optional<std::string> process, type, codes, crashed;
  std::vector<std::string> frames;
  bool in_crashed = false;
  const auto all = lines(content);
  auto rest = [](std::string_view line, std::string_view prefix) { return std::string(trim(line.substr(prefix.size()))); };
  for (std::string_view raw : all) {
    std::string_view line = trim(raw);
    if (line.rfind("Process:", 0) == 0) process = rest(line, "Process:");
    else if (line.rfind("Exception Type:", 0) == 0) type = rest(line, "Exception Type:");
    else if (line.rfind("Exception Codes:", 0) == 0) codes = rest(line, "Exception Codes:");
    else if (line.rfind("Crashed Thread:", 0) == 0) crashed = std::string(line);
    else if (line.rfind("Thread", 0) == 0 && contains(line, "Crashed")) in_crashed = true;
    else if (in_crashed && line.empty()) in_crashed = false;
    else if (in_crashed && line.rfind("Thread", 0) == 0) in_crashed = false;
    else if (in_crashed && frames.size() < kTopFrames) frames.emplace_back(line);
  }
  if (!process && !type) {
    out.emplace_back("(Could not parse structured data, showing first lines:)");
    for (std::size_t i = 0; i < all.size() && i < kLegacyFallbackLines; ++i) {
      if (!trim(all[i]).empty()) out.emplace_back(all[i]);
    }
    return;
  }
  if (process) out.push_back("Process: " + *process);
  if (type) out.push_back("Exception Type: " + *type);
  if (codes) out.push_back("Exception Codes: " + *codes);
  if (crashed) out.push_back(*crashed);
  if (!frames.empty()) {
    out.emplace_back("Top stack frames:");
    for (const auto& f : frames) out.push_back("  " + f);
  }
}

bool is_report_name(const std::string& lower) {
  for (std::string_view ext : {".ips", ".crash", ".diag"}) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

struct ReportText {
  std::string text;
  bool cut = false;  // the file holds more than kCrashReportMaxBytes; `text` is its head
  std::uint64_t file_size = 0;
};

// A report as the folder holds it: a regular file only, never through a link and never
// waiting on a FIFO, at most kCrashReportMaxBytes of it. None when it is anything else, is not
// text, or is private (another name of a private file, a key by what it holds): the report is
// judged on the file opened and read from it.
std::optional<ReportText> read_report(const fs::path& p, const std::string& home,
                                      const tools::safety::PrivateKnown& known, const PrivateIdentities& identities) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::optional<std::string> real = open_file_path(fd);
  if (!real || private_open_file(fd, st, *real, home, known, &identities)) return std::nullopt;
  BoundedRead read = read_open_file(fd, st, kCrashReportMaxBytes);
  if (read.status != FileReadStatus::Ok) return std::nullopt;
  if (read.truncated && !trim_to_valid_utf8_head(read.bytes)) return std::nullopt;
  if (!read.truncated && !is_valid_utf8(read.bytes)) return std::nullopt;
  return ReportText{std::move(read.bytes), read.truncated, read.file_size};
}

std::string read_limit_text() { return std::to_string(kCrashReportMaxBytes / (1024 * 1024)) + " MB"; }

// A report past the read limit. An .ips report is one JSON body, so its head alone cannot be
// parsed, and the header line alone is never guessed from; a text report keeps its facts at
// the top, so its head is summarised and said to be a head.
std::string summarize_cut_report(const ReportText& report, const std::string& file_name) {
  const std::string size = std::to_string(report.file_size) + " bytes";
  if (is_ips(report.text)) {
    return heading(file_name) + "\n(" + file_name + " is " + size + ", larger than the " + read_limit_text() +
           " read limit, so it was not read whole and is not summarised. Not guessing from the header.)";
  }
  return summarize_crash_report(report.text, file_name) + "\n(Only the first " + read_limit_text() + " of its " +
         size + " were read.)";
}

tools::ToolResult search_reports(const std::string& app, const tools::safety::PrivateKnown& known,
                                 const BoxKnown& box_known) {
  struct Candidate {
    fs::path path;
    fs::file_time_type::duration mtime{};
    bool has_time = false;
  };
  std::vector<Candidate> found;
  for (const fs::path& folder : {expand_tilde("~/Library/Logs/DiagnosticReports"),
                                 fs::path(sys_paths::get("dir:library")) / "Logs/DiagnosticReports"}) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<fs::path> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string lower = to_lower(decode_lossy(it->path().filename().string()));
      if (!is_report_name(lower) || !contains(lower, app)) continue;
      // Only a regular file counts as a report: a link, a FIFO or a device is never one.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      Candidate c{it->path()};
      c.mtime = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
      c.has_time = true;
      found.push_back(std::move(c));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    if (a.has_time != b.has_time) return a.has_time;
    return a.mtime > b.mtime;
  });
  const std::size_t k = std::min(kNewestReports, found.size());
  tools::ToolResult r;
  r.data = {{"app_name", app}, {"reports_found", k}};
  if (k == 0) {
    r.output = "No crash reports found for '" + app + "'.";
    return r;
  }
  std::vector<std::string> summaries;
  const std::string home = env_get("HOME").value_or("");
  const PrivateIdentities identities = private_identities(home, box_known);
  for (std::size_t i = 0; i < k; ++i) {
    // A report that is private by its name, or another name of a private file (a hard link), is
    // passed over like an unreadable one.
    if (tools::safety::private_for_reading(found[i].path.string(), home, known)) continue;
    const auto report = read_report(found[i].path, home, known, identities);
    if (!report) continue;
    const std::string file_name = decode_lossy(found[i].path.filename().string());
    summaries.push_back(report->cut ? summarize_cut_report(*report, file_name)
                                    : summarize_crash_report(report->text, file_name));
  }
  r.output = "Found " + std::to_string(k) + " crash report(s) for '" + app + "':\n\n";
  for (std::size_t i = 0; i < summaries.size(); ++i) r.output += (i ? "\n\n" : "") + summaries[i];
  return r;
}

tools::ToolResult cannot_read(const std::string& log_path, const std::string& why) {
  tools::ToolResult r;
  r.output = "Cannot read " + log_path + ": " + why;
  r.data = {{"error", why}};
  return r;
}

tools::ToolResult refusal(std::string text, std::string_view error, const std::string& log_path) {
  tools::ToolResult r;
  r.output = std::move(text);
  r.data = {{"error", error}, {"path", log_path}};
  return r;
}

// `tail` is the end of a last line that began before it: shown from its first whole
// character, without the line break, under a heading that says it was cut.
tools::ToolResult cut_last_line(const std::string& log_path, std::string_view tail, std::uint64_t size) {
  if (tail.ends_with('\n')) tail.remove_suffix(1);
  if (tail.ends_with('\r')) tail.remove_suffix(1);
  // At most the three continuation bytes of a character cut in two; any further ones are not
  // text, and decoding marks them.
  for (int i = 0; i < 3 && !tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80; ++i)
    tail.remove_prefix(1);
  tools::ToolResult r;
  r.data = {{"path", log_path}, {"total_lines", nullptr}};
  r.output = "(Showing the last " + std::to_string(tail.size()) + " bytes of the last line of a " +
             std::to_string(size) + "-byte file; the line is longer and was cut, earlier lines not read)\n" +
             decode_lossy(tail);
  return r;
}

tools::ToolResult read_log_tail(const std::string& log_path, const tools::safety::PrivateKnown& known,
                                const BoxKnown& box_known) {
  // An empty path names no file, inside a scope or out of one: it is a read that fails.
  if (log_path.empty()) return cannot_read(log_path, os_error_text(ENOENT));
  const fs::path expanded = expand_tilde(log_path);
  // The same places as the file reader, decided on the file opened: its real path, its identity
  // against what the box hides and what it holds; only a regular file, looked at before it is
  // opened, and read from the descriptor that was judged.
  const std::string home = env_get("HOME").value_or("");
  const PrivateIdentities identities = private_identities(home, box_known);
  const OpenedForReading opened = open_for_reading(expanded.string(), home, known, &identities);
  const ReadScopeDecision& scope = opened.decision;
  if (scope.scope == ReadScope::Protected) {
    return refusal(protected_location_text(log_path, scope.protected_what), "protected_location", log_path);
  }
  if (!scope.allowed()) return refusal(outside_scope_text(log_path), "access_denied", log_path);
  if (!opened.not_regular.empty())
    return refusal(not_regular_file_text(log_path, opened.not_regular), "not_regular_file", log_path);
  if (opened.fd < 0) return cannot_read(log_path, os_error_text(opened.error));
  const int fd = opened.fd;
  const struct stat& st = opened.st;

  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool whole = size <= kReadFileMaxBytes;
  // Begun mid-file, the one byte before the window is read too: whether it ends a line tells
  // whether the window's first line is whole.
  const std::uint64_t start = whole ? 0 : size - kReadFileMaxBytes - 1;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(log_path, os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (bytes.find('\0') != std::string::npos) {
    return cannot_read(log_path, "it is a binary file, not a text log");
  }
  std::string_view window = bytes;
  // Begun mid-file: a first line that began before the window is cut, so it is left out.
  if (!whole) {
    auto nl = window.find('\n');
    window = nl == std::string_view::npos ? std::string_view() : window.substr(nl + 1);
    // No line begins in the window: the last line alone is longer than it, and its end is
    // the one thing worth showing.
    if (window.empty()) return cut_last_line(log_path, std::string_view(bytes).substr(bytes.empty() ? 0 : 1), size);
  }
  const std::string text = decode_lossy(window);
  const auto all = lines(text);

  tools::ToolResult r;
  r.data = {{"path", log_path}};
  if (whole) {
    r.data["total_lines"] = all.size();
    if (all.size() <= kLogTailLines) {
      r.output = text;
      return r;
    }
    r.output = "(Showing last " + std::to_string(kLogTailLines) + " of " + std::to_string(all.size()) + " lines)\n";
  } else {
    // Lines before the window were never read, so their number is not known.
    r.data["total_lines"] = nullptr;
    r.output = "(Showing last " + std::to_string(std::min(kLogTailLines, all.size())) + " lines of a " +
               std::to_string(size) + "-byte file; earlier lines not read)\n";
  }
  const std::size_t from = all.size() > kLogTailLines ? all.size() - kLogTailLines : 0;
  for (std::size_t i = from; i < all.size(); ++i) r.output += (i > from ? "\n" : "") + std::string(all[i]);
  return r;
}

}  // namespace

fs::path expand_tilde(std::string_view path) {
  const auto home = env_get_text("HOME");
  if (path.size() >= 2 && path.substr(0, 2) == "~/" && home) return fs::path(*home) / std::string(path.substr(2));
  return fs::path(std::string(path));
}

std::string summarize_crash_report(std::string_view content, std::string_view file_name) {
  std::vector<std::string> out = {heading(file_name)};
  if (is_ips(content)) {
    summarize_ips(content, file_name, out);
  } else {
    summarize_legacy(content, out);
  }
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) text += (i ? "\n" : "") + out[i];
  return text;
}

std::string_view CrashLogReader::description() const {
  return "Read crash logs for an app or a specific log file. Scans DiagnosticReports for matching .ips/.crash "
         "files and extracts exception type, crashed thread, and top stack frames.";
}

nlohmann::json CrashLogReader::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"app_name",
             {{"type", "string"},
              {"description", "Application name to search for in crash reports (e.g. 'Safari', 'cups')"}}},
            {"log_path",
             {{"type", "string"},
              {"description",
               "Specific log file path to read (e.g. '/var/log/cups/error_log'). If provided, reads this file "
               "directly instead of searching DiagnosticReports."}}}}},
          {"required", nlohmann::json::array()}};
}

std::optional<std::string> CrashLogReader::input_error(const nlohmann::json& input) const {
  if (!get_string(input, "log_path") && get_string(input, "app_name").value_or("").empty())
    return std::string(kNeitherInput);
  return std::nullopt;
}

tools::ToolResult CrashLogReader::execute(const nlohmann::json& input) const {
  if (auto why = input_error(input)) throw Error(*why);
  const tools::safety::PrivateKnown known = private_known_of(input);
  const BoxKnown box_known = reader_box_known(input);
  if (auto log_path = get_string(input, "log_path")) return read_log_tail(*log_path, known, box_known);
  return search_reports(to_lower(*get_string(input, "app_name")), known, box_known);
}

}  // namespace tolk::platform::macos
