/*
 * Answers the update commands by handing the work to the app updater or to the settings table.
 * Check, download and install share one PendingUpdate from the app state, so a download needs an
 * earlier check and an install needs an earlier download. The preference commands go through two
 * helpers that lock the database for one access and turn a thrown error into a failed answer.
 */
#include "commands/updater.hpp"

#include "app/app_state.hpp"
#include "app/update_watchdog.hpp"
#include "app/updater.hpp"
#include "commands/settings.hpp"
#include "core/log.hpp"
#include "journal/db.hpp"

namespace tolk::commands::updater {

namespace {

app::SharedDb& db_of(const Context& ctx) { return *ctx.state<app::AppState>().db; }

// The connection is released before to_value runs. A key that was never stored reaches to_value as
// nullopt, so each getter picks its own default there.
CommandAnswer read(const Context& ctx, const char* key, const std::function<ojson(const std::optional<std::string>&)>& to_value) {
  std::optional<std::string> stored;
  try {
    auto conn = db_of(ctx).lock();
    stored = journal::get_setting(*conn, key);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to get setting: " + top_message(e));
  }
  return CommandAnswer::success(to_value(stored));
}

CommandAnswer store(const Context& ctx, const char* key, const std::string& value) {
  try {
    auto conn = db_of(ctx).lock();
    journal::set_setting(*conn, key, value);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to save setting: " + top_message(e));
  }
  return CommandAnswer::success(nullptr);
}

// Passes the exception's text on without a prefix, unlike the settings helpers, so the frontend
// gets the updater's own message.
template <class F>
CommandAnswer updater_step(F&& f) {
  try {
    return CommandAnswer::success(f());
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  }
}

}  // namespace

CommandAnswer updater_check(const Context& ctx, const Args&) {
  return updater_step([&]() -> ojson {
    auto version = app::updater_check(ctx.state<app::AppState>(), ctx.state<app::PendingUpdate>());
    // No version found is a success with null, not a failure.
    if (!version) return nullptr;
    return *version;
  });
}

CommandAnswer updater_download(const Context& ctx, const Args&) {
  return updater_step([&]() -> ojson {
    app::updater_download(*ctx.app(), ctx.state<app::PendingUpdate>());
    return nullptr;
  });
}

CommandAnswer updater_install(const Context& ctx, const Args&) {
  // A real host does not come back from the restart, so the call stays unanswered.
  return updater_step([&]() -> ojson {
    app::install_core(*ctx.app(), ctx.state<app::PendingUpdate>(), true);
    return nullptr;
  });
}

// Signals before touching the database, so a store failure cannot keep the signal from getting
// through. A failed reset is only logged and the command still succeeds.
CommandAnswer frontend_healthy(const Context& ctx, const Args&) {
  // BootHealth is fetched here rather than injected: it is no command's input.
  if (auto health = ctx.app()->state().try_get<app::BootHealth>()) health->signal();
  try {
    auto conn = db_of(ctx).lock();
    journal::set_setting(*conn, app::update_watchdog::kBootCountKey, "0");
  } catch (const std::exception& e) {
    log_line("watchdog", std::string("healthy signal received but counter reset failed: ") + top_message(e));
  }
  return CommandAnswer::success(nullptr);
}

CommandAnswer get_release_channel(const Context& ctx, const Args&) {
  // The default covers only a missing row; a stored "beta" comes back as "beta".
  return read(ctx, "release_channel", [](const auto& v) -> ojson { return v.value_or("desktop"); });
}

CommandAnswer set_release_channel(const Context& ctx, const Args& args) {
  const std::string& channel = args.text("channel");
  // The comparison is case-sensitive and comes before the store, so "Canary" is refused and the
  // old channel stays.
  if (channel != "canary" && channel != "desktop") return CommandAnswer::failure("Invalid release channel: " + channel);
  return store(ctx, "release_channel", channel);
}

CommandAnswer get_auto_update_enabled(const Context& ctx, const Args&) {
  // Only the exact text "false" turns this off. A missing row compares unequal to it and so reads
  // as true, as does "False".
  return read(ctx, app::update_watchdog::kAutoUpdateKey, [](const auto& v) -> ojson { return v != "false"; });
}

CommandAnswer set_auto_update_enabled(const Context& ctx, const Args& args) {
  return store(ctx, app::update_watchdog::kAutoUpdateKey, args.boolean("enabled") ? "true" : "false");
}

CommandAnswer get_auto_update_prompted(const Context& ctx, const Args&) {
  // The opposite default: a missing row or "True" reads as false.
  return read(ctx, "auto_update_prompted", [](const auto& v) -> ojson { return v == "true"; });
}

CommandAnswer set_auto_update_prompted(const Context& ctx, const Args&) {
  return store(ctx, "auto_update_prompted", "true");
}

CommandAnswer get_last_update_attempt(const Context& ctx, const Args&) {
  return read(ctx, app::update_watchdog::kLastAttemptKey, [](const auto& v) -> ojson {
    // Keeps a missing row (null) apart from a stored empty text, which is returned as "".
    if (!v) return nullptr;
    return *v;
  });
}

CommandAnswer set_last_update_attempt(const Context& ctx, const Args& args) {
  return store(ctx, app::update_watchdog::kLastAttemptKey, args.text("value"));
}

}  // namespace tolk::commands::updater
