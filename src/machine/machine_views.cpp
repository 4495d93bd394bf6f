// The read-only views of a MachineContext and the get_machine_context command.
#include <algorithm>
#include <exception>

#include "core/text.hpp"
#include "machine/machine_context.hpp"

namespace tolk::machine {

namespace {

// Renders a machine context as wire facts, prompt lines, a one-line summary of at most 200
// characters, and JSON for a command. The first three share one filter that drops empty and
// "Unknown" values; platform and arch go into the facts and the prompt unfiltered. The command
// reads the cache file and does not start a gather.
constexpr std::size_t kCompactMaxChars = 200;
constexpr std::size_t kCompactSeparatorChars = 3;
// A part shorter than this is never cut; a cut part keeps at least kCompactMinKeep chars.
constexpr std::size_t kCompactMinCutLen = 10;
constexpr std::size_t kCompactMinKeep = 8;

// "Unknown" is what a gather writes when a tool failed; views drop it like empty text.
bool known(std::string_view v) { return !v.empty() && v != "Unknown"; }

std::optional<std::string> if_known(const std::string& v) {
  return known(v) ? std::optional(v) : std::nullopt;
}

std::optional<std::string> if_known(const std::optional<std::string>& v) {
  return v && known(*v) ? v : std::nullopt;
}

}  // namespace

// Only the fields copied here leave with the facts, which keeps the hardware and build ids out. A
// GPU equal to the CPU is kept, unlike in the two texts.
MachineFacts MachineContext::wire_facts() const {
  MachineFacts f;
  f.platform = platform;
  f.arch = arch;
  f.model = if_known(model);
  f.os_version = if_known(os_version);
  f.cpu = if_known(cpu);
  f.cpu_cores = if_known(cpu_cores);
  f.memory = if_known(memory);
  f.disk = if_known(disk);
  f.disk_media = if_known(disk_media);
  f.gpu = if_known(gpu);
  return f;
}

std::string MachineContext::to_prompt_string() const {
  std::string out = "Platform: " + platform + " (" + arch + ")";
  auto line = [&](const char* label, const std::string& value) {
    // The line feed goes in front, so the text ends without one.
    if (known(value)) out += std::string("\n") + label + ": " + value;
  };
  line("Model", model);
  line("OS Version", os_version);
  line("CPU", cpu);
  line("CPU Cores", cpu_cores);
  line("Memory", memory);
  line("Disk", disk);
  line("Disk Type", disk_media.value_or(""));
  std::string graphics = gpu.value_or("");
  if (graphics != cpu) line("GPU", graphics);
  return out;
}

std::string MachineContext::to_compact() const {
  std::string graphics = gpu.value_or("");
  if (graphics == cpu) graphics.clear();
  // The order here is the order shown, and it also settles which of two equally long parts is cut
  // first.
  const std::pair<std::string, const char*> candidates[] = {
      {model, ""},      {cpu, ""},        {cpu_cores, " cores"},
      {memory, " RAM"}, {graphics, ""},   {disk, " disk"},
      {disk_media.value_or(""), ""},      {os_version, ""},
      {arch, ""},
  };
  // Lengths are in characters, so the parts are kept as code points while they are cut.
  std::vector<std::u32string> parts;
  // The bare value is tested before its suffix is added; "Unknown cores" would pass the filter.
  for (const auto& [value, suffix] : candidates)
    if (known(value)) parts.push_back(to_code_points(value + suffix));
  // Also keeps parts.size() - 1 below from wrapping around.
  if (parts.empty()) return "";

  auto total = [&] {
    std::size_t n = kCompactSeparatorChars * (parts.size() - 1);
    for (const auto& p : parts) n += p.size();
    return n;
  };
  for (std::size_t sum = total(); sum > kCompactMaxChars; sum = total()) {
    std::size_t longest = 0;
    for (std::size_t i = 1; i < parts.size(); ++i)
      if (parts[i].size() >= parts[longest].size()) longest = i;  // the last of equals
    std::u32string& part = parts[longest];
    if (part.size() < kCompactMinCutLen) break;
    // One character is reserved for the ellipsis: a sum of 260 gives an excess of 61, so a part of
    // 150 keeps 89 and the total becomes 200.
    std::size_t excess = sum - (kCompactMaxChars - 1);
    std::size_t keep = part.size() > excess ? part.size() - excess : 0;
    keep = std::max(keep, kCompactMinKeep);
    part.resize(keep);
    part.push_back(U'\u2026');
  }

  std::u32string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += U" \u00B7 ";
    joined += parts[i];
  }
  if (joined.size() > kCompactMaxChars) joined.resize(kCompactMaxChars);
  return from_code_points(joined);
}

// A missing cache, an unreadable one and an exception all give the caller the same JSON null.
json get_machine_context_command(const std::filesystem::path& data_dir) {
  try {
    auto ctx = MachineContext::load(data_dir);
    if (!ctx) return nullptr;
    json j;
    to_json(j, *ctx);
    return j;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace tolk::machine
