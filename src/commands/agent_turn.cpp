/*
 * Carries one user message from its arrival to the stored reply, and exposes that to the frontend
 * as commands. Plain text and card clicks are both reduced to a user text plus a UI event, then go
 * through run_agent_turn, which scrubs the text, notes a restart, saves the user row, asks the
 * orchestrator for the reply and saves that too. A title request may run beside the turn on its
 * own thread. Where both locks are held, the orchestrator's is taken before the journal's;
 * reversing that order in one place could leave two threads waiting on each other.
 */
#include "commands/agent_turn.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "agent/debug_events.hpp"
#include "commands/settings.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/stored_secrets.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "harness/goahead.hpp"
#include "journal/sessions.hpp"
#include "machine/system_snapshot.hpp"

namespace tolk::commands::agent_turn {

namespace model = agent::model;

// Used word for word both as a journal row and as a message in the live session, so a session
// restored later reads the same as the running one.
const char* const kRebootNotice =
    "This Mac was restarted since the previous message in this conversation. Uptime, swap, memory pressure and "
    "process IDs have all reset. Any measurement taken before this point describes the PREVIOUS boot \u2014 it was "
    "not wrong when it was taken, and a fresh reading that disagrees with it is a changed machine, not an earlier "
    "mistake. Re-measure before drawing conclusions, and do not retract a prior finding on the strength of a "
    "post-restart reading.";

namespace {

// How many recent rows are searched for the card a click answers. If none of them is an assistant
// row, no card counts as pending.
constexpr std::int64_t kPendingCardLookback = 10;

// Best effort: a failure is swallowed, as the restart bookkeeping never fails a turn.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

// Notes a restart of the machine since the session's previous message: the stored boot id
// is brought up to date and, when it changed, the model is told in a "machine" note.
void announce_reboot_if_any(app::AppState& state, std::string_view session_id, const TurnServices& services) {
  // Held to the end of the function, so the session found below cannot be changed by another turn
  // between the check and the push_back.
  auto orch = state.orchestrator->lock();
  auto current = services.boot_id ? services.boot_id() : std::nullopt;
  // Without a current boot id there is nothing to compare, and the stored one stays as it is.
  if (!current) return;
  try {
    orch->restore_session_if_needed(session_id);
  } catch (const std::exception&) {
    return;  // the turn restores (or fails) again itself
  }
  bool changed = false;
  {
    auto conn = state.db->lock();
    std::optional<std::string> stored;
    quietly([&] { stored = journal::get_session_boot_id(*conn, session_id); });
    // A session with no stored id counts as unchanged: it only gets its first id. With "A" stored
    // and "B" current the note is due, and since "B" is written next, the following turn finds
    // them equal and adds no second note.
    changed = stored && *stored != *current;
    quietly([&] {
      conn->prepare("UPDATE sessions SET boot_id = ?1 WHERE id = ?2").bind(1, *current).bind(2, session_id).run();
    });
    agent::Session* session = orch->find_session(session_id);
    // The id is already updated at this point. An empty session has no earlier readings that the
    // restart could make stale, so it gets no note.
    if (!changed || !session || session->messages.empty()) return;
    quietly([&] { (void)journal::save_message_with_flags(*conn, session_id, "machine", kRebootNotice, false, false); });
  }
  orch->find_session(session_id)->messages.push_back(model::Message{"machine", std::string(kRebootNotice)});
}

// The title task on a thread of its own, so waiting for it never holds a pool worker that
// it might itself need. Dropping the future lets it run on unobserved.
std::future<void> start_title_task(model::LlmClient llm, std::string user_text, std::string session_id,
                                   std::shared_ptr<journal::SharedDb> db) {
  // The promise is shared with the thread, so it outlives this call. A future taken from a promise
  // does not block when destroyed, unlike one from std::async, which is what lets a failed turn
  // drop it and return at once.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  spawn_detached("tolk-title", [llm = std::move(llm), text = std::move(user_text), id = std::move(session_id),
                                db = std::move(db), done] {
    try {
      run_title_task(llm, text, id, *db);
    } catch (...) {
      // Never thrown by design; the waiting turn must be released whatever happens.
    }
    // Reached on success and on failure alike; without it the turn's wait on the future would not
    // end normally.
    done->set_value();
  });
  return future;
}

model::UiEvent message_event(bool is_confirmation) {
  return model::UiEvent{is_confirmation ? "action" : "message", std::nullopt, std::nullopt};
}

CommandAnswer answer_v2(app::AppHandle& app, app::AppState& state, const std::string& session_id,
                        const std::string& text, model::UiEvent event, bool is_confirmation) {
  auto turn = run_agent_turn(app, state, session_id, text, std::move(event), is_confirmation);
  if (auto* error = std::get_if<std::string>(&turn)) return CommandAnswer::failure(*error);
  return CommandAnswer::success(send_message_v2_result(std::get<TurnResult>(turn)));
}

}  // namespace

TurnServices default_turn_services() { return TurnServices{[] { return machine::boot_id(); }}; }

// Returns the reply, or a string with the error text when the agent fails. In that case the user
// row stays in the journal and no assistant row is written. Journal failures around the turn are
// only logged, so they do not cost the user the answer.
std::variant<TurnResult, std::string> run_agent_turn(app::AppHandle& app, app::AppState& state,
                                                     std::string_view session_id, std::string_view user_text,
                                                     std::optional<model::UiEvent> ui_event, bool is_confirmation,
                                                     const TurnServices& services) {
  // Every secret the user ever stored stays out of the rows written here, the title request
  // and the turn: a key pasted into the chat is hidden before anything keeps or sends it.
  const std::shared_ptr<const SecretScrubber> scrub = StoredSecrets::of(state.app_data_dir)->scrubber();
  const std::string scrubbed_text = scrub->text(user_text);
  // From here on user_text views the scrubbed copy, so later code cannot pick up the raw text by
  // accident. scrubbed_text must therefore live as long as the function.
  user_text = scrubbed_text;
  // Comes before the user row is saved, so that the restart note precedes the message it affects.
  announce_reboot_if_any(state, session_id, services);

  bool needs_title = false;
  {
    auto conn = state.db->lock();
    try {
      (void)journal::save_message_with_flags(*conn, session_id, "user", user_text, false, is_confirmation);
    } catch (const std::exception& e) {
      log_line("warn", std::string(is_confirmation ? "Failed to persist user confirmation message: "
                                                   : "Failed to persist user message: ") +
                           top_message(e));
    }
    // If the lookup fails, needs_title stays false and the turn simply runs without a title
    // request.
    quietly([&] { needs_title = journal::session_needs_title(*conn, session_id); });
  }

  std::optional<std::future<void>> title;
  if (needs_title) {
    // The title task works on its own copy of the client, and the lock is released at the end of
    // this statement. The request can then run while the turn holds the orchestrator.
    auto llm = state.orchestrator->lock()->llm_clone();
    title = start_title_task(std::move(llm), std::string(user_text), std::string(session_id), state.db);
  }

  // Kept until the function returns, so turns run one after another and the session's message
  // count read below belongs to this turn.
  auto orch = state.orchestrator->lock();
  agent::AppEventSink events(app);
  std::string final_text;
  try {
    // The reply is scrubbed as well, before it is saved or returned, since the model may repeat a
    // secret it was given.
    final_text = scrub->text(orch->send_message(session_id, user_text, events, std::move(ui_event)));
  } catch (const std::exception& e) {
    // The title task, if any, runs on to its end unobserved.
    return "Agent error: " + top_message(e);
  }

  TurnResult result{final_text, std::nullopt};
  {
    auto conn = state.db->lock();
    // The rows after a turn share one commit, so the journal syncs once for them. Each keeps
    // its own failure: a failed count never takes the stored reply with it.
    auto write_rows = [&] {
      try {
        result.message_id = journal::save_message_with_flags(*conn, session_id, "assistant", final_text, false, false);
      } catch (const std::exception& e) {
        log_line("warn", "Failed to persist assistant message: " + top_message(e));
      }
      // The count is taken from the live session, not from the journal's rows. With no live
      // session the stored count is left alone.
      if (const agent::Session* session = orch->find_session(session_id)) {
        try {
          with_context("Failed to update session message count", [&] {
            conn->prepare("UPDATE sessions SET message_count = ?1 WHERE id = ?2")
                .bind(1, static_cast<std::int64_t>(session->messages.size()))
                .bind(2, session_id)
                .run();
          });
        } catch (const std::exception& e) {
          log_line("warn", "Failed to update message count: " + top_message(e));
        }
      }
    };
    try {
      conn->transaction(write_rows);
    } catch (const std::exception& e) {
      // No transaction could be opened or committed: the rows go one by one as before.
      log_line("warn", "Failed to write the turn's rows together: " + top_message(e));
      // An id set inside the failed transaction may name a row that was rolled back. It is cleared
      // so that the caller only gets an id if the second attempt saves the reply.
      result.message_id.reset();
      write_rows();
    }
  }
  // Waits only after the journal lock above is released: the title task needs that lock to store
  // its title, so waiting inside the block would deadlock.
  if (title) title->wait();
  return result;
}

// "text" is always present. "assistant_ui" appears only when the reply parses as a card, and
// "message_id" only when the reply was saved, so readers must accept both being absent.
ojson send_message_v2_result(const TurnResult& result) {
  ojson j = ojson::object();
  j["text"] = result.text;
  if (auto card = parse_assistant_ui(result.text)) j["assistant_ui"] = to_ordered_json(*card);
  if (result.message_id) j["message_id"] = *result.message_id;
  return j;
}

// The request to the model runs before the journal is locked, so a slow answer does not hold up
// other writers. The "title IS NULL" condition keeps a title that was set in the meantime.
void run_title_task(const model::LlmClient& llm, const std::string& user_text, const std::string& session_id,
                    journal::SharedDb& db) {
  std::string title;
  try {
    title = llm.generate_title(user_text);
  } catch (const std::exception&) {
    return;  // the next turn asks again
  }
  try {
    auto conn = db.lock();
    with_context("Failed to update session title", [&] {
      conn->prepare("UPDATE sessions SET title = ?1 WHERE id = ?2 AND title IS NULL")
          .bind(1, title)
          .bind(2, session_id)
          .run();
    });
  } catch (const std::exception& e) {
    log_line("warn", "Failed to set session title: " + top_message(e));
  }
}

// Picks the sentence that stands for the user's click. The card's own label is used only if the
// index is in range, its outcome has the same result as the click, and the label is not blank.
// With two outcomes, index 1 and a matching label " Still slow " gives "Still slow"; index 2 falls
// through to the fixed sentences, where an unknown result reads as not fixed.
std::string verify_user_message(std::string_view result, std::optional<std::uint64_t> index,
                                const std::optional<std::vector<AssistantVerifyOutcome>>& outcomes) {
  if (index && outcomes && *index < outcomes->size()) {
    const auto& chosen = (*outcomes)[*index];
    std::string_view label = trim(chosen.label);
    if (chosen.result == result && !label.empty()) return std::string(label);
  }
  if (result == "resolved") return "That fixed it.";
  if (result == "not_applicable") return "That doesn't apply here.";
  return "That didn't fix it \u2014 it's still happening.";
}

// Tells whether a picked answer also approves a change. A failed read gives false, so the click
// stays an ordinary answer and is not taken as approval.
bool pending_question_approves_change(journal::SharedDb& db, std::string_view session_id) {
  std::vector<journal::MessageRecord> recent;
  try {
    auto conn = db.lock();
    recent = journal::get_recent_messages(*conn, session_id, kPendingCardLookback);
  } catch (const std::exception& e) {
    log_line("warn", "Failed to read pending card for " + std::string(session_id) + ": " + top_message(e));
    return false;
  }
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (it->role != "assistant") continue;
    // The last assistant row alone decides. An approving checklist further back has been followed
    // by another reply and no longer counts.
    return harness::payload_button(it->content) == harness::PendingButton::ApprovingChecklist;
  }
  return false;
}

// Reads the outcomes from the stored card, not from the click's payload. Gives nullopt when the
// row is absent, is not an assistant message or holds no usable outcomes; verify_user_message then
// uses its fixed sentences.
std::optional<std::vector<AssistantVerifyOutcome>> verify_card_outcomes(journal::SharedDb& db,
                                                                        std::string_view session_id,
                                                                        std::string_view message_id) {
  std::optional<journal::MessageRecord> message;
  try {
    auto conn = db.lock();
    message = journal::get_message(*conn, session_id, message_id);
  } catch (const std::exception& e) {
    log_line("warn", "Failed to read verify card " + std::string(message_id) + ": " + top_message(e));
    return std::nullopt;
  }
  if (!message || message->role != "assistant") return std::nullopt;
  auto card = parse_assistant_ui(message->content);
  if (!card) return std::nullopt;
  if (const auto* verify = std::get_if<VerifyUi>(&card->card)) return verify->outcomes;
  const auto* view = std::get_if<ViewUi>(&card->card);
  if (!view) return std::nullopt;
  // These point into the parsed card, which must stay alive until the loop below has copied the
  // strings out.
  std::vector<const ojson*> entries;
  if (view->outcomes) {
    for (const auto& o : *view->outcomes) entries.push_back(&o);
  } else if (view->actions) {
    // Actions are used only when the view has no outcomes list, and positions count verify actions
    // alone: for a link, verify A and verify B, index 0 means A.
    for (const auto& a : *view->actions) {
      if (a.is_object() && a.contains("type") && a["type"] == "verify") entries.push_back(&a);
    }
  }
  std::vector<AssistantVerifyOutcome> outcomes;
  for (const ojson* e : entries) {
    if (!e->is_object()) continue;
    auto label = e->find("label");
    auto result = e->find("result");
    if (label == e->end() || result == e->end() || !label->is_string() || !result->is_string()) continue;
    outcomes.push_back({label->get<std::string>(), result->get<std::string>()});
  }
  if (outcomes.empty()) return std::nullopt;
  return outcomes;
}

// ---- Frontend commands ----

CommandAnswer send_message(const Context& ctx, const Args& args) {
  bool confirmation = args.optional_boolean("isConfirmation").value_or(false);
  auto turn = run_agent_turn(*ctx.app(), ctx.state<app::AppState>(), args.text("sessionId"), args.text("message"),
                             message_event(confirmation), confirmation);
  if (auto* error = std::get_if<std::string>(&turn)) return CommandAnswer::failure(*error);
  return CommandAnswer::success(std::get<TurnResult>(turn).text);
}

CommandAnswer send_message_v2(const Context& ctx, const Args& args) {
  bool confirmation = args.optional_boolean("isConfirmation").value_or(false);
  return answer_v2(*ctx.app(), ctx.state<app::AppState>(), args.text("sessionId"), args.text("message"),
                   message_event(confirmation), confirmation);
}

// Turns a card click into the text the user would have typed plus a typed event, and runs it as a
// confirmed turn. Payload errors return before the turn starts, so a bad click leaves no row in
// the journal.
CommandAnswer send_user_event(const Context& ctx, const Args& args) {
  auto& state = ctx.state<app::AppState>();
  const std::string& session_id = args.text("sessionId");
  const auto payload = args.optional_text("payload");
  std::string text;
  model::UiEvent event = model::UiEvent::action();

  // The throw for a non-object lands in the catch just below, so malformed JSON and a wrong
  // top-level type come back with the same prefix.
  auto read_payload = [&]() -> std::variant<json, std::string> {
    if (!payload) return std::string("payload required");
    try {
      json value = parse_strict(*payload);
      if (!value.is_object()) throw Error("expected an object");
      return value;
    } catch (const std::exception& e) {
      return "invalid payload: " + top_message(e);
    }
  };

  switch (args.user_event_type("eventType")) {
    case UserEventType::UserConfirm:
      text = "Go ahead";
      break;
    case UserEventType::UserSkipOptional:
      text = std::string(harness::kSkipStepText);
      break;
    case UserEventType::UserAnswerQuestion: {
      auto read = read_payload();
      if (auto* error = std::get_if<std::string>(&read)) return CommandAnswer::failure(*error);
      const json& p = std::get<json>(read);
      // An explicit null counts as absent. The contains test must come first, because operator[]
      // on a const json object requires the key to exist.
      auto present = [&](const char* key) { return p.contains(key) && !p[key].is_null(); };
      if (present("answer") && !p["answer"].is_string())
        return CommandAnswer::failure("invalid payload: answer must be a string");
      // A single "answer" wins over "answers", which is passed on as compact JSON. With neither, a
      // fixed word gives the turn some text.
      if (present("answer")) {
        text = p["answer"].get<std::string>();
      } else if (present("answers")) {
        text = to_compact(p["answers"]);
      } else {
        text = "provided";
      }
      event.type = "answer";
      // The card's collected values travel under "value", the key the frontend writes.
      if (present("value")) {
        event.value = p["value"];
        const json& value = p["value"];
        bool picked = value.is_object() && value.contains("selected") && value["selected"].is_array() &&
                      !value["selected"].empty();
        // Ticking entries on an approving checklist counts as going ahead, so the event becomes an
        // "action". {"selected":["a"]} qualifies if such a card is pending; {"selected":[]} stays
        // an "answer" and skips the journal read.
        if (picked && pending_question_approves_change(*state.db, session_id)) event.type = "action";
      }
      break;
    }
    case UserEventType::UserVerify: {
      auto read = read_payload();
      if (auto* error = std::get_if<std::string>(&read)) return CommandAnswer::failure(*error);
      const json& p = std::get<json>(read);
      // Three results: an empty optional for a missing or null key, the string itself, or an error
      // text for another type.
      auto optional_string = [&](const char* key) -> std::variant<std::optional<std::string>, std::string> {
        if (!p.contains(key) || p[key].is_null()) return std::optional<std::string>{};
        if (!p[key].is_string()) return "invalid payload: " + std::string(key) + " must be a string";
        return std::optional<std::string>(p[key].get<std::string>());
      };
      auto result = optional_string("result");
      auto label = optional_string("label");
      auto symptom = optional_string("symptom");
      auto message_id = optional_string("message_id");
      for (auto* f : {&result, &label, &symptom, &message_id}) {
        if (auto* error = std::get_if<std::string>(f)) return CommandAnswer::failure(*error);
      }
      auto get = [](auto& v) { return std::get<std::optional<std::string>>(v); };
      if (!get(result)) return CommandAnswer::failure("invalid payload: missing field `result`");
      std::optional<std::uint64_t> index;
      if (p.contains("index") && !p["index"].is_null()) {
        // The parser marks only non-negative integers as unsigned, so -1, 1.5 and "1" are all
        // refused.
        if (!p["index"].is_number_unsigned())
          return CommandAnswer::failure("invalid payload: index must be a non-negative integer");
        index = p["index"].get<std::uint64_t>();
      }
      std::optional<std::vector<AssistantVerifyOutcome>> outcomes;
      if (get(message_id)) outcomes = verify_card_outcomes(*state.db, session_id, *get(message_id));
      // The payload's own label does not reach this text; it travels only in the event value
      // below.
      text = verify_user_message(*get(result), index, outcomes);
      auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
      event.type = "verify";
      // All five keys are written, with null for what the click left out, so the event keeps one
      // shape.
      event.value = json{{"index", index ? json(*index) : json(nullptr)},
                         {"label", or_null(get(label))},
                         {"message_id", or_null(get(message_id))},
                         {"result", *get(result)},
                         {"symptom", or_null(get(symptom))}};
      break;
    }
  }
  return answer_v2(*ctx.app(), state, session_id, text, std::move(event), true);
}

// Waits for the orchestrator lock, so a context set during a turn takes effect after that turn has
// ended.
CommandAnswer set_seed_context(const Context& ctx, const Args& args) {
  ctx.state<app::AppState>().orchestrator->lock()->set_seed_context(args.text("sessionId"), args.text("context"));
  return CommandAnswer::success(nullptr);
}

}  // namespace tolk::commands::agent_turn
