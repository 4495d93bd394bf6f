/*
 * Builds one event from the command's arguments, queues it in the outbox kept in the app data
 * directory, then flushes that outbox.
 */
#include "commands/telemetry.hpp"

#include "app/app_state.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/logged_event.hpp"

namespace tolk::commands::telemetry {

namespace outbox = ::tolk::consumer::event_outbox;

CommandAnswer consumer_track(const Context& ctx, const Args& args) {
  const auto& dir = ctx.state<app::AppState>().app_data_dir;
  auto event = ::tolk::consumer::LoggedEvent::now_track(args.text("eventType"), args.optional_text("conversationId"),
                                                args.optional_text("detail"));
  (void)outbox::enqueue(dir, event);
  // Runs whatever the enqueue returned; neither outcome changes the answer.
  outbox::flush(dir);
  return CommandAnswer::success(nullptr);
}

}  // namespace tolk::commands::telemetry
