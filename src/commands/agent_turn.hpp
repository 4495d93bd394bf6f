#pragma once
// The road of a chat message or a card interaction into the agent and back. Every turn runs
// through `run_agent_turn`, which wraps the orchestrator's turn with what the command side
// owns: noticing a restart of the machine since the session's previous message, storing the
// user's and the assistant's messages, naming an untitled session in the background, and
// keeping the session's message count.
//
// Locks: the orchestrator lock is taken three times per turn (the restart check, the copy of
// the model client for the title, and the turn itself up to its stored answer); the database
// lock only inside it or alone, for one journal step at a time, never while waiting for the
// orchestrator. The title task never takes the orchestrator lock, so the turn can wait for it
// while holding that lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/model/llm_client.hpp"
#include "agent/model/types.hpp"
#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "commands/assistant_ui.hpp"
#include "commands/dispatcher.hpp"

namespace tolk::commands::agent_turn {

// The note stored and shown to the model when the machine restarted between two messages.
extern const char* const kRebootNotice;

struct TurnResult {
  std::string text;
  std::optional<std::string> message_id;  // none when storing the answer failed
};

// What a turn reads of the machine; tests replace it.
struct TurnServices {
  std::function<std::optional<std::string>()> boot_id;
};
[[nodiscard]] TurnServices default_turn_services();

// The final text with its message id, or the error text "Agent error: {}".
[[nodiscard]] std::variant<TurnResult, std::string> run_agent_turn(app::AppHandle& app, app::AppState& state,
                                                                   std::string_view session_id,
                                                                   std::string_view user_text,
                                                                   std::optional<agent::model::UiEvent> ui_event,
                                                                   bool is_confirmation,
                                                                   const TurnServices& services = default_turn_services());

// `text`, then `assistant_ui` when the text carries a card, then `message_id` when stored.
[[nodiscard]] ojson send_message_v2_result(const TurnResult& result);

// Names the session from the user's text unless it got a title meanwhile. Never throws.
void run_title_task(const agent::model::LlmClient& llm, const std::string& user_text, const std::string& session_id,
                    journal::SharedDb& db);

// The sentence a verify card's answer becomes.
[[nodiscard]] std::string verify_user_message(std::string_view result, std::optional<std::uint64_t> index,
                                              const std::optional<std::vector<AssistantVerifyOutcome>>& outcomes);
// Whether the newest of the session's last ten messages that is the assistant's shows a
// question card approving a change.
[[nodiscard]] bool pending_question_approves_change(journal::SharedDb& db, std::string_view session_id);
// The outcomes of the verify card that message carries in that session, if any.
[[nodiscard]] std::optional<std::vector<AssistantVerifyOutcome>> verify_card_outcomes(journal::SharedDb& db,
                                                                                      std::string_view session_id,
                                                                                      std::string_view message_id);

// ---- Frontend commands ----
CommandAnswer send_message(const Context& ctx, const Args& args);
CommandAnswer send_message_v2(const Context& ctx, const Args& args);
CommandAnswer send_user_event(const Context& ctx, const Args& args);
CommandAnswer set_seed_context(const Context& ctx, const Args& args);

}  // namespace tolk::commands::agent_turn
