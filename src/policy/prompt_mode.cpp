/*
 * Works out a turn's prompt mode from the local override, then the remote flags, and fixes the
 * first known answer for the session.
 */
#include "policy/prompt_mode.hpp"

#include "policy/accessors.hpp"
#include "policy/policy_override.hpp"

namespace tolk::policy {

std::optional<bool> server_prompt_candidate(const std::filesystem::path& data_dir, const Caps& caps) {
  if (auto o = policy_override::load(data_dir); o && o->client_prompt()) return false;
  auto flags = remote_flags(data_dir, caps);
  if (!flags) return std::nullopt;
  auto it = flags->find("server_prompt");
  return it != flags->end() && it->second;
}

bool settle_server_prompt(std::optional<bool>& session_choice, std::optional<bool> candidate) {
  if (session_choice) return *session_choice;
  // Stores nothing, so a later turn with a known candidate can still decide.
  if (!candidate) return false;
  session_choice = candidate;
  return *candidate;
}

}  // namespace tolk::policy
