/*
 * Builds the text of the dynamic prompt by appending pieces to one string in a fixed order, then
 * wraps it as a model block. system_prompt_blocks and dynamic_context_blocks both go through
 * dynamic_text, which reads the current uptime and date and passes them to dynamic_text_at, where
 * the string is put together. with_hidden_tools works on finished blocks and picks its target by
 * the missing cache_control, so the marker must already be set when it runs.
 */
#include "agent/prompt_blocks.hpp"

#include "agent/machine_payload.hpp"
#include "core/text.hpp"

namespace tolk::agent {

namespace {

// Ends with a blank line, and the tail starts with one, so the seed text placed between them forms
// its own paragraph.
constexpr std::string_view kOnboardingHead =
    "\n\n## Onboarding diagnostic (just run)\nSeconds ago, an onboarding scan inspected this Mac and surfaced the "
    "findings below. The user is arriving straight from this scan to fix what you found.\n\n";
constexpr std::string_view kOnboardingTail =
    "\n\nOpen by acknowledging the specific finding(s) above in plain language and move directly toward fixing the "
    "real cause. Do NOT re-run a full diagnostic from scratch or ask the user to re-describe the problem \xE2\x80\x94 "
    "you already looked. You may still verify a specific detail with a tool when it's needed to act.";

// Matching is exact and case-sensitive: "es-ES", "EN" and "" all come out as English. The returned
// views point at string literals, so they stay valid after the argument is gone.
std::string_view language_name(std::string_view locale) {
  if (locale == "zh") return "Chinese (\xE4\xB8\xAD\xE6\x96\x87)";
  if (locale == "es") return "Spanish (Espa\xC3\xB1ol)";
  return "English";
}

model::SystemBlock text_block(std::string text) { return model::SystemBlock{std::move(text), "text", std::nullopt}; }

}  // namespace

std::string dynamic_text_at(const model::TurnFacts& now, std::string_view current_system,
                            std::string_view knowledge_index, const OptText& locale, std::string_view mode,
                            const OptText& learn_prompt, const OptText& seed_context) {
  std::string text = "\n\n## Current System\n";
  text += current_system;
  // trim only decides whether the line appears; the uptime itself is appended untrimmed.
  if (now.uptime && !trim(*now.uptime).empty()) {
    text += "\nUptime: ";
    text += *now.uptime;
  }
  text += "\nToday: ";
  text += now.today;
  if (!knowledge_index.empty()) {
    text += "\n\n";
    text += knowledge_index;
  }
  // No separator is added here, so the learn prompt follows the previous piece directly and must
  // bring its own line breaks.
  if (mode == "learn" && learn_prompt) text += *learn_prompt;
  if (seed_context && !trim(*seed_context).empty()) {
    text += kOnboardingHead;
    text += *seed_context;
    text += kOnboardingTail;
  }
  // Only an absent locale omits this section. An empty one still asks for English.
  if (locale) {
    std::string_view language = language_name(*locale);
    text += "\n\n## User Language\nThe user's interface is set to ";
    text += language;
    text += ". Respond in ";
    text += language;
    text += " unless the user writes in a different language.";
  }
  return text;
}

std::string dynamic_text(std::string_view current_system, std::string_view knowledge_index, const OptText& locale,
                         std::string_view mode, const OptText& learn_prompt, const OptText& seed_context) {
  return dynamic_text_at(turn_facts_now(), current_system, knowledge_index, locale, mode, learn_prompt, seed_context);
}

std::vector<model::SystemBlock> system_prompt_blocks(std::string_view static_prompt, std::string_view current_system,
                                                     std::string_view knowledge_index, const OptText& locale,
                                                     std::string_view mode, const OptText& learn_prompt,
                                                     const OptText& seed_context) {
  model::SystemBlock cached = text_block(std::string(static_prompt));
  cached.cache_control = model::CacheControl{};
  return {std::move(cached),
          text_block(dynamic_text(current_system, knowledge_index, locale, mode, learn_prompt, seed_context))};
}

std::vector<model::SystemBlock> dynamic_context_blocks(std::string_view current_system, std::string_view knowledge_index,
                                                       const OptText& locale, const OptText& seed_context) {
  return {text_block(dynamic_text(current_system, knowledge_index, locale, "default", std::nullopt, seed_context))};
}

std::vector<model::SystemBlock> with_hidden_tools(std::vector<model::SystemBlock> blocks, const OptText& listing) {
  if (!listing) return blocks;
  // Searches from the end and stops after one append, so [cached, dynamic] changes only the
  // dynamic block.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->cache_control) continue;
    it->text += "\n\n";
    it->text += *listing;
    break;
  }
  return blocks;
}

}  // namespace tolk::agent
