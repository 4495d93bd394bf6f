#pragma once
// The protected-resource gate: refuses a shell command or a file move that would touch the
// user's Keychain and saved secrets, the privacy database, SSH/GPG/cloud credentials, the
// authentication daemons, FileVault, SIP, Gatekeeper, the boot configuration or the whole
// login session. Forms the gate cannot read (substitutions, eval, xargs, shell code inside
// AppleScript, a variable in command position) are refused when they name such a resource.
//
// Pure functions: they read only their arguments, start nothing, touch no file, never fail.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolk-tools/shell_read.hpp"

namespace tolk::tools::safety {

// The answer of the protected-resource, trash-route and persistence gates.
struct ResourceDecision {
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

// Fixed refusals (the standard one is built by `gated`).
extern const std::string_view KEYCHAIN_SECRET_MESSAGE;
extern const std::string_view LOGIN_SESSION_MESSAGE;
extern const std::string_view APPLESCRIPT_MESSAGE;
extern const std::string_view OBFUSCATION_MESSAGE;

// --- entry points --------------------------------------------------------------------

ResourceDecision resource_gate(std::string_view command, std::string_view home,
                               const GateContext* context = nullptr);
// The first path with a sacred tag decides.
ResourceDecision resource_gate_paths(std::span<const std::string> paths, std::string_view home,
                                     const GateContext* context = nullptr);
// The whole check sequence at a nesting depth (0 at the top; scripts recurse below 8).
ResourceDecision resource_gate_at(std::string_view command, std::string_view home,
                                  const GateContext* context, int depth);

// --- refusals ------------------------------------------------------------------------

// The resource phrase of a tag for the standard refusal.
std::string_view resource_phrase(std::string_view tag);
// Allow when the context clears the tag; otherwise the standard refusal for it.
ResourceDecision gated(std::string_view tag, const GateContext* context);
// Allow when the context clears the tag; otherwise the given message unchanged.
ResourceDecision gated_msg(std::string_view tag, const GateContext* context,
                           std::string_view message);
// Always gated, tag "keychain-secret"; no context is consulted.
ResourceDecision secret_refusal();

// --- the readings the checks are built from ------------------------------------------

// The tag of the first sacred root the path lies in, is, or is an ancestor of; Keychain
// files anywhere count as `keychain`.
std::optional<std::string> sacred_tag_for_path(std::string_view path, std::string_view home);

enum class SecurityUse : std::uint8_t { ReadsOnly, Modifies, Reveals, NotSecurity };
// How a `security` invocation uses the Keychain (leader must be exactly "security").
SecurityUse security_use(std::string_view leader, Args args);

// The word is `security` (after normalize_leader, ASCII case ignored) or `security$...`.
bool word_is_security(std::string_view word);
// Would these arguments, read the way getopt reads them, set one of `option_letters`?
// Letters in `value_letters` take a value; an operand with `$` and no `/` may be an option.
bool getopt_sets_any(Args args, std::string_view option_letters, std::string_view value_letters);
// The clause's first word is a text-search or text-viewing program (grep, sed, man, ...).
bool clause_searches_text(std::span<const std::string> words);
// AppleScript `do shell script` that runs `security` or names a sacred resource.
bool osascript_runs_protected_shell(std::string_view text);
// The text names `security` as a word, or mentions a protected resource anywhere.
bool references_sacred_token(std::string_view text);
// Substitutions, process substitution, xargs, eval, or a variable in command position.
bool looks_obfuscated(std::string_view text);

namespace launchctl_domain_teardown {
// `launchctl bootout` with only a whole domain (system, gui/501, ...) as target, also inside
// substitutions, shell payloads and xargs. False at once when depth is above 8.
bool walk(std::string_view text, int depth);
}  // namespace launchctl_domain_teardown

// Commands cut at `;`, newline, `|`, `||` and `&&` outside quotes; `#` comments dropped.
// None when a quote is left open.
std::optional<std::vector<std::string>> split_commands_quote_aware(std::string_view text);
// The command list the per-command checks walk (quote-aware where possible, grep-family
// commands kept whole).
std::vector<std::string> split_commands_for_resource_gate(std::string_view text);

// --- payload forms the gates look through --------------------------------------------

// Scripts a command hands on: the inline script of sh/zsh/bash (any option cluster carrying
// `c`), the joined arguments of `eval`, the script of cmd `/c` and PowerShell `-command`.
std::vector<std::string> nested_scripts(const LeaderAndArgs& command);
// The same, read from a simple command's text: also the script a here-string hands to a
// shell (`bash <<< '...'`).
std::vector<std::string> nested_scripts(std::string_view simple_command);
// Commands an argument-list runner starts: the command of `xargs` and each `-exec`,
// `-execdir`, `-ok` and `-okdir` command of `find`, with their wrappers looked through.
std::vector<LeaderAndArgs> launched_commands(const LeaderAndArgs& command);

// Targets of the output redirections among `tokens`: a token starting with `&` or digits
// followed by `>`; its target is the rest after those and the `>` run, or else the next
// token. A redirection that is the last token has no target and is left out.
std::vector<std::string> output_redirect_targets(std::span<const std::string> tokens);
// The output redirection targets of a simple command, with redirections glued to a word
// (`echo x>~/.ssh/k`) cut off it first, the way a shell reads them: a `>` inside quotes
// (`echo 'a > ~/.ssh/k'`) redirects nothing.
std::vector<std::string> output_redirect_targets(std::string_view simple_command);

}  // namespace tolk::tools::safety
