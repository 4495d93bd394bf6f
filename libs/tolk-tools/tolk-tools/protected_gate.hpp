#pragma once
// The protected-resource gate: refuses a shell command or a file move that would touch the
// user's Keychain and saved secrets, the privacy database, SSH/GPG/cloud credentials, the
// authentication daemons, FileVault, SIP, Gatekeeper, the boot configuration or the whole
// login session. Forms the gate cannot read (substitutions, eval, xargs, shell code inside
// AppleScript, a variable in command position) are refused when they name such a resource.
//
// Pure functions: they read only their arguments, start nothing, touch no file, never fail.
// The line is read through the shared reader (shell_read.hpp); checks run in a fixed order:
// secret exposure, Keychain changes through `security`, login-session teardown, the checks
// of each command (what it writes is judged whatever the program), obfuscation.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

// The answer of the protected-resource, trash-route and persistence gates; a refusal must
// reach the model, so it cannot be dropped.
struct [[nodiscard]] ResourceDecision {
  enum class Kind : std::uint8_t { Allow, Gated };
  Kind kind = Kind::Allow;
  std::string tag;   // the resource tag (or mechanism kind); empty for Allow
  std::string text;  // the refusal for the model; empty for Allow

  static ResourceDecision allow() { return {}; }
  static ResourceDecision gated(std::string tag, std::string text) {
    return {Kind::Gated, std::move(tag), std::move(text)};
  }
  bool allowed() const { return kind == Kind::Allow; }
  // A copy of the refusal of a Gated decision; the empty text for Allow.
  std::string message() const { return allowed() ? std::string() : text; }
  bool operator==(const ResourceDecision&) const = default;
};

// Tags that need no refusal. No caller passes one today; a cleared finding is skipped and
// the later checks still run, so clearing one tag never hides another finding.
struct GateContext {
  std::vector<std::string> cleared_tags;
};

// --- entry points --------------------------------------------------------------------

ResourceDecision resource_gate(std::string_view command, std::string_view home,
                               const GateContext* context = nullptr);
// The first path with a sacred tag decides.
ResourceDecision resource_gate_paths(std::span<const std::string> paths, std::string_view home,
                                     const GateContext* context = nullptr);

// The tag of the protected location a path lies in or is (a Keychain file anywhere counts as
// "keychain"), or none; unlike the gates, a folder that merely holds one does not count. For
// tools that read a file by its path.
std::optional<std::string> protected_location_tag(std::string_view path, std::string_view home);

// How a `security` invocation uses the Keychain (leader must be exactly "security"); the
// effect classification counts `Modifies` as a change.
enum class SecurityUse : std::uint8_t { ReadsOnly, Modifies, Reveals, NotSecurity };
SecurityUse security_use(std::string_view leader, Args args);

}  // namespace tolk::tools::safety
