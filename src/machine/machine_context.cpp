/*
 * Gathers facts about the Mac by running its command-line tools, turns their output into fields
 * with parsers that touch nothing else, and keeps the record in a JSON file. load_or_gather and
 * refresh_if_stale share one pattern: under gather_lock they read the file, and they run the tools
 * and save only if that record will not do. The build id is remembered separately for the life of
 * the process under its own mutex. That mutex is taken while gather_lock is held, never the other
 * way round, and keeping this order avoids a deadlock.
 */
#include "machine/machine_context.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "machine/cache_record.hpp"
#include "machine/tool_run.hpp"

namespace tolk::machine {

namespace {

constexpr const char* kPlatform = "macos";
#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// The data volume of a current macOS layout, and the root for older ones.
constexpr const char* kDataVolume = "/System/Volumes/Data";
constexpr const char* kRootVolume = "/";

// Serialises every gather-and-save of the cache file. It is held while the tools run, which
// is why every tool run has a deadline: a gather holding it ends in bounded time.
std::mutex& gather_lock() {
  static std::mutex m;
  return m;
}

std::mutex g_build_id_mu;
// An outer value holding an empty inner one means the search ran and found nothing; that result is
// kept too, so a failed listing is not tried again.
std::optional<std::optional<std::string>> g_build_id;  // outer: computed yet?

// Returns empty text rather than an absent value when the medium is unknown. is_fresh takes an
// absent value for an incomplete record, so the empty text keeps an unknown medium from forcing a
// new gather at every refresh.
std::string gather_disk_media() {
  auto data = run_bounded("diskutil", {"info", kDataVolume}, kDiskutilTimeout);
  // A failed run ends the search here; the root volume is asked only when the data volume's
  // listing was read but named no medium.
  if (!data) return "";
  std::string media = disk_media_from_diskutil(data->out);
  if (!media.empty()) return media;
  auto root = run_bounded("diskutil", {"info", kRootVolume}, kDiskutilTimeout);
  return root ? disk_media_from_diskutil(root->out) : "";
}

std::string gather_gpu() {
  auto r = run_bounded("system_profiler", {"SPDisplaysDataType", "-detailLevel", "mini"},
                       kDisplaysTimeout);
  return r ? gpu_from_displays(r->out) : "";
}

// True for empty text as well, so callers check the length first.
bool is_hex_lower(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class J>
J opt_value(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

// A template because both JSON types need the same members: json sorts its keys, while ojson keeps
// the order of the assignments below, which is thus the field order of the file. The key names
// must match those read by parse_machine_context, or a saved record loses fields or is rejected
// when loaded.
template <class J>
void context_to_json(J& j, const MachineContext& c) {
  j = J::object();
  j["platform"] = c.platform;
  j["arch"] = c.arch;
  j["model"] = c.model;
  j["os_version"] = c.os_version;
  j["cpu"] = c.cpu;
  j["cpu_cores"] = c.cpu_cores;
  j["memory"] = c.memory;
  j["disk"] = c.disk;
  j["disk_media"] = opt_value<J>(c.disk_media);
  j["gpu"] = opt_value<J>(c.gpu);
  j["build_id"] = opt_value<J>(c.build_id);
  j["hardware_id"] = opt_value<J>(c.hardware_id);
  j["machine_id_source"] = opt_value<J>(c.machine_id_source);
  j["windows_elevation"] = opt_value<J>(c.windows_elevation);
  if (c.windows_install) {
    J w = J::object();
    w["location"] = c.windows_install->location;
    w["msi_registered"] = c.windows_install->msi_registered;
    w["nsis_registered"] = c.windows_install->nsis_registered;
    j["windows_install"] = std::move(w);
  } else {
    j["windows_install"] = nullptr;
  }
  j["gathered_at"] = c.gathered_at;
}

template <class J>
void facts_to_json(J& j, const MachineFacts& f) {
  j = J::object();
  j["platform"] = f.platform;
  j["arch"] = f.arch;
  // Only an absent value is left out; a value that is present but empty is still written as empty
  // text.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put("model", f.model);
  put("os_version", f.os_version);
  put("cpu", f.cpu);
  put("cpu_cores", f.cpu_cores);
  put("memory", f.memory);
  put("disk", f.disk);
  put("disk_media", f.disk_media);
  put("gpu", f.gpu);
}

}  // namespace

// ---- Parsers ----

std::string os_version_from(std::string_view product_name, std::string_view product_version) {
  if (!product_name.empty() && !product_version.empty())
    return std::string(product_name) + " " + std::string(product_version);
  if (!product_name.empty()) return std::string(product_name);
  if (!product_version.empty()) return std::string(product_version);
  return "Unknown";
}

std::string memory_from_memsize(std::string_view memsize) {
  std::string_view digits = memsize;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!all_digits(digits)) return "Unknown";
  std::uint64_t bytes = 0;
  for (char c : digits) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. For
    // 18446744073709551616, one above the maximum, the last step has bytes = 1844674407370955161
    // and d = 6; the limit is then 1844674407370955160, so the result is "Unknown". With a final 5
    // the limit is one higher and the number is accepted.
    if (bytes > (UINT64_MAX - d) / 10) return "Unknown";
    bytes = bytes * 10 + d;
  }
  // The division rounds down, so anything below one GiB reads "0 GB".
  return std::to_string(bytes / 1'073'741'824ULL) + " GB";
}

std::optional<std::string> hardware_id_from_ioreg(std::string_view ioreg) {
  for (std::string_view line : lines(ioreg)) {
    // The first line that holds the key decides; if it has no '=' or an empty value, later lines
    // are not tried.
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t next = line.find('=', eq + 1);
    std::string_view piece =
        line.substr(eq + 1, next == std::string_view::npos ? std::string_view::npos : next - eq - 1);
    // The spaces outside the quotes go first, or the quotes would not be at the ends to be
    // stripped. The second trim removes spaces that were inside them.
    piece = trim(piece);
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    piece = trim(piece);
    if (piece.empty()) return std::nullopt;
    return std::string(piece);
  }
  return std::nullopt;
}

std::string model_from(std::string_view hardware_report, std::string_view hw_model) {
  static constexpr std::string_view kPrefix = "Model Name:";
  std::optional<std::string> name;
  for (std::string_view line : lines(hardware_report)) {
    std::string_view t = trim(line);
    if (char_count(t) < kPrefix.size() || !t.starts_with(kPrefix)) continue;
    std::string_view rest = trim(t.substr(kPrefix.size()));
    if (!rest.empty()) name = std::string(rest);
    // The first matching line ends the search even when its value is empty, and hw_model then
    // stands alone. With "MacBook Pro" here and "MacBookPro16,1" there, the result is "MacBook Pro
    // (MacBookPro16,1)".
    break;
  }
  if (name) {
    if (hw_model.empty()) return *name;
    return *name + " (" + std::string(hw_model) + ")";
  }
  if (!hw_model.empty()) return std::string(hw_model);
  return "Unknown";
}

std::string disk_size_from_df(std::string_view df_listing) {
  auto all = lines(df_listing);
  // The mount points form the outer loop so that a data volume row wins over a root row wherever
  // the two stand in the listing.
  for (std::string_view mount : {std::string_view(kDataVolume), std::string_view(kRootVolume)}) {
    // Row 0 is the column heading.
    for (std::size_t i = 1; i < all.size(); ++i) {
      auto fields = split_whitespace(all[i]);
      if (fields.size() < 6) continue;
      std::string mounted;
      // The mount point starts at the sixth field and may contain spaces, so the remaining fields
      // are joined again and the whole path is compared. For "/dev/disk1s2 466Gi 201Gi 251Gi 45%
      // /System/Volumes/Data" the path matches and field 1 gives "466Gi".
      for (std::size_t f = 5; f < fields.size(); ++f) {
        if (f > 5) mounted += ' ';
        mounted += fields[f];
      }
      if (mounted == mount) return std::string(fields[1]);
    }
  }
  return "Unknown";
}

std::string disk_media_from_diskutil(std::string_view diskutil_info) {
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    for (std::string_view line : lines(diskutil_info)) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      // The key must match in full and in case, but the value is lowered, so "Yes" and "yes" are
      // the same answer. The first line with the key wins.
      if (trim(line.substr(0, colon)) == key) return ascii_lower(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
  };
  // Checked ahead of "Solid State", so a Fusion Drive is reported as such whatever that other line
  // says. A missing key yields no value, which equals neither "yes" nor "no".
  if (value_of("Fusion Drive") == "yes") return "Fusion";
  auto solid = value_of("Solid State");
  if (solid == "no") return "HDD";
  if (solid == "yes") return "SSD";
  return "";
}

bool is_integrated(std::string_view gpu_name) {
  std::string n = ascii_lower(gpu_name);
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  // "radeon graphics" has to end the name: "AMD Radeon Graphics" counts as integrated, while "AMD
  // Radeon Pro 5300M" does not. The other patterns may stand anywhere in it.
  return has("uhd graphics") || has("hd graphics") || has("iris") ||
         std::string_view(n).ends_with("radeon graphics") || has("basic display") ||
         has("remote display") || has("displaylink");
}

std::string gpu_from_displays(std::string_view displays_report) {
  static constexpr std::string_view kPrefix = "Chipset Model:";
  std::vector<std::string> values;
  for (std::string_view line : lines(displays_report)) {
    std::string_view t = trim(line);
    if (char_count(t) < kPrefix.size() || !t.starts_with(kPrefix)) continue;
    std::string_view v = trim(t.substr(kPrefix.size()));
    if (!v.empty()) values.emplace_back(v);
  }
  // Several adapters can share one line ("A | B"), so the joined text is split again.
  std::string joined = join(values, " | ");
  std::vector<std::string> kept;
  for (std::string_view piece : split(joined, '|')) {
    piece = trim(piece);
    if (piece.empty()) continue;
    std::string lower = ascii_lower(piece);
    // Names that differ only in case are duplicates and the first spelling stays, so two identical
    // adapters appear once.
    bool seen = std::any_of(kept.begin(), kept.end(),
                            [&](const std::string& k) { return ascii_lower(k) == lower; });
    if (!seen) kept.emplace_back(piece);
  }
  // Has to come before the cut to two, or a discrete adapter listed third would be lost; the
  // stable form keeps the report's order within each group. "Intel UHD Graphics 630", "AMD Radeon
  // Pro 5300M" and a DisplayLink adapter become "AMD Radeon Pro 5300M | Intel UHD Graphics 630".
  std::stable_partition(kept.begin(), kept.end(),
                        [](const std::string& name) { return !is_integrated(name); });
  if (kept.size() > 2) kept.resize(2);
  return join(kept, " | ");
}

// Takes the last path component of each line that ends in ".dmg" and looks for an id among its
// dash-separated pieces. "Tolk-1.2.0-0a1b2c3 (2).dmg" loses the ending and the " (2)", splits into
// "Tolk", "1.2.0" and "0a1b2c3", and yields "0a1b2c3", which has 7 lowercase hex digits.
std::optional<std::string> build_id_from_hdiutil_info(std::string_view hdiutil_info) {
  std::vector<std::string> candidates;
  for (std::string_view line : lines(hdiutil_info)) {
    std::string_view t = trim(line);
    std::size_t sep = t.find_last_of("/\\");
    std::string_view comp = sep == std::string_view::npos ? t : t.substr(sep + 1);
    if (comp.size() < 4 || ascii_lower(comp.substr(comp.size() - 4)) != ".dmg") continue;
    std::string_view stem = comp.substr(0, comp.size() - 4);
    // A second download of the same image is named "... (2).dmg".
    std::string_view s = trim_end(stem);
    if (s.ends_with(')')) {
      std::size_t open = s.rfind('(');
      // The length leaves out both parentheses. Only digits between them mark a copy, so "()" or
      // "(beta)" stays part of the name.
      if (open != std::string_view::npos && all_digits(s.substr(open + 1, s.size() - open - 2)))
        stem = trim_end(s.substr(0, open));
    }
    auto pieces = split(stem, '-');
    if (pieces.empty() || pieces[0] != "Tolk") continue;
    // Searches from the end, so the last piece of a fitting length wins. The index is unsigned,
    // and stopping at 1 both skips the "Tolk" piece and keeps it from wrapping below zero.
    for (std::size_t i = pieces.size() - 1; i >= 1; --i) {
      std::string_view p = pieces[i];
      if ((p.size() == 7 || p.size() == 12 || p.size() == 32) && is_hex_lower(p)) {
        candidates.emplace_back(p);
        break;
      }
    }
  }
  // Sorting puts equal ids side by side, which std::unique needs. One image listed on several
  // lines then counts once, while two different ids are ambiguous and give no result.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() != 1) return std::nullopt;
  return candidates.front();
}

std::optional<std::string> hdiutil_info() {
  try {
    ProcessSpec spec;
    spec.program = sys_paths::get("hdiutil");
    spec.args = {"info"};
    spec.timeout = kHdiutilTimeout;
    spec.capture_stderr = false;
    ProcessResult r = process_runner().run(spec);
    if (!r.success() || !is_valid_utf8(r.out)) return std::nullopt;
    return r.out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> resolve_build_id() {
  std::lock_guard l(g_build_id_mu);
  if (!g_build_id) {
    auto info = hdiutil_info();
    // The conditional has the type std::optional<std::string>, so the outer optional receives a
    // value even when no id was found. Assigning a bare std::nullopt would clear the outer one
    // instead, and the tool would run again at the next call.
    g_build_id = info ? build_id_from_hdiutil_info(*info) : std::nullopt;
  }
  return *g_build_id;
}

void reset_build_id_for_tests() {
  std::lock_guard l(g_build_id_mu);
  g_build_id.reset();
}

// ---- Gathering ----

MachineContext MachineContext::gather_with_build_id(std::optional<std::string> build_id) {
  MachineContext c;
  c.platform = kPlatform;
  c.arch = kArch;

  // The empty fallbacks let the parser see which part is missing: with no product name and version
  // "14.5" the result is "14.5", not "Unknown 14.5".
  std::string product_name = run_quick("sw_vers", {"-productName"}, "");
  std::string product_version = run_quick("sw_vers", {"-productVersion"}, "");
  c.os_version = os_version_from(product_name, product_version);
  c.cpu = run_quick("sysctl", {"-n", "machdep.cpu.brand_string"}, "Unknown");
  c.cpu_cores = run_quick("sysctl", {"-n", "hw.logicalcpu"}, "Unknown");
  c.memory = memory_from_memsize(run_quick("sysctl", {"-n", "hw.memsize"}, ""));
  c.hardware_id =
      hardware_id_from_ioreg(run_quick("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}, ""));
  // Set in every gather, with or without an id, because is_fresh rejects a record that lacks it.
  c.machine_id_source = c.hardware_id ? "hardware" : "fallback";

  std::string hw_model = run_quick("sysctl", {"-n", "hw.model"}, "");
  std::string hardware_report = run_quick("system_profiler", {"SPHardwareDataType"}, "");
  c.model = model_from(hardware_report, hw_model);

  std::string listing = run_quick("df", {"-Ph", kDataVolume}, "");
  // Fewer than two lines means the listing has no data row, so the root volume is asked instead;
  // disk_size_from_df accepts either mount point.
  if (lines(listing).size() < 2) listing = run_quick("df", {"-Ph", kRootVolume}, "");
  c.disk = disk_size_from_df(listing);

  c.disk_media = gather_disk_media();
  c.gpu = gather_gpu();
  c.build_id = std::move(build_id);
  // Stamped after the last tool has run, so the record's age does not include the time the gather
  // took.
  c.gathered_at = rfc3339(clock().now());
  return c;
}

// ---- The cache file ----

void to_json(json& j, const MachineContext& ctx) { context_to_json(j, ctx); }
void to_json(ojson& j, const MachineContext& ctx) { context_to_json(j, ctx); }
void to_json(json& j, const MachineFacts& f) { facts_to_json(j, f); }
void to_json(ojson& j, const MachineFacts& f) { facts_to_json(j, f); }

std::string machine_context_file_text(const MachineContext& ctx) {
  ojson j;
  to_json(j, ctx);
  return tolk::to_pretty(j);
}

std::optional<MachineContext> parse_machine_context(std::string_view text) {
  auto r = CacheRecord::parse(text);
  if (!r) return std::nullopt;
  const json& j = r->object();

  MachineContext c;
  c.platform = r->required("platform");
  c.arch = r->required("arch");
  c.model = r->text_or_empty("model");
  c.os_version = r->text_or_empty("os_version");
  c.cpu = r->text_or_empty("cpu");
  c.cpu_cores = r->text_or_empty("cpu_cores");
  c.memory = r->text_or_empty("memory");
  c.disk = r->text_or_empty("disk");
  c.disk_media = r->optional_text("disk_media");
  c.gpu = r->optional_text("gpu");
  c.build_id = r->optional_text("build_id");
  c.hardware_id = r->optional_text("hardware_id");
  c.machine_id_source = r->optional_text("machine_id_source");
  c.windows_elevation = r->optional_text("windows_elevation");
  // These members are read without the record's own readers, so ok() knows nothing of their errors
  // and they need a check of their own. One unusable member rejects the whole text.
  if (auto it = j.find("windows_install"); it != j.end() && !it->is_null()) {
    auto loc = get_string(*it, "location");
    auto msi = get_bool(*it, "msi_registered");
    auto nsis = get_bool(*it, "nsis_registered");
    if (!loc || !msi || !nsis) return std::nullopt;
    c.windows_install = WindowsInstall{*loc, *msi, *nsis};
  }
  c.gathered_at = r->required("gathered_at");
  // The readers above only set a flag, so this test has to follow the last of them.
  if (!r->ok()) return std::nullopt;
  return c;
}

bool is_fresh(const MachineContext& ctx) {
  // Tests for presence, not content: a gather stores empty text for an unknown disk medium or
  // adapter, and that still counts as complete.
  if (!ctx.disk_media || !ctx.gpu || !ctx.machine_id_source) return false;
  auto at = parse_rfc3339(ctx.gathered_at);
  if (!at) return false;
  // Whole seconds with the fraction cut off: at 86399.9 seconds the age is 86399 and the record is
  // fresh, at 86400 it is stale.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock().now() - *at).count();
  return age < kMachineContextMaxAgeSecs;
}

// Takes no lock itself, which is what allows the functions below to call it while they hold
// gather_lock.
std::optional<MachineContext> MachineContext::load(const std::filesystem::path& data_dir) {
  auto bytes = read_file(data_dir / kMachineContextFile);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_machine_context(*bytes);
}

void MachineContext::save(const MachineContext& ctx, const std::filesystem::path& data_dir) {
  std::string text;
  try {
    // The text is complete before the file is touched, so a failure here leaves the previous cache
    // in place.
    text = machine_context_file_text(ctx);
  } catch (const std::exception& e) {
    log_line("warn", std::string("Failed to serialize machine context: ") + e.what());
    return;
  }
  if (auto ec = write_atomic(data_dir / kMachineContextFile, text))
    log_line("warn", "Failed to save machine context cache: " + ec.message());
}

MachineContext MachineContext::load_or_gather(const std::filesystem::path& data_dir) {
  // A first look without the lock, so a caller with a usable cache does not wait behind a running
  // gather. Age is not checked.
  if (auto cached = load(data_dir)) return *cached;
  std::lock_guard l(gather_lock());
  // Another caller may have gathered while this one waited for the lock.
  if (auto cached = load(data_dir)) return *cached;
  MachineContext fresh = gather_with_build_id(resolve_build_id());
  save(fresh, data_dir);
  // Returned even when the save failed; the next call then finds no cache and gathers again.
  return fresh;
}

void MachineContext::refresh_if_stale(const std::filesystem::path& data_dir) {
  // Locked before the file is read, so a second caller that had to wait sees the record just saved
  // and returns without running tools. The mutex is not recursive: calling load_or_gather from
  // here could deadlock.
  std::lock_guard l(gather_lock());
  auto cached = load(data_dir);
  if (!cached) {
    save(gather_with_build_id(resolve_build_id()), data_dir);
    return;
  }
  // An absent build id is carried on like a found one, so a stale record without an id stays
  // without it; resolve_build_id() is used only when no record could be loaded.
  if (is_fresh(*cached)) return;
  // The build id found at the first gather is carried on; the image listing is not run again.
  save(gather_with_build_id(cached->build_id), data_dir);
}

}  // namespace tolk::machine
