/*
 * Turns one finished measurement into a tool result whose text and JSON tell the same story.
 * build_output sums the entries once with a capped addition and hands that figure to both
 * render_attribution and attach_anchor, so the gap in the prose and the gap in the data come from
 * the same numbers. Both branch on which anchor they got: a volume or a folder. No state is kept
 * between calls, and entries and skips appear in the order the caller passed them, so any sorting
 * must happen before.
 */
#include "platform/macos/disk_audit_report.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace tolk::platform::macos {

namespace {

constexpr std::uint64_t kKbPerMb = 1024;
constexpr std::uint64_t kKbPerGb = 1024 * 1024;

// Rounds to one decimal. The largest input human_kb can produce, 17592186044416.0, takes 16
// characters, so the buffer has ample room.
std::string one_decimal(double v, std::string_view unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::string(buf) + " " + std::string(unit);
}

// `s` padded with spaces on the left to `width` characters; never cut.
std::string right_align(const std::string& s, std::size_t width) {
  // The size test also keeps the unsigned subtraction from wrapping into a huge padding length.
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

}  // namespace

std::string_view privacy_skip_name(PrivacySkip s) {
  switch (s) {
    case PrivacySkip::NeedsPermission: return "needs_permission";
    case PrivacySkip::PersonalContent: return "personal_content";
    case PrivacySkip::NeedsFullDiskAccess: return "needs_full_disk_access";
  }
  // Reached only by a value outside the enumerators; without it the function would run off its
  // end, which is undefined behaviour.
  return "personal_content";
}

std::string_view privacy_skip_reason(PrivacySkip s) {
  switch (s) {
    case PrivacySkip::NeedsPermission: return "needs macOS permission Tolk doesn't have yet";
    case PrivacySkip::PersonalContent: return "personal folder — Tolk doesn't scan it";
    case PrivacySkip::NeedsFullDiskAccess:
      return "write-only to Tolk without Full Disk Access — it cannot be measured, only moved "
             "into. Size it from what you moved; never read it";
  }
  return "";
}

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares b with the room left above a, because a + b would already have wrapped by the time it
  // could be tested. For a = kMax - 1 the room is 1: b = 1 gives exactly kMax, b = 2 is capped to
  // it.
  return b > kMax - a ? kMax : a + b;
}

// Adds the sizes as they stand, so overlapping locations must have been taken out of each other
// beforehand.
std::uint64_t measured_kb(const std::vector<DiskEntry>& entries) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) sum = add_capped(sum, e.size_kb);
  return sum;
}

std::string human_kb(std::uint64_t kb) {
  // The unit is chosen before rounding: 1048575 KB is one short of a GB, so it is divided by 1024
  // and prints as "1024.0 MB".
  if (kb >= kKbPerGb) return one_decimal(static_cast<double>(kb) / static_cast<double>(kKbPerGb), "GB");
  if (kb >= kKbPerMb) return one_decimal(static_cast<double>(kb) / static_cast<double>(kKbPerMb), "MB");
  return std::to_string(kb) + " KB";
}

// Each branch returns without a final line break, since build_output continues the last line with
// the mode label and the scan time.
std::string render_attribution(std::uint64_t measured, const std::optional<Anchor>& anchor) {
  const std::string m = human_kb(measured);
  std::string out = "=== Disk Space Audit ===\n";
  if (!anchor) {
    return out + "Found by this audit: " + m +
           " — a PARTIAL SUM of the locations listed below. This is NOT a disk total and NOT any "
           "folder's full contents.\nNo figure here says how much is unaccounted for. Never present "
           "this as a total.";
  }
  if (const auto* v = std::get_if<VolumeAnchor>(&*anchor)) {
    out += "Disk: " + human_kb(v->used_kb) + " used of " + human_kb(v->total_kb) + " (" +
           human_kb(v->free_kb) + " free)\nFound by this audit: " + m;
    // Must be tested before the gap is computed: with 1024 used and 2048 measured, the unsigned
    // subtraction below would wrap to an enormous gap.
    if (v->used_kb < measured) {
      out += "\nINCONSISTENT: this audit measured " + m + " but the disk reports only " +
             human_kb(v->used_kb) +
             " in use. The measurement is stale (space freed since it ran) or double-counted. "
             "Treat NEITHER figure as settled — re-run the audit before drawing a conclusion, and "
             "do not tell the user the disk is fully accounted for.";
    } else if (v->used_kb == measured) {
      // Also takes the case where both figures are 0, so the division below has a used size of at
      // least 1.
      out += "\nUNATTRIBUTED: none — this audit accounts for everything in use.";
    } else {
      const std::uint64_t gap = v->used_kb - measured;
      // A gap of 26214400 KB in 104857600 KB used gives 25. The percentage is whole, so a gap
      // under half a percent reads "0%" beside its real size.
      const double pct = std::round(static_cast<double>(gap) / static_cast<double>(v->used_kb) * 100.0);
      out += "\nUNATTRIBUTED: " + human_kb(gap) + " (" + std::to_string(static_cast<long long>(pct)) +
             "% of what is in use) — this audit did NOT find where this went.\nDo NOT describe the " +
             m +
             " as the contents of the disk and do NOT call it a total; it is a sum of the locations "
             "below. The unattributed figure is the finding — account for it before proposing a "
             "cleanup.";
    }
    return out;
  }
  const auto& f = std::get<FolderAnchor>(*anchor);
  out += f.path + " holds " + human_kb(f.kb) + "\nFound by this audit: " + m;
  // A folder total at or below the measured sum adds no line, unlike the volume case, which
  // reports a smaller total as inconsistent.
  if (f.kb > measured) {
    out += "\nUNATTRIBUTED: " + human_kb(f.kb - measured) + " — inside " + f.path +
           " but not in the list below (items under the size threshold, or a child that could not "
           "be read).";
  }
  return out;
}

std::string render_skipped(const std::vector<SkipEntry>& skips) {
  if (skips.empty()) return "";
  std::string out =
      "\nNot measured, and NOT part of the figure above — tell the user, don't omit it:";
  bool permission = false;
  for (const auto& s : skips) {
    out += "\n  (not checked)  " + s.label + "  — " + std::string(privacy_skip_reason(s.reason));
    // One skip that needs permission is enough to bring the hint, and it is printed once after the
    // whole list; the other two reasons do not trigger it.
    permission = permission || s.reason == PrivacySkip::NeedsPermission;
  }
  if (permission) {
    out +=
        "\n  ^ These are often the biggest item on a full disk, so they are the first place to "
        "look for the unattributed space above. Name which folder is missing; never present the "
        "figure as the whole picture.";
  }
  return out;
}

std::string entry_line(const DiskEntry& e) {
  return "  " + right_align(human_kb(e.size_kb), 10) + "  " + e.label + "  (" + e.path + ")";
}

nlohmann::json entries_json(const std::vector<DiskEntry>& entries) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : entries) {
    arr.push_back({{"label", e.label}, {"path", e.path}, {"size_human", human_kb(e.size_kb)},
                   {"size_kb", e.size_kb}});
  }
  return arr;
}

nlohmann::json skipped_json(const std::vector<SkipEntry>& skips) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : skips) {
    arr.push_back({{"label", s.label}, {"reason", std::string(privacy_skip_name(s.reason))}});
  }
  return arr;
}

void attach_anchor(nlohmann::json& data, const Anchor& anchor, std::uint64_t measured) {
  std::uint64_t anchor_kb = 0;
  if (const auto* v = std::get_if<VolumeAnchor>(&anchor)) {
    anchor_kb = v->used_kb;
    data["disk_total_kb"] = v->total_kb;
    data["disk_free_kb"] = v->free_kb;
  } else {
    anchor_kb = std::get<FolderAnchor>(anchor).kb;
  }
  // Clamped to 0 when more was measured than the anchor holds. The data then shows that case only
  // through anchor_kb being below measured_kb.
  const std::uint64_t unattributed = anchor_kb > measured ? anchor_kb - measured : 0;
  data["anchor_kb"] = anchor_kb;
  data["unattributed_kb"] = unattributed;
  data["unattributed_human"] = human_kb(unattributed);
}

tools::ToolResult build_output(const std::vector<DiskEntry>& entries,
                               const std::optional<std::string>& mode_label,
                               const std::optional<std::string>& scan_time,
                               const std::vector<SkipEntry>& skips,
                               const std::optional<Anchor>& anchor) {
  const std::uint64_t measured = measured_kb(entries);
  std::string head = render_attribution(measured, anchor);
  if (mode_label) head += "  " + *mode_label;
  if (scan_time) head += "  [scanned: " + *scan_time + "]";

  std::string text = head + "\n";
  if (entries.empty()) {
    text += "\nNo significant space usage found.";
  } else {
    for (const auto& e : entries) text += "\n" + entry_line(e);
  }
  // Added even without skips, in which case the text simply ends in a line break.
  text += "\n" + render_skipped(skips);

  tools::ToolResult r;
  r.output = std::move(text);
  r.data = nlohmann::json::object();
  r.data["measured_kb"] = measured;
  r.data["measured_human"] = human_kb(measured);
  r.data["entries"] = entries_json(entries);
  r.data["skipped"] = skipped_json(skips);
  // Without an anchor the gap keys are absent, so a reader can tell an unknown gap from a gap of
  // 0.
  if (anchor) attach_anchor(r.data, *anchor, measured);
  return r;
}

}  // namespace tolk::platform::macos
