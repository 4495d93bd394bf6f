#pragma once
// The local override: "policy.override.json" in the data directory, written by a person on
// this computer, never by the application. It can add tools to the activated set, append
// text to the static prompt and keep sessions on the client-side prompt.
//
// The file is taken whole or not at all: a key outside the four, a key twice, a value of the
// wrong type, text that is not JSON or not UTF-8, or anything after the object makes it not
// valid, and it is then ignored as a whole (the server policy alone applies). What the loader
// finds is announced on standard error ("[policy-override] ...") once per state: a line is
// printed when it differs from the last one printed, so a file that breaks, mends or changes
// is reported once and the many calls in between stay quiet.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolk::policy {

inline constexpr const char* kPolicyOverrideFile = "policy.override.json";

struct PolicyOverride {
  std::vector<std::string> requires_tools_add;      // further tools to activate
  std::optional<std::string> static_prompt_append;  // after the static prompt and a blank line
  std::optional<bool> force_client_prompt;          // keep new sessions on the client prompt
  std::optional<std::string> note;                  // shown in the log line only

  // Active when it adds tools or carries an append (an empty one counts).
  bool active() const { return !requires_tools_add.empty() || static_prompt_append.has_value(); }
  // `force_client_prompt` when given, else whether an append is present.
  bool client_prompt() const { return force_client_prompt.value_or(static_prompt_append.has_value()); }
  bool operator==(const PolicyOverride&) const = default;
};

namespace policy_override {

// Reads the file as a PolicyOverride; throws tolk::Error with the reason (for a foreign key
// it names the accepted ones).
PolicyOverride parse(std::string_view text);

// The active override, or none: missing or unreadable (silently), not valid, or not active.
std::optional<PolicyOverride> load(const std::filesystem::path& data_dir);

// Forgets what was announced (tests).
void reset_announcements();

}  // namespace policy_override

}  // namespace tolk::policy
