/*
 * Answers the frontend's commands for stored on/off preferences, proactive suggestions, the
 * session mode, telemetry events, and the version and recent traces that go with feedback. The
 * preference commands share one getter and one setter, driven by a small table entry for each
 * preference, and the two suggestion commands share one update helper. Commands that use the
 * database hold its lock for a short section and turn an exception from it into a failure answer
 * with a readable prefix.
 */
#include "commands/settings.hpp"

#include "app/app_state.hpp"
#include "app/data_dir.hpp"
#include "journal/sessions.hpp"
#include "journal/traces.hpp"

namespace tolk::commands {

// Takes just the first entry of an Error's chain, so the deeper causes do not reach the frontend;
// any other exception gives its what() text.
std::string top_message(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->chain().front();
  return e.what();
}

namespace settings {

namespace {

// How a stored preference reads: exactly one literal flips it away from its default.
struct Preference {
  const char* key;
  bool missing;            // the value when the key is absent
  const char* flip_value;  // the one stored text that reads as !missing
};

// Read only by track_event (and, through its getter, the frontend's product analytics).
constexpr Preference kTelemetryConsent{"telemetry_consent", false, "true"};
// On unless the stored text is exactly "false": an absent key, "0" or "False" all read as true.
constexpr Preference kProactiveEnabled{"proactive_enabled", true, "false"};
constexpr Preference kAutoHealEnabled{"auto_heal_enabled", false, "true"};

app::SharedDb& db_of(const Context& ctx) { return *ctx.state<app::AppState>().db; }

// An absent key gives the default, and so does any stored text other than the flip value. For
// auto_heal_enabled, "true" reads as true, while "1" or no row reads as false. The lock is
// released before the answer is built.
CommandAnswer get_preference(const Context& ctx, const Preference& p) {
  std::optional<std::string> stored;
  try {
    auto conn = db_of(ctx).lock();
    stored = journal::get_setting(*conn, p.key);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to get setting: " + top_message(e));
  }
  if (!stored) return CommandAnswer::success(p.missing);
  return CommandAnswer::success(*stored == p.flip_value ? !p.missing : p.missing);
}

CommandAnswer set_preference(const Context& ctx, const Args& args, const Preference& p) {
  // These two spellings must match the flip values above, because the getter compares the text
  // exactly. Writing "1" for true would leave an opt-in preference switched off.
  const char* text = args.boolean("enabled") ? "true" : "false";
  try {
    auto conn = db_of(ctx).lock();
    journal::set_setting(*conn, p.key, text);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to save setting: " + top_message(e));
  }
  return CommandAnswer::success(nullptr);
}

// The id is bound as a parameter and never becomes part of the SQL text. An id that matches no row
// updates nothing and still counts as success.
CommandAnswer mark_suggestion(const Context& ctx, const std::string& id, const char* sql,
                              const char* context, const char* failure) {
  try {
    auto conn = db_of(ctx).lock();
    with_context(context, [&] { conn->prepare(sql).bind(1, id).run(); });
  } catch (const std::exception& e) {
    return CommandAnswer::failure(std::string(failure) + top_message(e));
  }
  return CommandAnswer::success(nullptr);
}

}  // namespace

CommandAnswer get_telemetry_consent(const Context& ctx, const Args&) {
  return get_preference(ctx, kTelemetryConsent);
}
CommandAnswer set_telemetry_consent(const Context& ctx, const Args& args) {
  return set_preference(ctx, args, kTelemetryConsent);
}
CommandAnswer get_proactive_enabled(const Context& ctx, const Args&) {
  return get_preference(ctx, kProactiveEnabled);
}
CommandAnswer set_proactive_enabled(const Context& ctx, const Args& args) {
  return set_preference(ctx, args, kProactiveEnabled);
}
CommandAnswer get_auto_heal_enabled(const Context& ctx, const Args&) {
  return get_preference(ctx, kAutoHealEnabled);
}
CommandAnswer set_auto_heal_enabled(const Context& ctx, const Args& args) {
  return set_preference(ctx, args, kAutoHealEnabled);
}

CommandAnswer act_on_proactive_suggestion(const Context& ctx, const Args& args) {
  return mark_suggestion(ctx, args.text("id"), "UPDATE proactive_suggestions SET acted_on = 1 WHERE id = ?1",
                         "Failed to mark suggestion acted on", "Failed to mark suggestion: ");
}

CommandAnswer dismiss_proactive_suggestion(const Context& ctx, const Args& args) {
  return mark_suggestion(ctx, args.text("id"), "UPDATE proactive_suggestions SET dismissed = 1 WHERE id = ?1",
                         "Failed to dismiss proactive suggestion", "Failed to dismiss suggestion: ");
}

CommandAnswer get_session_mode(const Context& ctx, const Args& args) {
  std::optional<std::string> mode;
  try {
    auto conn = db_of(ctx).lock();
    mode = journal::get_session_mode(*conn, args.text("sessionId"));
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to read session mode: " + top_message(e));
  }
  // A session without a stored mode and an id without a row both read as "default", so the caller
  // cannot tell them apart.
  return CommandAnswer::success(mode.value_or("default"));
}

CommandAnswer track_event(const Context& ctx, const Args& args) {
  // The lock spans the consent read and the insert, so the consent seen still holds when
  // the row is written.
  auto conn = db_of(ctx).lock();
  std::optional<std::string> consent;
  try {
    consent = journal::get_setting(*conn, kTelemetryConsent.key);
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
  // Without consent the event is dropped and the answer is still a success, so the caller does not
  // learn whether it was recorded. The literal repeats the flip value of kTelemetryConsent, and
  // the two have to change together.
  if (consent && *consent == "true") {
    try {
      journal::record_telemetry_event(*conn, args.text("eventType"), args.text("data"));
    } catch (const std::exception& e) {
      return CommandAnswer::failure("Failed to track event: " + top_message(e));
    }
  }
  return CommandAnswer::success(nullptr);
}

CommandAnswer get_feedback_context(const Context& ctx, const Args&) {
  std::vector<journal::TracePreview> traces;
  try {
    auto conn = db_of(ctx).lock();
    // At most five traces are read. They are copied out under the lock, and the JSON is built
    // after it has been released.
    traces = journal::get_recent_traces(*conn, 5);
  } catch (const std::exception& e) {
    return CommandAnswer::failure("Failed to get traces: " + top_message(e));
  }
  ojson list = ojson::array();
  for (const auto& t : traces) {
    ojson summary = ojson::object();
    summary["timestamp"] = t.timestamp;
    summary["request"] = t.request;
    summary["response"] = t.response;
    list.push_back(std::move(summary));
  }
  ojson out = ojson::object();
  out["version"] = app::kAppVersion;
  out["os"] = "macos";
  out["traces"] = std::move(list);
  return CommandAnswer::success(std::move(out));
}

CommandAnswer get_app_version(const Context&, const Args&) {
  return CommandAnswer::success(app::kAppVersion);
}

}  // namespace settings
}  // namespace tolk::commands
