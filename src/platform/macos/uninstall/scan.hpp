#pragma once
// The uninstall scan: turns the words the customer used for an app (its name, its ".app" path
// or its bundle id) into a `Scan`. It finds the bundle, refuses apps that must not be removed,
// lets discovery collect what the app left around the computer, turns each find into a row,
// measures the rows within the time budget, and adds groups, totals and the uninstaller note.
//
// The promises:
// - Nothing on the computer changes: the scan lists, reads and runs the probes' read-only
//   commands.
// - One deadline (the call's moment plus the budget) bounds discovery and measurement.
// - The app itself is never demoted; user data is never recommended; a row that another copy
//   of the app, an incomplete search or a vendor's own uninstaller makes unsafe is kept.
// - A failure of discovery's worker threads ends the scan with "the scan stopped
//   unexpectedly: {}" and never escapes as an exception.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/macos/uninstall/model.hpp"
#include "platform/macos/uninstall/probe.hpp"

namespace tolk::uninstall {

// The budget the uninstall tool gives a scan.
inline constexpr std::chrono::seconds kScanBudget{8};
// How many entries a size walk reads between looks at the clock.
inline constexpr std::size_t kMeasureCheckEvery = 256;

using ScanResult = std::variant<Scan, std::string>;

[[nodiscard]] ScanResult scan(std::string_view query, const Roots& roots, const PkgUtil& pkgutil,
                              const BundleProbe& probe, std::chrono::nanoseconds budget);

namespace protection {

// The security or device-management vendor whose own uninstaller must remove the app.
[[nodiscard]] std::optional<std::string> vendor_name(std::string_view bundle_id);
// The id, ASCII-lowercased, equals the family or begins with it followed by ".".
[[nodiscard]] bool in_family_ci(std::string_view bundle_id, std::string_view family);
// The path is one of the folders that hold other apps' items (home, the Library folders the
// search walks, the application folders, ...), compared lowercased without trailing "/".
[[nodiscard]] bool is_bare_root(const std::filesystem::path& path, const Roots& roots);

}  // namespace protection

}  // namespace tolk::uninstall
