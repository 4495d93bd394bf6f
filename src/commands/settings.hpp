#pragma once
// The user's preferences and the small queries beside them.
#include "commands/dispatcher.hpp"

namespace tolk::commands {

// The outermost context message of an error's chain (what commands show the frontend).
std::string top_message(const std::exception& e);

namespace settings {

CommandAnswer get_telemetry_consent(const Context& ctx, const Args& args);
CommandAnswer set_telemetry_consent(const Context& ctx, const Args& args);
CommandAnswer get_proactive_enabled(const Context& ctx, const Args& args);
CommandAnswer set_proactive_enabled(const Context& ctx, const Args& args);
CommandAnswer get_auto_heal_enabled(const Context& ctx, const Args& args);
CommandAnswer set_auto_heal_enabled(const Context& ctx, const Args& args);
CommandAnswer act_on_proactive_suggestion(const Context& ctx, const Args& args);
CommandAnswer dismiss_proactive_suggestion(const Context& ctx, const Args& args);
CommandAnswer get_session_mode(const Context& ctx, const Args& args);
CommandAnswer track_event(const Context& ctx, const Args& args);
CommandAnswer get_feedback_context(const Context& ctx, const Args& args);
CommandAnswer get_app_version(const Context& ctx, const Args& args);

}  // namespace settings
}  // namespace tolk::commands
