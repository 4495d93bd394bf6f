/*
 * Turns live readings of the Mac and stored scan rows into JSON cards, one for each problem a user
 * can pick. build_card chooses a builder by problem name; builders that need live data start their
 * probes on separate threads through gather, wait for the answers, and pass plain values to a
 * matching *_inner function. The inner functions hold the thresholds, the wording and the choice
 * of state, and run no probes themselves. Disk entries and the update answer come from the journal
 * and are passed in by the caller. A reading that failed, is too old or is implausible becomes an
 * empty optional or Tri::Unknown, and the cards show it as unknown or as something to review, not
 * as a fault.
 */
#include "diagnosis/cards.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <future>
#include <sstream>

#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/macos/disk_audit.hpp"

namespace tolk::diagnosis {

namespace {

// Halves go away from zero: 2.25 becomes 22.5, then 23, then 2.3.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A number in its shortest decimal form: 2.5, 3, 0.
std::string shortest(double v) {
  if (v == 0) v = 0;  // no "-0"
  // A whole number goes through long long so that 3.0 prints as "3". The 1e15 limit keeps the cast
  // in range, since converting a double too large for long long is undefined. NaN and infinity
  // fail this test and go to the stream below.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::ostringstream out;
  // The default of six digits would turn 1234567.5 into 1.23457e+06; fifteen digits keep it as it
  // is, and the stream drops trailing zeros.
  out.precision(15);
  out << v;
  return out.str();
}

// "{} GB" of a size in kilobytes: whole above 10 GB, one decimal below.
std::string size_text(double kb) {
  // 1048576 kilobytes make one GB here, so 2621440 KB reads "2.5 GB" and a size of 12.4 GB reads
  // "12 GB". A size just under the switch, such as 9.96 GB, rounds to 10 and prints without a
  // decimal.
  double gb = kb / 1048576.0;
  return shortest(gb >= 10.0 ? std::round(gb) : round1(gb)) + " GB";
}

template <class T>
json or_null(const std::optional<T>& v) {
  // A missing value becomes an explicit null, so the key stays in the card and a reader can tell
  // "not known" from zero.
  return v ? json(*v) : json(nullptr);
}

// Counts a screen draws as they are: a machine has between 1 and 4096 cores, and a launch
// folder a few thousand entries at most. Anything else is a misread and shown as unknown.
constexpr std::int64_t kMaxCores = 4096;
constexpr std::uint64_t kMaxLaunchItems = 100000;
// From this many launch items on, startup is worth a look.
constexpr std::uint64_t kStartupItemsWarn = 9;

// A count of 0 or 5000 comes back empty, and the slow card then shows the CPU as unknown.
std::optional<std::int64_t> sane_cores(std::optional<std::int64_t> cores) {
  if (!cores || *cores < 1 || *cores > kMaxCores) return std::nullopt;
  return cores;
}

// Zero passes, unlike in sane_cores: a Mac with nothing in its launch folders is a real answer,
// and the security card has a row of its own for it.
std::optional<std::uint64_t> sane_count(std::optional<std::uint64_t> count) {
  if (!count || *count > kMaxLaunchItems) return std::nullopt;
  return count;
}

// The test for a finite value is needed because NaN compares false with both limits and would
// otherwise pass as a size.
std::optional<double> sane_gb(std::optional<double> gb) {
  if (!gb || !std::isfinite(*gb) || *gb < 0 || *gb > 1e9) return std::nullopt;
  return gb;
}

// Runs `f` on a thread of its own; an exception stays in that thread and gives nothing.
template <class F>
auto gather(F f) {
  // The async policy forces a new thread. With the default policy the call could be put off until
  // get(), and probes meant to overlap would run one after another. Where `f` itself returns an
  // optional, get() gives an optional inside an optional: the outer one is empty after an
  // exception, the inner one when the probe had no answer. That is why callers test the result
  // first and then copy `*m`, which may still be empty.
  return std::async(std::launch::async, [f]() -> std::optional<decltype(f())> {
    try {
      return f();
    } catch (...) {
      return std::nullopt;
    }
  });
}

}  // namespace

// Decides whether a stored row may still be shown. A timestamp that can't be parsed counts as out
// of date, so a damaged row is dropped and not trusted.
bool row_is_current(const journal::ScanResult& row, std::chrono::system_clock::time_point now,
                    std::chrono::hours max_age) {
  auto at = parse_rfc3339(row.scanned_at);
  if (!at) return false;
  // A time ahead of the clock is not taken as fresh: it says nothing of when it was true.
  if (*at > now) return false;
  // The limit is inclusive: a row exactly max_age old still counts.
  return now - *at <= max_age;
}

std::vector<DiskEntry> read_disk_entries(journal::Db& db, std::chrono::system_clock::time_point now) {
  std::vector<DiskEntry> entries;
  try {
    for (const auto& row : journal::query_scan_results(db, "disk", std::nullopt, std::nullopt, std::nullopt, 200)) {
      // Written as "not greater than zero" so that NaN is dropped along with zero and negative
      // sizes; a test for `<= 0` would let NaN into the totals.
      if (!row.category || !row.value_num || !(*row.value_num > 0)) continue;
      if (!row_is_current(row, now, kDiskRowMaxAge)) continue;
      // A row without a key uses its path in the second field. A missing path stays an empty
      // string, which is_inside treats as neither containing nor lying inside another row, so such
      // a row keeps its full size.
      entries.push_back(
          {*row.category, row.key ? *row.key : row.path.value_or(""), *row.value_num, row.path.value_or("")});
    }
  } catch (...) {
    // A failure halfway drops the rows read so far, so that no total is built from part of a scan.
    // The caller sees an empty list, the same as when nothing was scanned.
    entries.clear();
  }
  return entries;
}

// Gives the stored update result, or nothing when there is none, it is too old or the journal
// can't be read. The security card treats these cases alike and offers to check.
std::optional<UpdateAnswer> read_updates_cache(journal::Db& db, std::chrono::system_clock::time_point now) {
  try {
    for (const auto& row : journal::query_scan_results(db, "updates", std::nullopt, std::nullopt, std::nullopt, 50)) {
      if (row.path != "updates.os") continue;
      // The first matching row settles the answer: if it is too old the search ends here, and
      // later rows are not tried in its place.
      if (!row_is_current(row, now, kUpdateRowMaxAge)) return std::nullopt;
      // A row without a status reads as a warning, never as a pass, so missing data can't make the
      // security card say "Up to date".
      return UpdateAnswer{row.value_text.value_or("warn"), row.metadata.value_or("")};
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Only these four categories count towards the slow card's reclaimableGb. The storage card's total
// is wider: it adds up each row it shows, backups, downloads and media included.
bool is_reclaimable(std::string_view category) {
  return one_of(category, {"cache", "devtools", "package_cache", "build_artifact"});
}

namespace {

// Makes "/a/b/" and "/a/b" compare as the same folder. The size test keeps the root path "/" from
// being cut down to nothing.
std::string_view without_trailing_slash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// `inner` lies inside `outer`, and is not `outer` itself.
bool is_inside(std::string_view inner, std::string_view outer) {
  // The size test rules out equal paths, so a row is never its own parent and two rows with the
  // same path don't contain each other.
  if (outer.empty() || inner.size() <= outer.size() || !inner.starts_with(outer)) return false;
  // A shared prefix is not enough: "/a/library" starts with "/a/lib", but the next character is
  // "r" and not a slash, so it is a neighbour. An outer path that still ends in a slash is the
  // root, where the slash is already part of the prefix.
  return outer.back() == '/' || inner[outer.size()] == '/';
}

}  // namespace

// Sums sizes by category without counting nested rows twice. With /a (cache, 100), /a/b (devtools,
// 40) and /a/b/c (cache, 10), the own shares are 60, 30 and 10, so cache gets 70, devtools 30, and
// the sum is the 100 of the outer folder. Each row is compared with each other row, so the work
// grows with the square of the list.
std::map<std::string, double> kb_by_category(const std::vector<DiskEntry>& entries) {
  // Each row's own share is its size less that of the rows directly inside it: the nearest
  // enclosing row is the one that counted them. A share below zero (a subfolder measured by
  // another scan after it grew) counts as zero.
  std::vector<double> own;
  own.reserve(entries.size());
  for (const auto& e : entries) own.push_back(e.size_kb);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view path = without_trailing_slash(entries[i].path);
    std::optional<std::size_t> parent;
    for (std::size_t j = 0; j < entries.size(); ++j) {
      const std::string_view outer = without_trailing_slash(entries[j].path);
      if (j == i || !is_inside(path, outer)) continue;
      // All folders that enclose one path are prefixes of it, so the longest of them is the
      // nearest.
      if (!parent || outer.size() > without_trailing_slash(entries[*parent].path).size()) parent = j;
    }
    // The full size is taken off, not the child's own share, because the parent's figure already
    // includes everything below the child. Deeper rows are taken off the child alone, so nothing
    // is subtracted twice.
    if (parent) own[*parent] -= entries[i].size_kb;
  }
  std::map<std::string, double> totals;
  // Negative shares are cut off only here, after all subtractions are done. A category can
  // therefore be present with a total of 0, and callers test for more than zero, not just for the
  // key.
  for (std::size_t i = 0; i < entries.size(); ++i) totals[entries[i].category] += std::max(own[i], 0.0);
  return totals;
}

// Builds a headline from up to three pieces. Empty pieces are left out, so a reader must treat
// each key as optional; the spaces between pieces belong to the texts passed in.
json headline(const std::string& lead, const std::string& accent, const std::string& tail) {
  json h = json::object();
  if (!lead.empty()) h["lead"] = lead;
  if (!accent.empty()) h["accent"] = accent;
  if (!tail.empty()) h["tail"] = tail;
  return h;
}

// A fixed card that needs no readings. It is also what build_card returns for a problem name it
// doesn't know.
json build_other() {
  return json{{"chips", {"It restarts on its own", "An app keeps crashing", "Something looks off",
                         "A device won't connect"}},
              {"cta", "Start chat"},
              {"headline", headline("Tell me what's going on.", "", "")},
              {"placeholder", "e.g. my Mac restarts at random, usually when I open Mail\u2026"},
              {"problem", "other"},
              {"shape", "free_form"},
              {"state", "unknown"}};
}

// ---- slow Mac ----

json build_slow_inner(const SlowVitals& raw, const std::vector<DiskEntry>& entries) {
  // The limits are applied to a copy before any judgement, so a misread value shows as null and
  // can't sway the state of the card either.
  SlowVitals v = raw;
  v.cores = sane_cores(v.cores);
  v.startup_count = sane_count(v.startup_count);
  v.memory_used_gb = sane_gb(v.memory_used_gb);
  v.memory_total_gb = sane_gb(v.memory_total_gb);
  v.swap_used_gb = sane_gb(v.swap_used_gb);
  v.swap_total_gb = sane_gb(v.swap_total_gb);

  const bool swap_heavy = v.swap_used_gb && *v.swap_used_gb >= 1.0;
  // Heavy swap moves the verdict up one step. 12 GB used of 16 is 0.75 and reads "warn", but "bad"
  // with 1 GB or more of swap in use; 8 of 16 goes from "ok" to "warn" the same way. A missing or
  // zero total leaves it unknown, which also avoids dividing by zero.
  std::string memory_measure = "unknown";
  if (v.memory_used_gb && v.memory_total_gb && *v.memory_total_gb > 0) {
    double ratio = *v.memory_used_gb / *v.memory_total_gb;
    if (ratio >= 0.85) memory_measure = "bad";
    else if (ratio >= 0.70) memory_measure = swap_heavy ? "bad" : "warn";
    else memory_measure = swap_heavy ? "warn" : "ok";
  }
  json memory = {{"measure", memory_measure},
                 {"topApp", v.top_memory_app ? json{{"gb", v.top_memory_app->value}, {"name", v.top_memory_app->name}}
                                             : json(nullptr)},
                 {"totalGb", or_null(v.memory_total_gb)},
                 {"usedGb", or_null(v.memory_used_gb)}};
  // Unlike the other readings, swap is left out of the card altogether when it couldn't be read,
  // so the key may be missing.
  if (v.swap_used_gb)
    memory["swap"] = {{"measure", swap_heavy ? "warn" : "ok"}, {"totalGb", or_null(v.swap_total_gb)},
                      {"usedGb", *v.swap_used_gb}};

  // Without a core count the measure stays unknown even when a busy process is named. The card can
  // still become an issue, because the state below looks at the process itself.
  const std::string cpu_measure = !v.cores ? "unknown" : v.top_cpu_process ? "warn" : "ok";
  json cpu = {{"cores", or_null(v.cores)},
              {"measure", cpu_measure},
              {"pinnedBy", v.top_cpu_process ? json(v.top_cpu_process->name) : json(nullptr)},
              {"pinnedPct", v.top_cpu_process ? json(v.top_cpu_process->value) : json(nullptr)}};

  // Everything launchd starts weighs on the Mac, whoever installed it.
  const std::string startup_measure = !v.startup_count                        ? "unknown"
                                      : *v.startup_count >= kStartupItemsWarn ? "warn"
                                                                              : "ok";
  json startup = {{"count", or_null(v.startup_count)}, {"measure", startup_measure}};

  // Uses own shares, so a cache folder inside another cache folder is counted once.
  double reclaimable = 0;
  for (const auto& [category, kb] : kb_by_category(entries))
    if (is_reclaimable(category)) reclaimable += kb;

  // At least one of these four readings is needed before the card claims anything. A total memory
  // size or a busy process alone leaves the state unknown, since this is tested before attention.
  const bool measured = v.cores || v.memory_used_gb || v.startup_count || v.swap_used_gb;
  // Swap is listed on its own because memory_measure stays "unknown" when used or total memory is
  // missing, and heavy swap must still count then.
  const bool attention = memory_measure == "warn" || memory_measure == "bad" || swap_heavy || v.top_cpu_process ||
                         startup_measure == "warn";
  const std::string state = !measured ? "unknown" : attention ? "issue" : "healthy";
  json head = state == "issue"     ? headline("What's bogging your Mac down.", "", "")
              : state == "healthy" ? headline("Here's your Mac's ", "live vitals", ".")
                                   : headline("Let's check your Mac's ", "live vitals", ".");
  return json{{"cpu", cpu},
              {"cta", state == "issue" ? "Fix the slowness" : "Find out why"},
              {"headline", head},
              {"memory", memory},
              {"problem", "slow"},
              {"reclaimableGb", reclaimable > 0 ? json(round1(reclaimable / 1048576.0)) : json(nullptr)},
              {"shape", "vitals"},
              {"startup", startup},
              {"state", state}};
}

json build_slow(const std::vector<DiskEntry>& entries) {
  // The top memory app and the top CPU process read one process listing between them; the
  // core count, which the CPU reading has no need of, and memory's two commands run beside it.
  auto memory_total = gather([] { return probe::memory_total(); });
  auto memory_used = gather([] { return probe::memory_used(); });
  auto processes = gather([] { return probe::read_processes(); });
  auto swap = gather([] { return probe::swap(); });
  auto cores = gather([] { return probe::cpu_cores(); });
  auto startup = gather([] { return probe::startup_count(); });
  // All probes are already running when the first get() blocks, so the wait is about as long as
  // the slowest probe and not the sum of them. Starting a probe after a get() would lose that.
  SlowVitals v;
  if (auto m = memory_total.get()) v.memory_total_gb = *m;
  if (auto m = memory_used.get()) v.memory_used_gb = *m;
  if (auto p = processes.get()) {
    v.top_memory_app = p->top_memory_app;
    v.top_cpu_process = p->top_cpu_process;
  }
  if (auto s = swap.get()) {
    v.swap_used_gb = s->used_gb;
    v.swap_total_gb = s->total_gb;
  }
  if (auto c = cores.get()) v.cores = *c;
  if (auto s = startup.get()) v.startup_count = *s;
  return build_slow_inner(v, entries);
}

// A smaller form of build_slow that leaves out the process listing and the startup count. Those
// parts of the card come out as null and unknown.
json build_slow_partial(const std::vector<DiskEntry>& entries) {
  auto memory_total = gather([] { return probe::memory_total(); });
  auto memory_used = gather([] { return probe::memory_used(); });
  auto swap = gather([] { return probe::swap(); });
  auto cores = gather([] { return probe::cpu_cores(); });
  SlowVitals v;
  if (auto m = memory_total.get()) v.memory_total_gb = *m;
  if (auto m = memory_used.get()) v.memory_used_gb = *m;
  if (auto s = swap.get()) {
    v.swap_used_gb = s->used_gb;
    v.swap_total_gb = s->total_gb;
  }
  if (auto c = cores.get()) v.cores = *c;
  json card = build_slow_inner(v, entries);
  // With processes and startup items unread, "healthy" would claim too much, so it is turned back
  // to unknown along with its headline. An issue is left alone: a problem found in part of the
  // readings remains one whatever the rest would say.
  if (card["state"] == "healthy") {
    card["state"] = "unknown";
    card["headline"] = headline("Let's check your Mac's ", "live vitals", ".");
  }
  card["partial"] = true;
  return card;
}

// ---- storage ----

namespace {

// How one disk category is shown. The pointers refer to string literals, which live as long as the
// program.
struct SpaceCategory {
  const char* category;
  const char* icon;
  const char* label;
  const char* detail;
};

// Only categories in this table get a row or count in the storage total; a category name not
// listed here is ignored, not moved to "other". The order matters too: it decides which row comes
// first when two totals are equal.
constexpr std::array<SpaceCategory, 8> kSpaceCategories = {{
    {"cache", "trash", "System & app caches", "safe to clear \u2014 they rebuild automatically"},
    {"build_artifact", "package", "Developer build files", "Xcode DerivedData and friends"},
    {"package_cache", "package", "Package manager caches", "npm, Cargo, Homebrew & pip downloads"},
    {"devtools", "harddrive", "Developer tool data", "Docker images, simulators, device support"},
    {"backup", "copy", "Old device backups", "iOS/iPadOS backups you may not need"},
    {"download", "harddrive", "Old downloads", "installers and files sitting in Downloads"},
    {"media", "harddrive", "Large media", "big video/audio files taking up room"},
    {"other", "harddrive", "Other large files", "miscellaneous space I can look through"},
}};

}  // namespace

// Returns the tone of the first level reached, so kDiskFillLevels must run from the fullest level
// down. A value below all levels, or NaN, takes the tone of the last one.
const char* disk_fill_tone(double used_pct) {
  for (const auto& level : kDiskFillLevels)
    if (used_pct >= level.at_least_pct) return level.tone;
  return kDiskFillLevels[std::size(kDiskFillLevels) - 1].tone;
}

json build_storage_inner(const std::vector<DiskEntry>& entries,
                         std::optional<std::pair<double, double>> system_disk_kb) {
  // Keeps a pointer into kSpaceCategories, which outlives each card, so the texts are not copied
  // for sorting.
  struct Ranked {
    const SpaceCategory* category;
    double total;
  };
  std::vector<Ranked> ranked;
  double sum = 0;
  const auto totals = kb_by_category(entries);
  for (const auto& category : kSpaceCategories) {
    // A category that was not scanned and one whose share came to zero are treated alike: neither
    // gets a row.
    auto it = totals.find(category.category);
    const double total = it == totals.end() ? 0 : it->second;
    if (total > 0) {
      ranked.push_back({&category, total});
      sum += total;
    }
  }
  // Largest first. The sort must come before `largest` is read below, which takes the front row as
  // the biggest. Being stable, it keeps the table's order for equal totals.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.total > b.total; });
  json rows = json::array();
  if (!ranked.empty()) {
    // Impact is each row's size relative to the biggest: next to a 20 GB row at 1, a 5 GB row
    // gives 0.25, rounded to 0.3. The lower bound of one kilobyte keeps the divisor from being
    // tiny.
    double largest = std::max(ranked.front().total, 1.0);
    for (const auto& r : ranked)
      rows.push_back({{"detail", r.category->detail},
                      {"icon", r.category->icon},
                      {"impact", round1(r.total / largest)},
                      {"label", r.category->label},
                      {"value", size_text(r.total)}});
    // The total is all the space the rows hold, media and downloads too, each byte once; it
    // keeps its decimal where a row above 10 GB reads whole.
    const double sum_gb = round1(sum / 1048576.0);
    // The headline and totalReclaimableGb use the same rounded number, so the text and the data
    // can't disagree.
    return json{{"cta", "Fix it"},
                {"goodNews", nullptr},
                {"headline", headline("You can get back ", shortest(sum_gb) + " GB", ".")},
                {"problem", "storage"},
                {"rows", rows},
                {"shape", "ranked"},
                {"state", "issue"},
                {"totalReclaimableGb", sum_gb}};
  }

  std::string state = "unknown";
  json head = headline("Here's where your ", "storage", " stands.");
  std::string cta = "See where it went";
  // Reached only when no category has any space to show. Zero available is a valid reading of a
  // full disk; a negative one is refused, and the card then stays unknown with no rows.
  if (system_disk_kb && system_disk_kb->second >= 0) {
    const double total = system_disk_kb->first, avail = system_disk_kb->second;
    // Used space is all that is not available. On APFS several volumes share one container, so the
    // used figure of a single volume would leave out what the others take.
    const double used = total - avail;
    const double fraction = used / total;
    // The level is judged on the percentage the row shows, so "85% full" is never healthy.
    const double pct = std::round(fraction * 100.0);
    const std::string tone = disk_fill_tone(pct);
    // The impact keeps the unrounded fraction, but never below 0.08: a disk that is 3% full still
    // gives 0.08.
    json row = {{"detail", shortest(pct) + "% full, with " + size_text(avail) + " still available"},
                {"icon", "harddrive"},
                {"impact", std::clamp(fraction, 0.08, 1.0)},
                {"label", "used on your system disk"},
                {"value", size_text(used)}};
    // Below the first fill level the row is the plain disk row; only a disk full enough to be
    // the problem carries a tone that says how bad it is.
    if (tone == "ok") {
      state = "healthy";
    } else {
      // A disk this full slows everything down and soon stops saves and updates.
      row["tone"] = tone;
      state = "issue";
      cta = "Fix it";
      head = headline("Your disk is ", shortest(pct) + "% full", tone == "bad" ? " \u2014 it's nearly out of room." : ".");
    }
    rows.push_back(std::move(row));
  }
  // The total is null here because a full disk says nothing of how much could be cleared.
  return json{{"cta", cta},        {"goodNews", nullptr}, {"headline", head},   {"problem", "storage"},
              {"rows", rows},      {"shape", "ranked"},   {"state", state},     {"totalReclaimableGb", nullptr}};
}

json build_storage(const std::vector<DiskEntry>& entries) {
  // This must stay the same test that build_storage_inner uses for its rows: a listed category
  // with more than zero. Then df runs exactly when the inner function will look at the disk
  // figures.
  bool has_rows = false;
  for (const auto& [category, kb] : kb_by_category(entries))
    for (const auto& known : kSpaceCategories)
      if (category == known.category && kb > 0) has_rows = true;
  std::optional<std::pair<double, double>> disk;
  if (!has_rows) {
    using namespace std::chrono_literals;
    // On a Mac with a split system volume the user's files live on the Data volume, so that one is
    // asked first and the root only if it gives no output. The calls run one after the other, so
    // they can hold up the card for about four seconds.
    auto out = probe::run("df", {"-k", "/System/Volumes/Data"}, 2s);
    if (!out) out = probe::run("df", {"-k", "/"}, 2s);
    if (out) disk = platform::macos::parse_df_total_avail_kb(*out);
  }
  return build_storage_inner(entries, disk);
}

// ---- Wi-Fi ----

json build_wifi_inner(const WifiAnswers& a) {
  using probe::Tri;
  // A signal reading or a default route each shows that the Mac is linked to a network. The count
  // of nearby networks is not used, as they can be seen without joining one.
  const bool local_link = a.signal_dbm || a.gateway;
  const bool any_answer = local_link || a.dns != Tri::Unknown;
  // A name that resolved went out through the router, so a route that could not be read
  // never makes the router unreachable: it stays unknown.
  std::string router = "ok";
  // Without a route the DNS result decides: a resolved name leaves the router unknown, anything
  // else makes it a failure. With a route, an unanswered ping only warns, since a router may be
  // set to ignore pings, and an unknown ping leaves it "ok".
  if (!any_answer) router = "unknown";
  else if (!a.gateway) router = a.dns == Tri::Yes ? "unknown" : "fail";
  else if (a.ping == Tri::No) router = "warn";
  const std::string dns = a.dns == Tri::Yes ? "ok" : a.dns == Tri::No ? "fail" : "unknown";

  struct Verdict {
    const char* state;
    const char* lead;
    const char* accent;
    const char* tail;
    const char* explanation;
  };
  // The order of the tests picks the one fault to name. An unreachable router comes before DNS
  // because names can't resolve without it, so the nearer cause wins. A DNS failure comes before a
  // slow router: with a route present but both ping and DNS failing, the card names DNS.
  Verdict v{};
  if (!any_answer)
    v = {"unknown", "A network check ", "isn't available", " here yet.",
         "Tolk couldn't read the live network status here yet \u2014 but you can still run a real network pass "
         "(ping, DNS, flush) from the chat."};
  else if (router == "fail")
    v = {"issue", "Your ", "router", " isn't reachable.",
         "Your Mac and Wi-Fi are fine, but the router isn't responding \u2014 so nothing past it can load."};
  else if (dns == "fail")
    v = {"issue", "Your ", "DNS", " isn't responding.",
         "Your Mac, Wi-Fi and router are fine \u2014 and you're still online \u2014 but the service that turns "
         "site names into addresses is timing out. That's why pages won't load."};
  else if (router == "warn")
    v = {"issue", "Your ", "router", " is slow to respond.",
         "You're connected, but the router is sluggish \u2014 enough to make pages feel like they're crawling."};
  else
    v = {"healthy", "Your ", "connection", " is reachable.",
         "Your Mac can trace a route out from here. If a specific site is flaky, I can check DNS, latency and "
         "local settings next."};

  // Listed in the order a request travels, from the Mac outwards. Wi-Fi without a signal or route
  // reads as unknown and not as failed, since missing readings don't prove the link is down.
  json hops = json::array({
      {{"label", "Your Mac"}, {"node", "mac"}, {"status", "ok"}},
      {{"label", "Wi-Fi"}, {"node", "wifi"}, {"status", local_link ? "ok" : "unknown"}},
      {{"label", "Router"}, {"node", "router"}, {"status", router}},
      {{"label", "DNS"}, {"node", "dns"}, {"status", dns}},
      // Nothing here looks past the name service, so this hop is drawn as reached.
      {{"label", "Internet"}, {"node", "internet"}, {"status", "ok"}},
  });

  json chips = json::array();
  if (a.signal_dbm) {
    // Signal strength in dBm is negative, and nearer to zero is stronger: -66 is "ok", -67 to -79
    // "warn", and -80 or lower "bad".
    const std::int32_t s = *a.signal_dbm;
    chips.push_back({{"big", std::to_string(s) + " dBm"},
                     {"icon", "wifi"},
                     {"label", "signal where you sit"},
                     {"tone", s >= -66 ? "ok" : s >= -79 ? "warn" : "bad"}});
  }
  if (a.neighbors)
    chips.push_back({{"big", std::to_string(*a.neighbors) + " networks"},
                     {"icon", "router"},
                     {"label", "sharing the airwaves nearby"},
                     {"tone", *a.neighbors >= 9 ? "warn" : "ok"}});
  // Makes sure the card has at least one chip when neither signal nor neighbours could be read.
  // Without a route the tone is "warn" if DNS gave an answer and "unknown" if nothing did.
  if (chips.empty()) {
    if (a.gateway)
      chips.push_back({{"big", "Route found"}, {"icon", "router"}, {"label", "default gateway is configured"}, {"tone", "ok"}});
    else
      chips.push_back({{"big", "Route check"},
                       {"icon", "router"},
                       {"label", "ready for a deeper network pass"},
                       {"tone", any_answer ? "warn" : "unknown"}});
  }
  json head = headline(v.lead, v.accent, v.tail);
  // The state is wrapped in a std::string because comparing two `const char*` would compare
  // addresses, not text.
  return json{{"cta", std::string(v.state) == "issue" ? "Fix it" : "Find out why"},
              {"headline", head},
              {"hops", hops},
              {"problem", "wifi"},
              {"secondary", chips},
              {"shape", "chain"},
              {"state", v.state},
              {"verdict", {{"explanation", v.explanation}, {"headline", head}}}};
}

json build_wifi() {
  // Only the ping waits for the route; every other probe runs beside them.
  struct Route {
    std::optional<std::string> gateway;
    probe::Tri ping = probe::Tri::Unknown;
  };
  auto signal = gather([] { return probe::wifi(); });
  // Gateway and ping share one thread because the ping needs the address the first call finds.
  // Without a gateway no ping is sent and its result stays Unknown.
  auto route = gather([] {
    Route r;
    r.gateway = probe::gateway();
    if (r.gateway) r.ping = probe::ping(*r.gateway);
    return r;
  });
  auto dns = gather([] { return probe::dns_ok(); });
  auto neighbors = gather([] { return probe::wifi_neighbors(); });
  WifiAnswers a;
  if (auto s = signal.get()) a.signal_dbm = *s;
  if (auto r = route.get()) {
    a.gateway = r->gateway;
    a.ping = r->ping;
  }
  // A probe that threw and a probe without an answer both end as Unknown, so the inner function
  // has a single case to handle.
  a.dns = dns.get().value_or(probe::Tri::Unknown);
  if (auto n = neighbors.get()) a.neighbors = *n;
  return build_wifi_inner(a);
}

// ---- security ----

json build_security_inner(probe::Tri filevault, std::optional<std::uint64_t> login_items, probe::Tri firewall,
                          const std::optional<UpdateAnswer>& updates) {
  using probe::Tri;
  // An implausible count is treated as not read, so the row asks for a review and shows no absurd
  // number.
  login_items = sane_count(login_items);
  auto row = [](const char* icon, const char* label, const std::string& status, const std::string& detail,
                const char* tone) {
    return json{{"detail", detail}, {"icon", icon}, {"label", label}, {"status", status}, {"tone", tone}};
  };
  // Each of the four blocks below adds exactly one row, whatever its reading. The "of 4" text
  // further down relies on that, so a new row means changing that text as well.
  json rows = json::array();
  // A setting that couldn't be read is a warning, not a fault. Encryption that is off is "bad",
  // while a firewall that is off is only "warn", and the headline follows from that difference.
  if (filevault == Tri::Yes) rows.push_back(row("shield-alert", "Disk encryption", "On", "your disk is encrypted", "ok"));
  else if (filevault == Tri::No)
    rows.push_back(row("shield-alert", "Disk encryption", "Off", "FileVault is off \u2014 anyone with the Mac can read it", "bad"));
  else rows.push_back(row("shield-alert", "Disk encryption", "Review", "disk encryption needs a closer look", "warn"));

  // An update check that could not run knows nothing of pending updates.
  const bool update_check_failed = updates && updates->status == "warn" && updates->detail == kUpdateCheckFailedDetail;
  // No stored answer and a check that couldn't run both give a "Review" row, so neither is shown
  // as an update waiting to be installed.
  if (!updates) {
    rows.push_back(row("download", "Security updates", "Review", "update status can be checked in the next step", "warn"));
  } else if (update_check_failed) {
    rows.push_back(row("download", "Security updates", "Review",
                       "the last update check couldn't run \u2014 it can be checked in the next step", "warn"));
  } else {
    std::string detail = updates->detail.empty() ? "from your last update check" : updates->detail;
    // Any status other than "pass" or "warn" counts as bad, including one this code doesn't know.
    if (updates->status == "pass") rows.push_back(row("download", "Security updates", "Up to date", detail, "ok"));
    else if (updates->status == "warn") rows.push_back(row("download", "Security updates", "Available", detail, "warn"));
    else rows.push_back(row("download", "Security updates", "Available", detail, "bad"));
  }

  // Even a single login item gives a warning, so the card can be healthy only when the count was
  // read and is zero.
  if (!login_items)
    rows.push_back(row("power", "Login items", "Review", "login items are worth checking before startup feels slower", "warn"));
  else if (*login_items == 0)
    rows.push_back(row("power", "Login items", "None", "nothing extra launches at login", "ok"));
  else
    rows.push_back(row("power", "Login items", "Review",
                       std::to_string(*login_items) + " launch at login \u2014 worth a quick review", "warn"));

  if (firewall == Tri::Yes) rows.push_back(row("shield-check", "Firewall", "On", "blocking unwanted incoming connections", "ok"));
  else if (firewall == Tri::No)
    rows.push_back(row("shield-check", "Firewall", "Off", "incoming connections aren't being filtered", "warn"));
  else rows.push_back(row("shield-check", "Firewall", "Review", "firewall status can be checked from settings", "warn"));

  // Counted from the finished rows, so the headline and state can't drift from the tones on
  // screen.
  int ok = 0, warn = 0, bad = 0;
  for (const auto& r : rows) {
    if (r["tone"] == "ok") ++ok;
    else if (r["tone"] == "warn") ++warn;
    else ++bad;
  }
  std::string state;
  json head;
  // This comes first because unread settings also produce "warn" rows. With nothing read there are
  // four of them, and the card would claim things to tidy up when it knows nothing. One real
  // reading is enough to skip this case.
  if (filevault == Tri::Unknown && (!updates || update_check_failed) && !login_items && firewall == Tri::Unknown) {
    state = "unknown";
    head = headline("Let's check your security ", "posture", ".");
  } else if (bad > 0) {
    state = "issue";
    head = headline("A few gaps leave you ", "exposed", ".");
  } else if (warn > 0) {
    state = "issue";
    head = headline("A couple of things to ", "tidy up", ".");
  } else {
    state = "healthy";
    head = headline("Your security ", "posture", " is active.");
  }
  json good_news = nullptr;
  // Shown only for a mixed result: three good rows and one warning give "3 of 4", while an
  // all-good card or one without a good row gets no such line.
  if (warn + bad > 0 && ok > 0)
    good_news = {{"label", std::to_string(ok) + " of 4 are already in good shape \u2014 this is a quick tidy, not an emergency."}};
  return json{{"cta", state == "issue" ? "Fix it" : "Double-check it"},
              {"goodNews", good_news},
              {"headline", head},
              {"problem", "security"},
              {"rows", rows},
              {"shape", "scorecard"},
              {"state", state}};
}

json build_security(const std::optional<UpdateAnswer>& updates) {
  auto filevault = gather([] { return probe::filevault(); });
  // This is a different probe from the one behind the slow card's startup count, so the two cards
  // may show different numbers.
  auto login_items = gather([] { return probe::startup_count_user(); });
  auto firewall = gather([] { return probe::firewall(); });
  std::optional<std::uint64_t> logins;
  if (auto n = login_items.get()) logins = *n;
  return build_security_inner(filevault.get().value_or(probe::Tri::Unknown), logins,
                              firewall.get().value_or(probe::Tri::Unknown), updates);
}

// ---- startup ----

json build_startup_inner() {
  // Nothing is measured here, so the state is always unknown and the single row is an offer to
  // look, not a finding.
  return json{{"cta", "See what runs at startup"},
              {"goodNews", nullptr},
              {"headline", headline("Let's check what ", "launches", " at startup.")},
              {"problem", "startup"},
              {"rows", json::array({{{"detail", "I can list everything that starts with your Mac, so you can pick what to keep."},
                                     {"icon", "power"},
                                     {"label", "Startup programs"},
                                     {"status", "Review"},
                                     {"tone", "warn"}}})},
              {"shape", "scorecard"},
              {"state", "unknown"}};
}

// ---- backup ----

json build_backup_inner(const std::optional<probe::LastBackup>& last, probe::Tri destination, probe::Tri icloud) {
  using probe::Tri;
  std::string state, lead, accent, tail, label, explanation;
  // A missing backup date alone doesn't prove there is no backup. Only together with a definite
  // "no destination" does it become an issue; otherwise the next branch says the history needs a
  // look. Once a date is known its age alone sets the state, and a missing disk shows only in the
  // disk row.
  if (!last && destination == Tri::No) {
    state = "issue", lead = "Your Mac ", accent = "isn't backed up", tail = ".";
    label = "No Time Machine backups found.";
    explanation = "Nothing is currently catching your files. One disk or iCloud, and you're covered.";
  } else if (!last) {
    state = "unknown", lead = "Let's check your ", accent = "backups", tail = ".";
    label = "Backup history needs a closer look.";
    explanation = "I can check Time Machine destinations and cloud coverage from here.";
  } else if (last->days <= 2) {
    // Two days old still counts as current; from day three the last branch applies.
    state = "healthy", lead = "Your latest backup is ", accent = "current", tail = ".";
    label = "Time Machine last ran on " + last->label + ".";
    explanation =
        "Your latest Time Machine point is current. I can still confirm destinations and cloud coverage before you "
        "rely on it.";
  } else {
    // The count here is at least 3, so the plural "days" always fits.
    const std::string n = std::to_string(last->days);
    state = "issue", lead = "It's been ", accent = n + " days", tail = " since your last backup.";
    label = "Time Machine last ran on " + last->label + ".";
    explanation = "If your Mac were lost or died today, that's " + n + " days of work you couldn't get back.";
  }
  json disk_row = destination == Tri::No
                      ? json{{"detail", "nothing is catching your files"}, {"icon", "harddrive"},
                             {"label", "No backup disk configured"}, {"tone", "bad"}}
                  : destination == Tri::Yes
                      ? json{{"detail", "Time Machine has somewhere to write"}, {"icon", "harddrive"},
                             {"label", "Backup disk configured"}, {"tone", "ok"}}
                      : json{{"detail", "confirm where Time Machine is writing"}, {"icon", "harddrive"},
                             {"label", "Backup destination review"}, {"tone", "warn"}};
  // No answer gives an "ok" tone here: even with iCloud Drive on, nothing has checked that the
  // user's folders are really synced, so the row stays a warning.
  json cloud_row = icloud == Tri::No
                       ? json{{"detail", "no cloud copy of your files"}, {"icon", "cloud"},
                              {"label", "iCloud Drive is off"}, {"tone", "warn"}}
                   : icloud == Tri::Yes
                       ? json{{"detail", "Desktop & Documents sync status unverified"}, {"icon", "cloud"},
                              {"label", "iCloud Drive is on"}, {"tone", "warn"}}
                       : json{{"detail", "check whether Desktop & Documents are covered"}, {"icon", "cloud"},
                              {"label", "Cloud backup review"}, {"tone", "warn"}};
  // daysSince is null when no backup date is known, so that zero can mean a backup made today.
  return json{{"cta", state == "issue" ? "Fix it" : "Make sure it's safe"},
              {"daysSince", last ? json(last->days) : json(nullptr)},
              {"explanation", explanation},
              {"goodNews", state == "issue"
                               ? json{{"label", "Your files are all intact right now \u2014 let's keep it that way."}}
                               : json(nullptr)},
              {"headline", headline(lead, accent, tail)},
              {"lastBackupLabel", label},
              {"problem", "backup"},
              {"secondary", json::array({disk_row, cloud_row})},
              {"shape", "one_fact"},
              {"state", state}};
}

json build_backup() {
  auto last = gather([] { return probe::time_machine(); });
  auto destination = gather([] { return probe::tm_destination(); });
  auto icloud = gather([] { return probe::icloud_drive(); });
  // Stays empty both when the probe threw and when it gave no backup; build_backup_inner then goes
  // by the destination to choose between an issue and unknown.
  std::optional<probe::LastBackup> latest;
  if (auto l = last.get()) latest = *l;
  return build_backup_inner(latest, destination.get().value_or(probe::Tri::Unknown),
                            icloud.get().value_or(probe::Tri::Unknown));
}

// The entry point for a single card. Disk entries matter only to the slow and storage cards and
// the update answer only to the security card; the others ignore them. No result is kept here, so
// each call for a live card runs its probes again and blocks until they finish.
json build_card(const std::string& problem, const std::vector<DiskEntry>& entries,
                const std::optional<UpdateAnswer>& updates) {
  if (problem == "slow") return build_slow(entries);
  if (problem == "wifi") return build_wifi();
  if (problem == "backup") return build_backup();
  if (problem == "storage") return build_storage(entries);
  if (problem == "startup") return build_startup_inner();
  if (problem == "security") return build_security(updates);
  return build_other();
}

}  // namespace tolk::diagnosis
