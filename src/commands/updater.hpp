#pragma once
// Updates from the frontend: check, download and install, the update preferences, and the
// frontend's healthy signal for the update watchdog.
#include "commands/dispatcher.hpp"

namespace tolk::commands::updater {

CommandAnswer updater_check(const Context& ctx, const Args& args);
CommandAnswer updater_download(const Context& ctx, const Args& args);
CommandAnswer updater_install(const Context& ctx, const Args& args);
CommandAnswer frontend_healthy(const Context& ctx, const Args& args);

// The update preferences.
CommandAnswer get_release_channel(const Context& ctx, const Args& args);
CommandAnswer set_release_channel(const Context& ctx, const Args& args);
CommandAnswer get_auto_update_enabled(const Context& ctx, const Args& args);
CommandAnswer set_auto_update_enabled(const Context& ctx, const Args& args);
CommandAnswer get_auto_update_prompted(const Context& ctx, const Args& args);
CommandAnswer set_auto_update_prompted(const Context& ctx, const Args& args);
CommandAnswer get_last_update_attempt(const Context& ctx, const Args& args);
CommandAnswer set_last_update_attempt(const Context& ctx, const Args& args);

}  // namespace tolk::commands::updater
