#pragma once
// The system blocks of a conversation-turn request: the static prompt from the server policy,
// first and alone marked for the prompt cache, then one dynamic block rebuilt each turn
// (this Mac, uptime, date, knowledge index, learn mode, a just-finished onboarding scan, the
// user's language). Everything that varies sits after the cached prefix, so the prefix stays
// byte-for-byte the same across a conversation's requests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/types.hpp"

namespace tolk::agent {

using OptText = std::optional<std::string>;

// [static prompt with cache_control, dynamic_text(...) without].
std::vector<model::SystemBlock> system_prompt_blocks(std::string_view static_prompt, std::string_view current_system,
                                                     std::string_view knowledge_index, const OptText& locale,
                                                     std::string_view mode, const OptText& learn_prompt,
                                                     const OptText& seed_context);

// For the server-composed prompt: the dynamic block alone, as in the default mode (so never
// with the learn prompt).
std::vector<model::SystemBlock> dynamic_context_blocks(std::string_view current_system, std::string_view knowledge_index,
                                                       const OptText& locale, const OptText& seed_context);

// The dynamic text with this moment's uptime and date.
std::string dynamic_text(std::string_view current_system, std::string_view knowledge_index, const OptText& locale,
                         std::string_view mode, const OptText& learn_prompt, const OptText& seed_context);
// The same with the uptime and date given.
std::string dynamic_text_at(const model::TurnFacts& now, std::string_view current_system,
                            std::string_view knowledge_index, const OptText& locale, std::string_view mode,
                            const OptText& learn_prompt, const OptText& seed_context);

// Appends "\n\n" and the listing to the last block without cache_control; unchanged without a
// listing or without such a block.
std::vector<model::SystemBlock> with_hidden_tools(std::vector<model::SystemBlock> blocks, const OptText& listing);

}  // namespace tolk::agent
