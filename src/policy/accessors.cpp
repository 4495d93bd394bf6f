/*
 * Answers each policy question by fetching the shared cached record, validating its artifact
 * against the caller's capabilities and copying out just the part asked for. Validation runs on
 * every call, so the same file can count as valid for one set of capabilities and as absent for
 * another. The local override is merged in two places under different conditions: the prompt needs
 * a usable artifact first, while the tool list takes the override's additions even without one.
 */
#include "policy/accessors.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/text.hpp"
#include "policy/policy_override.hpp"

namespace tolk::policy {

namespace {

// The cached artifact when it passes the check now; null when it does not. Shared, so that each
// reader copies only the part it answers with.
std::shared_ptr<const PolicyArtifact> valid_artifact(const std::filesystem::path& data_dir, const Caps& caps) {
  auto cached = load_cached_shared(data_dir);
  if (!cached || validate(cached->artifact, caps)) return nullptr;
  // The pointer aims at the artifact inside the record but shares ownership of the whole record,
  // so it stays good after the cache has moved on to a newer file.
  return {cached, &cached->artifact};
}

bool blank(const std::string& s) { return trim(s).empty(); }

}  // namespace

bool cached_is_valid(const std::filesystem::path& data_dir, const Caps& caps) {
  return valid_artifact(data_dir, caps) != nullptr;
}

std::optional<std::string> static_prompt(const std::filesystem::path& data_dir, const Caps& caps) {
  auto cached = load_cached_shared(data_dir);
  if (!cached) return std::nullopt;
  if (auto why = validate(cached->artifact, caps)) {
    log_line("policy", "ignoring cached artifact v" + cached->artifact.version +
                           " (no valid policy \u2192 outage): " + *why);
    return std::nullopt;
  }
  if (blank(cached->artifact.static_prompt)) return std::nullopt;
  std::string prompt = cached->artifact.static_prompt;
  // Presence counts, not length: an empty append still adds the separator, so "You are Tolk."
  // becomes "You are Tolk.\n\n".
  if (auto o = policy_override::load(data_dir); o && o->static_prompt_append)
    prompt += "\n\n" + *o->static_prompt_append;
  return prompt;
}

std::optional<std::string> learn_prompt(const std::filesystem::path& data_dir, const Caps& caps) {
  auto a = valid_artifact(data_dir, caps);
  if (!a || !a->learn_prompt || blank(*a->learn_prompt)) return std::nullopt;
  return a->learn_prompt;
}

std::optional<std::map<std::string, bool>> remote_flags(const std::filesystem::path& data_dir, const Caps& caps) {
  auto a = valid_artifact(data_dir, caps);
  if (!a) return std::nullopt;
  return a->flags;
}

std::optional<json> i18n_bundles(const std::filesystem::path& data_dir, const Caps& caps) {
  auto a = valid_artifact(data_dir, caps);
  if (!a) return std::nullopt;
  return a->i18n;
}

std::vector<std::string> deferred_tools(const std::filesystem::path& data_dir, const Caps& caps) {
  auto a = valid_artifact(data_dir, caps);
  if (!a) return {};
  return a->deferred_tools;
}

std::vector<std::string> activated_tools(const std::filesystem::path& data_dir, const Caps& caps) {
  std::vector<std::string> tools;
  if (auto a = valid_artifact(data_dir, caps)) tools = a->requires_tools;
  if (auto o = policy_override::load(data_dir)) {
    // The search covers the growing list, so a name the override repeats goes in once. With
    // [shell_run] from the artifact and [wifi_scan, shell_run, wifi_scan] added, all of them
    // capabilities, the result is [shell_run, wifi_scan].
    for (const auto& name : o->requires_tools_add) {
      const bool capability = std::find(caps.begin(), caps.end(), name) != caps.end();
      const bool listed = std::find(tools.begin(), tools.end(), name) != tools.end();
      if (capability && !listed) tools.push_back(name);
    }
  }
  return tools;
}

bool needs_admin_routing_gate(const std::filesystem::path& data_dir, const Caps& caps) {
  auto a = valid_artifact(data_dir, caps);
  return a && a->needs_admin_routing;
}

bool tolk_attributed_elevation_gate(const std::filesystem::path& data_dir, const Caps& caps) {
  auto a = valid_artifact(data_dir, caps);
  return a && a->tolk_attributed_elevation;
}

}  // namespace tolk::policy
