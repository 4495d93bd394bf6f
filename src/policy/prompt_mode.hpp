#pragma once
// Which system prompt a session's turns use. In client-prompt mode the turn sends the
// policy's static prompt itself; in server-prompt mode the backend composes the prompt. A
// session keeps the first mode that was decided for it for its whole life, so a flag turned
// on or off later never moves a conversation that is under way.
#include <filesystem>
#include <optional>

#include "policy/fetch.hpp"

namespace tolk::policy {

// This turn's candidate: false (client prompt) when an active local override keeps the client
// prompt; otherwise none without a valid policy, else whether the remote flag "server_prompt"
// is present and true.
std::optional<bool> server_prompt_candidate(const std::filesystem::path& data_dir, const Caps& caps);

// Whether this turn uses the server prompt. A session that has decided keeps its choice; an
// undecided one stores a known candidate, or uses the client prompt for this turn only.
bool settle_server_prompt(std::optional<bool>& session_choice, std::optional<bool> candidate);

}  // namespace tolk::policy
