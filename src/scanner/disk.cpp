/*
 * Measures the folders under the home directory with du and stores one row per folder, going
 * deeper only into the large ones. The work is spread over ticks: folders still to be opened wait
 * in a queue, which is saved as JSON in the scan job's row and picked up by the next tick. Each
 * step lists a folder's children, measures them, stores the rows and queues the big ones. A tick
 * stops between steps when its budget is spent, a stop is requested or the load is high. The
 * journal lock is taken only around database work, never while du runs.
 */
#include "scanner/disk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "tolk-tools/privacy_locations.hpp"

namespace tolk::scanner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScanType = "disk";
constexpr std::int64_t kLongUnopenedSecs = 7'776'000;  // 90 days
constexpr std::string_view kUnknownHome = "/Users/unknown";

void log_disk(const std::string& line) { std::cerr << "[disk_scanner] " << line << "\n"; }

// A match of any kind protects the path; null means that no privacy location covers it.
bool is_protected(std::string_view path, std::string_view home) {
  return tools::tcc::classify_path(path, home) != nullptr;
}

// A shell pattern matching `text` in any letter case, with the pattern characters taken
// literally.
std::string any_case_glob(std::string_view text) {
  // For example, "a*b" becomes "[aA][*][bB]". Bytes that are neither letters nor pattern
  // characters are copied as they are.
  std::string out;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == '\\') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string now_text() { return rfc3339(clock().now()); }

}  // namespace

// Writes the four keys that parse_state demands, so a change to one function needs the same change
// in the other.
std::string state_json(const DiskScanState& state) {
  ojson j = ojson::object();
  j["queue"] = ojson::array();
  for (const auto& q : state.queue) j["queue"].push_back(q);
  j["total_top_level"] = state.total_top_level;
  j["completed_top_level"] = state.completed_top_level;
  j["generation"] = state.generation;
  return j.dump();
}

// All or nothing: a missing key, a wrong type or a single queue entry that is no text rejects the
// whole state, and the tick then starts a fresh scan. The two counters must not be negative, while
// the generation may be.
std::optional<DiskScanState> parse_state(std::string_view text) {
  json j = try_parse_strict(text).value_or(json(json::value_t::discarded));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto queue = j.find("queue");
  auto total = j.find("total_top_level");
  auto done = j.find("completed_top_level");
  auto generation = j.find("generation");
  if (queue == j.end() || total == j.end() || done == j.end() || generation == j.end()) return std::nullopt;
  if (!queue->is_array() || !total->is_number_unsigned() || !done->is_number_unsigned() ||
      !generation->is_number_integer())
    return std::nullopt;
  DiskScanState state;
  for (const auto& q : *queue) {
    if (!q.is_string()) return std::nullopt;
    state.queue.push_back(q.get<std::string>());
  }
  state.total_top_level = total->get<std::uint64_t>();
  state.completed_top_level = done->get<std::uint64_t>();
  state.generation = generation->get<std::int64_t>();
  return state;
}

// Gives du masks for the protected places that are recognised by a fragment of their path. Only
// the part after the last slash is used, since a mask is compared with single names: "x/Ab"
// becomes "[aA][bB]*".
std::vector<std::string> protected_masks() {
  std::vector<std::string> masks;
  for (const auto& loc : tools::tcc::tcc_locations()) {
    if (loc.match_kind != tools::tcc::MatchKind::Contains) continue;
    std::string_view pattern = loc.pattern;
    auto slash = pattern.rfind('/');
    // A fragment that matches anywhere in a path can begin inside a folder's name.
    std::string mask = slash == std::string_view::npos ? "*" + any_case_glob(pattern) + "*"
                                                       : any_case_glob(pattern.substr(slash + 1)) + "*";
    if (std::find(masks.begin(), masks.end(), mask) == masks.end()) masks.push_back(std::move(mask));
  }
  return masks;
}

// Reads lines of size, tab and path: "2048", a tab and "/a/b" give /a/b with 2048 KB. Lines
// without a tab or a plain decimal size are dropped, and so is the line for `folder` itself, which
// would count its children twice.
std::vector<MeasuredFolder> parse_du(std::string_view output, std::string_view folder) {
  std::vector<MeasuredFolder> out;
  for (std::string_view line : split(output, '\n')) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view size = trim(line.substr(0, tab));
    std::string_view path = trim(line.substr(tab + 1));
    auto kb = parse_decimal_u64(size);
    if (!kb || path == folder) continue;
    out.push_back({std::string(path), *kb});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.kb > b.kb; });
  return out;
}

// Measures each direct subfolder and returns them largest first. It throws when the folder cannot
// be listed or du cannot be started; a single slow child is only left out.
std::vector<MeasuredFolder> du_children(const std::string& folder, const CommandLimits& limits) {
  const std::string home = home_dir();
  std::vector<std::string> children;
  {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) throw Error(ec.message()).context("Failed to run du on " + folder);
    // An error in the middle of the listing ends it quietly, and the children found so far are
    // still measured.
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      // Looks at the entry itself and not at its target, so links to folders are skipped and the
      // scan cannot be led out of the tree or in circles.
      if (it->symlink_status(kind_ec).type() != fs::file_type::directory || kind_ec) continue;
      // du prints the path as it was given: the folder, a "/", the name.
      std::string child = folder;
      if (child.empty() || child.back() != '/') child += '/';
      child += it->path().filename().string();
      // Protected children are dropped before du is started, so du never opens them. The masks
      // below cover protected names deeper down.
      if (is_protected(child, home)) continue;
      children.push_back(std::move(child));
    }
  }

  std::vector<MeasuredFolder> measured;
  const std::string du = sys_paths::get("du");
  const std::vector<std::string> masks = protected_masks();
  // One du per folder, each under its own deadline: a folder too big to measure in time is
  // left out instead of costing the whole step.
  for (const std::string& child : children) {
    // Lowest priority, one total per folder, sizes in KB. The unit has to stay in line with the kb
    // field and the walk limit.
    std::vector<std::string> args{"-n", "19", du, "-d", "0", "-k"};
    for (const auto& m : masks) {
      args.push_back("-I");
      args.push_back(m);
    }
    args.push_back("--");
    args.push_back(child);
    CommandOutput r = run_command("nice", args, limits);
    // nice answers 126 or 127 itself when it cannot start du.
    if (!r.started || r.exit_code == 126 || r.exit_code == 127)
      throw Error("the program could not be started").context("Failed to run du on " + folder);
    if (!r.answered) {
      log_disk("du gave no answer in time for " + child);
      continue;
    }
    // Other exit codes are let through: du also reports failure when it could not read some part,
    // and the total it printed is still used.
    for (auto& m : parse_du(r.out, folder)) measured.push_back(std::move(m));
  }
  std::stable_sort(measured.begin(), measured.end(), [](const auto& a, const auto& b) { return a.kb > b.kb; });
  return measured;
}

// Takes the first number, so "{ 1.52 1.40 1.30 }" gives 1.52. Anything unreadable gives 0, which
// callers take for an idle system.
double parse_loadavg(std::string_view output) {
  std::string_view t = trim(output);
  while (!t.empty() && (t.front() == '{' || t.front() == '}')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '{' || t.back() == '}')) t.remove_suffix(1);
  t = trim(t);
  std::size_t end = 0;
  while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
  if (end == 0) return 0.0;
  try {
    std::size_t used = 0;
    const std::string word(t.substr(0, end));
    double v = std::stod(word, &used);
    // Rejects a word with a number only at its start, such as "1.5x", and also infinity and NaN,
    // which would upset the comparisons with the limit.
    if (used != word.size() || !std::isfinite(v)) return 0.0;
    return v;
  } catch (...) {
    return 0.0;
  }
}

double load_average(const CommandLimits& limits) {
  CommandOutput r = run_command("sysctl", {"-n", "vm.loadavg"}, limits);
  if (!r.answered) return 0.0;
  return parse_loadavg(r.out);
}

bool DiskScanner::is_system_idle() const { return load_average(limits_.command) < limits_.busy_load; }

// A home path that is not valid UTF-8 is replaced, because paths built from it are stored as JSON
// text.
std::string home_dir() {
  auto home = env_get("HOME");
  if (!home || !is_valid_utf8(*home)) return std::string(kUnknownHome);
  return *home;
}

// A file that cannot be examined, or whose access time lies in the future, counts as recently
// opened. Exactly 90 days is not yet long.
bool is_long_unopened(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const auto accessed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_atim.tv_sec) + std::chrono::nanoseconds(st.st_atim.tv_nsec)));
  const auto now = clock().now();
  if (accessed > now) return false;
  return now - accessed > std::chrono::seconds(kLongUnopenedSecs);
}

std::string categorize_path(std::string_view path) {
  struct Rule {
    std::initializer_list<std::string_view> texts;
    std::string_view category;
  };
  // The first matching rule wins, so order matters: "/Library/Caches/pip/x" is a cache, though
  // "/pip/" is listed further down. The texts must be lower case, as they are compared with the
  // lowered path.
  static const Rule kRules[] = {
      {{"/caches/", "/.cache/", "/cache/", "/tmp/", "/var/folders/"}, "cache"},
      {{"node_modules", "/target/debug", "/target/release", "deriveddata", "/.gradle/", "/build/", "/.venv/",
        "__pycache__"},
       "build_artifact"},
      {{"/downloads"}, "download"},
      {{"/.npm", "/.cargo/registry", "/.yarn/cache", "/homebrew/", "/.nuget/", "/pip/"}, "package_cache"},
      {{"mobilesync/backup", "/.trash", "/trash/"}, "backup"},
      {{"coresimulator", "ios devicesupport", "docker"}, "devtools"},
      {{"/movies/", "/music/", "/pictures/", "/photos"}, "media"},
  };
  const std::string lowered = to_lower(path);
  for (const Rule& rule : kRules) {
    for (std::string_view text : rule.texts) {
      if (contains(lowered, text)) return std::string(rule.category);
    }
  }
  return "other";
}

// Steps at 1024 and 1,048,576 KB: 1023 gives "1023 KB", and 1536 gives "1.5 MB".
std::string size_text(std::uint64_t kb) {
  char buf[64];
  if (kb < 1024) return std::to_string(kb) + " KB";
  if (kb < 1'048'576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(kb) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(kb) / 1'048'576.0);
  }
  return buf;
}

journal::ScanRow folder_row(const MeasuredFolder& folder, std::int64_t generation) {
  journal::ScanRow row;
  row.path = folder.path;
  row.category = categorize_path(folder.path);
  auto slash = folder.path.rfind('/');
  row.key = slash == std::string::npos ? folder.path : folder.path.substr(slash + 1);
  row.value_num = static_cast<double>(folder.kb);
  row.value_text = size_text(folder.kb);
  row.long_unopened = is_long_unopened(folder.path);
  row.generation = generation;
  return row;
}

// The caller must hold the journal lock. An existing job keeps its id and budget, so the write
// replaces its row. Errors are only logged, so a failed save does not cost the tick its result.
void save_state(journal::Db& db, const DiskScanState& state, const TickOutcome& progress, bool fresh_start) {
  try {
    auto job = journal::get_latest_scan_job(db, kScanType);
    const std::string now = now_text();
    if (!job) {
      job = journal::ScanJobRecord{};
      job->id = uuid_v4();
      job->scan_type = std::string(kScanType);
    }
    if (fresh_start || !job->started_at) job->started_at = now;
    job->status = progress.complete ? "completed" : "running";
    job->progress_pct = static_cast<std::int32_t>(progress.progress_pct);
    job->progress_detail = progress.summary;
    job->updated_at = now;
    // Cleared while the scan runs, so a restarted job does not keep the end time of its previous
    // run.
    job->completed_at = progress.complete ? std::optional<std::string>(now) : std::nullopt;
    job->config = state_json(state);
    journal::Stmt st = db.prepare(
        "INSERT OR REPLACE INTO scan_jobs (id, scan_type, status, progress_pct, progress_detail, budget_secs, "
        "started_at, updated_at, completed_at, config) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    st.bind(1, job->id)
        .bind(2, job->scan_type)
        .bind(3, job->status)
        .bind(4, job->progress_pct)
        .bind(5, job->progress_detail)
        .bind(6, job->budget_secs)
        .bind(7, job->started_at)
        .bind(8, job->updated_at)
        .bind(9, job->completed_at)
        .bind(10, job->config)
        .run();
  } catch (const std::exception& e) {
    log_disk(std::string("could not save the scan state: ") + e.what());
  }
}

TickOutcome DiskScanner::tick(Budget budget, journal::SharedDb& db) {
  const auto start = clock().mono();
  auto spent = [&] { return clock().mono() - start >= budget; };

  std::optional<DiskScanState> resumed;
  try {
    auto conn = db.lock();
    auto job = journal::get_latest_scan_job(*conn, kScanType);
    if (job && job->config) {
      auto state = parse_state(*job->config);
      // An empty queue means that the last scan finished, so it is not resumed and a new one
      // begins.
      if (state && !state->queue.empty()) resumed = std::move(state);
    }
  } catch (...) {
    // An unreadable job row starts a fresh scan.
  }

  DiskScanState state;
  if (resumed) {
    state = std::move(*resumed);
  } else {
    const std::string home = home_dir();
    log_disk("starting fresh scan of " + home);
    // Errors are not caught in this first step. They leave the tick before any state is saved, so
    // the next one starts afresh.
    const std::vector<MeasuredFolder> measured = du_children(home, limits_.command);
    std::vector<journal::ScanRow> rows;
    for (const auto& m : measured) rows.push_back(folder_row(m, state.generation));
    for (const auto& m : measured) {
      if (m.kb > limits_.walk_above_kb) state.queue.push_back(m.path);
    }
    state.total_top_level = state.queue.size();
    auto conn = db.lock();
    journal::upsert_scan_results(*conn, kScanType, rows);
    if (state.queue.empty()) {
      TickOutcome done{"Scan complete (no large directories to explore)", 100, true};
      save_state(*conn, state, done, true);
      return done;
    }
    save_state(*conn, state, TickOutcome{"Scanning " + state.queue.front(), 0, false}, true);
  }

  while (!state.queue.empty()) {
    const std::string folder = state.queue.front();
    // Checked before the folder is taken off the queue, so a pause loses nothing and the next tick
    // begins with the same folder.
    if (spent() || (stop_ && stop_->load())) break;
    const double load = load_average(limits_.command);
    if (load > limits_.busy_load) {
      log_disk("pausing: system load high");
      break;
    }
    // Removed before it is measured, so a folder that fails is logged and passed over instead of
    // blocking the queue for good.
    state.queue.pop_front();
    log_disk("scanning " + folder);
    try {
      const std::vector<MeasuredFolder> measured = du_children(folder, limits_.command);
      if (!measured.empty()) {
        std::vector<journal::ScanRow> rows;
        for (const auto& m : measured) rows.push_back(folder_row(m, state.generation));
        try {
          auto conn = db.lock();
          journal::upsert_scan_results(*conn, kScanType, rows);
        } catch (...) {
          // A lost step of rows is measured again by the next scan.
        }
      }
      for (const auto& m : measured) {
        // Added at the end, so the scan finishes one level before it goes to the next.
        if (m.kb > limits_.walk_above_kb) state.queue.push_back(m.path);
      }
    } catch (const std::exception& e) {
      log_disk("du failed for " + folder + ": " + e.what());
    }
    ++state.completed_top_level;
  }

  TickOutcome outcome;
  if (state.total_top_level != 0) {
    const double pct = static_cast<double>(state.completed_top_level) / static_cast<double>(state.total_top_level) * 100.0;
    // Deeper folders raise the completed count but not the total: 5 done of 2 top-level folders
    // would be 250%, shown as 100. Whether the scan is complete depends on the queue alone.
    outcome.progress_pct = static_cast<std::uint32_t>(std::min(pct, 100.0));
  } else {
    outcome.progress_pct = state.queue.empty() ? 100 : 0;
  }
  outcome.complete = state.queue.empty();
  if (outcome.complete) {
    outcome.summary = "Scan complete";
  } else {
    std::string front = state.queue.front();
    const std::string home = home_dir();
    // Shortens the home path to "~" in the summary. An empty home is excluded, since an empty text
    // is found at every position.
    for (std::size_t at = home.empty() ? std::string::npos : front.find(home); at != std::string::npos;
         at = front.find(home, at + 1)) {
      front.replace(at, home.size(), "~");
    }
    outcome.summary = "Scanning " + front + " (" + std::to_string(state.queue.size()) + " dirs remaining)";
  }
  {
    auto conn = db.lock();
    save_state(*conn, state, outcome, false);
  }
  return outcome;
}

}  // namespace tolk::scanner
