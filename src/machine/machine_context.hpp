#pragma once
// What the system knows about the Mac itself (model, OS, processor, memory, disk, graphics,
// hardware id, installer build id), gathered from the platform's tools and cached in
// "machine_context.json" in the data directory.
//
// Every operation blocks; gathering runs a dozen tools and can take seconds, so callers on
// the command pool run it as a blocking task. `load` only reads one small file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tolk::machine {

inline constexpr const char* kMachineContextFile = "machine_context.json";
// A cached record is gathered again once it is this old.
inline constexpr std::int64_t kMachineContextMaxAgeSecs = 86'400;

// Carried through reading and writing only; the macOS build never fills it.
struct WindowsInstall {
  std::string location;
  bool msi_registered = false;
  bool nsis_registered = false;
  bool operator==(const WindowsInstall&) const = default;
};

// The facts that travel with every model request: no identifiers, unknown values left out.
struct MachineFacts {
  std::string platform;
  std::string arch;
  std::optional<std::string> model;
  std::optional<std::string> os_version;
  std::optional<std::string> cpu;
  std::optional<std::string> cpu_cores;
  std::optional<std::string> memory;
  std::optional<std::string> disk;
  std::optional<std::string> disk_media;
  std::optional<std::string> gpu;
  bool operator==(const MachineFacts&) const = default;
};

struct MachineContext {
  std::string platform;
  std::string arch;
  std::string model;
  std::string os_version;
  std::string cpu;
  std::string cpu_cores;
  std::string memory;
  std::string disk;
  std::optional<std::string> disk_media;
  std::optional<std::string> gpu;
  std::optional<std::string> build_id;
  std::optional<std::string> hardware_id;
  std::optional<std::string> machine_id_source;
  std::optional<std::string> windows_elevation;
  std::optional<WindowsInstall> windows_install;
  std::string gathered_at;

  bool operator==(const MachineContext&) const = default;

  // Runs the tools and builds a new record. Never fails: a tool that fails leaves
  // "Unknown", empty text or an absent value in its field.
  static MachineContext gather_with_build_id(std::optional<std::string> build_id);
  // The cached record; absent when the file is missing, unreadable or not a valid record.
  static std::optional<MachineContext> load(const std::filesystem::path& data_dir);
  // Writes the cache whole; failures are printed as warnings, never reported further.
  static void save(const MachineContext& ctx, const std::filesystem::path& data_dir);
  // The cached record, however old, or a freshly gathered and saved one.
  static MachineContext load_or_gather(const std::filesystem::path& data_dir);
  // Gathers and saves again when the cache is missing, incomplete or 24 hours old.
  static void refresh_if_stale(const std::filesystem::path& data_dir);

  // Views; none runs a tool.
  MachineFacts wire_facts() const;
  std::string to_prompt_string() const;
  // One line of at most 200 characters, for the machine report.
  std::string to_compact() const;
};

// The file's bytes: two-space pretty JSON in field order, nulls for absent values, no
// final line feed.
std::string machine_context_file_text(const MachineContext& ctx);
// The strict reader behind `load`: a key twice, a wrong type or a missing platform, arch
// or gathered_at rejects the text.
std::optional<MachineContext> parse_machine_context(std::string_view text);
// True when the record has every field a current gather writes and is under 24 hours old
// (a gathered_at in the future counts as fresh).
bool is_fresh(const MachineContext& ctx);

// The record as a JSON value (keys sorted in `json`, in field order in `ojson`), absent
// optional values as null members.
void to_json(json& j, const MachineContext& ctx);
void to_json(ojson& j, const MachineContext& ctx);
// Facts as a JSON object: absent values are left out, keys in field order for `ojson`.
void to_json(json& j, const MachineFacts& f);
void to_json(ojson& j, const MachineFacts& f);

// The body of the frontend command get_machine_context: the cached record as a JSON
// object, or null before the first gather or when the cache is damaged. Never gathers.
json get_machine_context_command(const std::filesystem::path& data_dir);

// ---- The steps of a gather, pure so they can be checked against tool output ----

// "{name} {version}", whichever one is known, or "Unknown".
std::string os_version_from(std::string_view product_name, std::string_view product_version);
// hw.memsize in whole GiB ("16 GB"); "Unknown" unless the text is an unsigned 64-bit number.
std::string memory_from_memsize(std::string_view memsize);
// The IOPlatformUUID value of an ioreg listing.
std::optional<std::string> hardware_id_from_ioreg(std::string_view ioreg);
// "Model Name (hw.model)", either one alone, or "Unknown".
std::string model_from(std::string_view hardware_report, std::string_view hw_model);
// The size column of the data volume's (else the root's) line of `df -Ph`, or "Unknown".
std::string disk_size_from_df(std::string_view df_listing);
// "Fusion", "HDD", "SSD" or empty text, from `diskutil info`.
std::string disk_media_from_diskutil(std::string_view diskutil_info);
// Whether a graphics processor name names an integrated or virtual display adapter.
bool is_integrated(std::string_view gpu_name);
// Up to two adapter names from the display report, discrete first, joined by " | ".
std::string gpu_from_displays(std::string_view displays_report);
// The installer build id from the names of the mounted disk images, when exactly one
// candidate is found.
std::optional<std::string> build_id_from_hdiutil_info(std::string_view hdiutil_info);

// The disk-image listing (3 s deadline); absent on any failure or non-UTF-8 output.
std::optional<std::string> hdiutil_info();
// The process's build id, computed on the first call only; concurrent first callers wait
// for the one computation.
std::optional<std::string> resolve_build_id();
// Forgets the computed build id so a test can resolve it again.
void reset_build_id_for_tests();

}  // namespace tolk::machine
