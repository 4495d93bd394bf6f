// One conversation turn: `Orchestrator::send_message`. The start-up steps (session, origin,
// policy, prompt, machine facts, tools of the turn) run here in their fixed order; the pass
// loop itself is `run_passes`, to which this file hands the real ports: the model client,
// the harness's `execute_tool`, the session's history, the trace rows, the deferred-tool
// bookkeeping, playbooks and the debug events. Every ending sets the turn guard's outcome.
//
// A cancel reaches a running tool too: its child processes are started under the turn's
// cancel flag, so the whole process group stops when the user cancels, and an approval the
// call waits for is answered as a denial by the harness.
#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/debug_events.hpp"
#include "agent/deferred_tools.hpp"
#include "agent/history_rewrite.hpp"
#include "agent/machine_payload.hpp"
#include "agent/model/errors.hpp"
#include "agent/orchestrator.hpp"
#include "agent/prompt_blocks.hpp"
#include "agent/scan_refs.hpp"
#include "agent/session_end_guard.hpp"
#include "agent/step_end.hpp"
#include "agent/turn_cards.hpp"
#include "agent/turn_classifiers.hpp"
#include "agent/turn_events.hpp"
#include "agent/turn_loop.hpp"
#include "agent/turn_reply.hpp"
#include "agent/turn_tools.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "harness/goahead.hpp"
#include "harness/pipeline.hpp"
#include "journal/traces.hpp"
#include "knowledge/playbooks.hpp"
#include "knowledge/toc.hpp"
#include "policy/accessors.hpp"
#include "policy/artifact.hpp"
#include "policy/fetch.hpp"
#include "policy/prompt_mode.hpp"
#include "tolk-tools/types.hpp"

namespace fs = std::filesystem;

namespace tolk::agent {

namespace {

constexpr std::string_view kFactsTimeoutText = "Still reading this machine's details — try again in a moment.";
constexpr std::string_view kNoStaticPromptText =
    "Can't reach Tolk right now — check your internet connection and try again.";

// The turn's ending as the caller sees it: the answer, or the error thrown.
struct TurnFailure {
  json detail;
  std::string text;
};

std::vector<std::string> names_of(const std::vector<model::ToolDef>& defs) {
  std::vector<std::string> out;
  out.reserve(defs.size());
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The names a find_tools answer reports as loaded by this call.
std::vector<std::string> loaded_by(std::string_view answer_text) {
  std::vector<std::string> out;
  auto answer = try_parse_strict(answer_text);
  if (!answer || !answer->is_object() || !answer->contains("tools") || !(*answer)["tools"].is_array()) return out;
  for (const auto& entry : (*answer)["tools"]) {
    if (get_string(entry, "status") == "loaded")
      if (auto name = get_string(entry, "name")) out.push_back(*name);
  }
  return out;
}

// ["a", "b"], the way the ignored-tools warning lists them.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// What enters the history is what every later request sends: a stored secret in a reply's
// text or call input, or in a tool result, is hidden before it gets there.
model::Message scrubbed(model::Message m, const SecretScrubber& scrub) {
  if (scrub.empty()) return m;
  if (auto* text = std::get_if<std::string>(&m.content)) {
    *text = scrub.text(*text);
    return m;
  }
  for (auto& block : std::get<std::vector<model::ContentBlock>>(m.content)) {
    if (auto* t = std::get_if<model::TextBlock>(&block)) t->text = scrub.text(t->text);
    else if (auto* use = std::get_if<model::ToolUseBlock>(&block)) use->input = scrub.value(use->input);
    else if (auto* result = std::get_if<model::ToolResultBlock>(&block)) result->content = scrub.text(result->content);
  }
  return m;
}

// One reply's trace row on its way to the journal. Waited for before the turn reads or
// rewrites the row, before the next reply's row, and at the latest when the turn is over.
class TraceInFlight {
 public:
  TraceInFlight() = default;
  TraceInFlight(const TraceInFlight&) = delete;
  TraceInFlight& operator=(const TraceInFlight&) = delete;
  ~TraceInFlight() { (void)settle(); }

  template <class Write>
  void start(TaskPool& writer, Write write, std::string request) {
    id_ = writer.submit(std::move(write));
    request_ = std::move(request);
  }
  [[nodiscard]] bool in_flight() const { return id_.valid(); }
  // The row's id once written; nothing when it failed, which is told on standard error, or
  // when no row is in flight.
  std::optional<std::string> settle() {
    if (!id_.valid()) return std::nullopt;
    try {
      return id_.get();
    } catch (const std::exception& e) {
      std::cerr << "[warn] Failed to save LLM trace: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "[warn] Failed to save LLM trace: unknown error\n";
    }
    return std::nullopt;
  }
  std::string take_request() { return std::move(request_); }

 private:
  std::future<std::string> id_;
  std::string request_;
};

bool reply_text_ending(const json& detail) {
  const auto sub = get_string(detail, "subreason");
  return sub == "text" || sub == "user_stop" || sub == "dead_loop";
}

}  // namespace

std::string Orchestrator::send_message(std::string_view session_id, std::string_view user_text,
                                       harness::EventSink& events, std::optional<model::UiEvent> ui_event) {
  const fs::path data = data_dir();
  const std::string sid(session_id);
  // Made before the guard, so that the turn's last trace row is settled after the guard's
  // own end, which it overlaps.
  TraceInFlight trace_in_flight;
  SessionEndGuard guard(data, sid, runtime_);
  const auto fail = [&](TurnFailure f) -> std::string {
    guard.set_outcome("error", std::move(f.detail));
    throw Error(std::move(f.text));
  };

  try {
    restore_session_if_needed(sid);
  } catch (const std::exception& e) {
    guard.set_outcome("error", json{{"subreason", "restore_failed"}, {"error", e.what()}});
    throw;
  }
  harness::clear_launch_job_removals(*launch_job_removals_, sid);

  // The orchestrator lock keeps the session in memory, and its node in place, for the turn.
  Session* const session = find_session(sid);
  if (session == nullptr) throw Error("Session not found: " + sid);
  {
    const std::optional<std::string> event_type = ui_event ? std::optional<std::string>(ui_event->type) : std::nullopt;
    const json* event_value = ui_event && ui_event->value ? &*ui_event->value : nullptr;
    session->run_origin = harness::run_origin(event_type, user_text, session->messages, event_value);
    session->last_change_pick = harness::change_pick(event_type, event_value, session->messages);
  }
  // A stored secret the user typed into the chat goes no further than this turn's start: not
  // to the model, the history or the trace rows.
  const std::shared_ptr<const SecretScrubber> scrub = secret_scrubber();
  const model::Message user_message{"user", scrub->text(user_text)};
  session->messages.push_back(user_message);

  std::string toc;
  try {
    toc = knowledge::knowledge_toc_cached(knowledge_dir_);
  } catch (const std::exception&) {
    toc.clear();
  }
  const std::optional<std::string> locale = session->locale;
  const std::string mode = session->mode;
  const std::optional<std::string> seed = take_seed_context(sid);
  const policy::Caps caps = router_->policy_caps();

  // A refresh that fails or runs out of time leaves whatever policy is cached.
  if (!policy::cached_is_valid(data, caps)) policy::ensure_fresh(data, caps);

  const bool server_prompt =
      policy::settle_server_prompt(session->server_prompt, policy::server_prompt_candidate(data, caps));
  std::optional<std::string> static_prompt;
  std::optional<std::string> learn_prompt;
  if (!server_prompt) {
    static_prompt = policy::static_prompt(data, caps);
    if (!static_prompt)
      return fail({json{{"subreason", "policy_unavailable"}},
                   std::string(model::kTagBackendUnreachable) + std::string(kNoStaticPromptText)});
    if (mode == kLearnMode) learn_prompt = policy::learn_prompt(data, caps);
  }

  std::shared_ptr<const StartupFacts> facts = startup_facts_->peek();
  if (!facts) {
    std::shared_ptr<TaskPool> pool = runtime_ ? runtime_ : std::make_shared<TaskPool>(1, "tolk-facts");
    try {
      facts = startup_facts::get(startup_facts_, data, *pool,
                                      std::chrono::steady_clock::now() + turn_limits_.machine_facts_wait);
    } catch (const std::exception& e) {
      if (std::string_view(e.what()) == "timed out")
        return fail({json{{"subreason", "machine_facts_timeout"}}, std::string(kFactsTimeoutText)});
      return fail({json{{"subreason", "machine_facts_failed"}},
                   std::string("Couldn't read this machine's details: ") + e.what()});
    }
  }
  const model::MachineContextPayload payload = for_turn_at(facts->payload, locale, seed, turn_facts_now());
  const std::vector<model::SystemBlock> blocks =
      server_prompt ? dynamic_context_blocks(facts->prompt_text, toc, locale, seed)
                    : system_prompt_blocks(*static_prompt, facts->prompt_text, toc, locale, mode, learn_prompt, seed);
  std::optional<model::ServerPromptContext> prompt_context;
  if (server_prompt) prompt_context = model::ServerPromptContext{policy::manifest_csv(caps), mode == kLearnMode};

  const std::vector<std::string> activated = policy::activated_tools(data, caps);
  const Catalog catalog = Catalog::build(policy::deferred_tools(data, caps), router_->tool_definitions(), activated);
  const auto offered_defs = router_->model_tool_definitions(activated);
  // Without a catalog the router's shared list is the turn's list as it is.
  const auto always_on_shared = catalog.empty()
                                    ? offered_defs
                                    : std::make_shared<const std::vector<model::ToolDef>>(catalog.always_on(*offered_defs));
  const std::vector<model::ToolDef>& always_on = *always_on_shared;
  LoadedSet loaded;
  if (!catalog.empty()) {
    std::vector<journal::TraceExchange> traces;
    try {
      auto conn = db_->lock();
      traces = journal::get_llm_traces_for_session(*conn, sid);
    } catch (const std::exception& e) {
      std::cerr << "[warn] find_tools: could not read saved traces: " << e.what() << "\n";
      traces.clear();
    }
    loaded = LoadedSet::rebuild(catalog, traces);
  }
  const bool cta_offered = contains(activated, kDoneCtaCapability);
  const std::vector<std::string> deferred_names = names_of(catalog.entries);

  cancel_flag_->store(false);

  // What the current pass offered, and what its trace row says.
  std::optional<harness::OfferedTools> offered;
  std::size_t sent_messages = 0;
  std::vector<std::string> sent_tools;
  struct LastTrace {
    std::string id;
    std::string request;
  };
  std::optional<LastTrace> last_trace;
  // The failure behind an error ending, thrown as it came so its whole chain reaches the caller.
  std::exception_ptr failure;
  // Set by the forced compression that precedes the one resend after a context-limit failure:
  // that resend belongs to the pass already announced.
  bool resending = false;
  ProtocolRepair repair(data, sid);

  const auto is_offered = [&](std::string_view name) {
    return offered && offered->offer(name) == harness::OfferStatus::Offered;
  };
  const auto turn_offer = [&] {
    return harness::TurnOffer{*offered, [&loaded](std::string_view name) { return loaded.contains(name); }};
  };
  const auto emit = [&](const DebugStep& step) { events.emit_debug(step.event_type, step.summary, step.detail); };

  TurnPorts ports;
  ports.session_id = sid;
  ports.cancel = cancel_flag_.get();
  ports.history = [session] { return session->messages; };
  ports.append = [session, &scrub](model::Message m) { session->messages.push_back(scrubbed(std::move(m), *scrub)); };
  ports.emit = emit;
  ports.call_model = [&](bool first_request) -> model::Response {
    try {
      // A history with no summary before it and nothing to repair is sent from the session as
      // it is: copying it would only make the same bytes.
      std::vector<model::Message> prepared;
      const bool as_is = !session->sends_summary() && !needs_repair_for_api(session->messages);
      const std::vector<model::Message>& messages = as_is ? session->messages : (prepared = messages_for_llm(sid));
      // Most passes load nothing: the turn's own list is sent as it is, not copied.
      std::vector<model::ToolDef> with_loaded;
      const std::vector<model::ToolDef>& tools =
          loaded.loaded_names().empty() ? always_on : (with_loaded = catalog.tools_array(always_on, loaded));
      offered = harness::OfferedTools::from_defs(tools).with_catalog(catalog.entries);
      sent_messages = messages.size();
      sent_tools = names_of(tools);
      const auto system = with_hidden_tools(blocks, catalog.listing(loaded));
      if (!resending) emit(llm_request_step(messages.size(), tools.size(), user_text));
      resending = false;
      return llm_.send_message(system, messages, tools, sid, first_request ? ui_event : std::nullopt, prompt_context,
                               payload, session->message_texts.get());
    } catch (...) {
      failure = std::current_exception();
      throw;
    }
  };
  ports.compress = [&](bool forced) {
    try {
      resending = forced;
      compress_session_context_if_needed(sid, forced);
    } catch (...) {
      failure = std::current_exception();
      throw;
    }
  };
  ports.is_context_limit = [](std::string_view error) { return model::is_context_limit_error(400, error); };
  ports.rollback_user_message = [session, &user_message] {
    rollback_refused_user_message(session->messages, user_message);
  };
  ports.error_subreason = [](std::string_view error) { return std::string(llm_error_subreason(error)); };
  // The row is written on the trace writer while the turn goes on; its id and request
  // become the last trace once the write is done.
  const auto settle_trace = [&] {
    if (!trace_in_flight.in_flight()) return;
    if (auto id = trace_in_flight.settle()) last_trace = LastTrace{std::move(*id), trace_in_flight.take_request()};
    else last_trace.reset();
  };
  ports.record_trace = [&](const model::Response& reply) {
    settle_trace();
    std::string request = scrub->text(trace_request_text(deferred_names, sent_messages, sent_tools));
    trace_in_flight.start(*trace_writer_, [db = db_, sid, request, response = trace_response_text(reply, *scrub)] {
      auto conn = db->lock();
      return journal::save_llm_trace(*conn, sid, request, response);
    }, std::move(request));
  };
  ports.answer_calls = [&](const std::vector<ToolCall>& calls) {
    std::vector<model::ToolUseBlock> uses;
    uses.reserve(calls.size());
    for (const auto& c : calls) uses.push_back(model::ToolUseBlock{c.id, c.name, c.input});
    static const std::unordered_set<std::string> kNothingOffered;
    const auto answers = loaded.apply_response(catalog, offered ? offered->offered() : kNothingOffered, uses);
    std::vector<std::optional<CallAnswer>> out;
    out.reserve(answers.size());
    for (const auto& a : answers) {
      if (a) out.push_back(CallAnswer{a->text, a->is_error, loaded_by(a->text)});
      else out.emplace_back(std::nullopt);
    }
    return out;
  };
  ports.history_input = [](const ToolCall& c) {
    return clamp_tool_input_for_history(c.name, strip_reserved_harness_fields(strip_composed_cta(c.name, c.input)));
  };
  ports.tier = [&](const ToolCall& c) {
    const tools::Tool* tool = router_->find(c.name);
    return tool ? std::string(tools::to_string(tool->safety_tier_for_input(c.input))) : std::string("unknown");
  };
  ports.app_bearing = [&](const ToolCall& c) {
    const tools::Tool* tool = router_->find(c.name);
    return tool != nullptr && is_offered(c.name) && tool->ui_resource_uri().has_value();
  };
  ports.app_payload = [&](const ToolCall& c, const ToolRun& run) -> std::optional<std::pair<std::string, std::string>> {
    const tools::Tool* tool = router_->find(c.name);
    if (tool == nullptr) return std::nullopt;
    const auto uri = tool->ui_resource_uri();
    if (!uri) return std::nullopt;
    auto app = agent::app_payload(*uri, c.name, run.data);
    if (!app) return std::nullopt;
    return std::make_pair(std::string(*uri), std::move(*app));
  };
  ports.run_tool = [&](const ToolCall& c) -> ToolRun {
    harness::ToolCallContext ctx = tool_call_context(sid, events);
    const harness::TurnOffer offer = turn_offer();
    ScopedProcessCancel stop_with_turn(cancel_flag_.get());
    harness::ToolOutcome out = harness::execute_tool(ctx, c.name, c.input, &offer);
    // Only a tool that ran has data; every refusal, denial and skip of the harness has none.
    const bool refused = out.is_error || out.data.is_null();
    std::string end(step_end(c.name, out.end, out.data, out.text));
    return ToolRun{std::move(out.text), std::move(out.data), refused, out.is_error, std::move(end)};
  };
  ports.build_card = [&](const ToolCall& c) -> CardBuild {
    if (router_->find(c.name) != nullptr && !is_offered(c.name)) {
      // The harness refuses it as not offered, and records that it did.
      harness::ToolCallContext ctx = tool_call_context(sid, events);
      const harness::TurnOffer offer = turn_offer();
      harness::ToolOutcome out = harness::execute_tool(ctx, c.name, c.input, &offer);
      CardBuild refused;
      refused.kind = CardBuildKind::NotOffered;
      refused.result_text = std::move(out.text);
      return refused;
    }
    return build_card(c.name, c.input, cta_offered, [sid](std::string_view tool, std::string_view card) {
      return rewrite_scan_refs(sid, tool, card);
    });
  };
  ports.repair = [&repair](std::string_view reason) { return repair.repair(reason); };

  ports.activate_playbook = [&](const ToolCall& c, const ToolRun& run) {
    const std::string name = c.input.at("name").get<std::string>();
    knowledge::PlaybookState state = knowledge::PlaybookState::from_content(name, run.text);
    const bool has_steps = !state.steps.empty();
    if (has_steps) {
      json steps = json::array();
      for (const auto& s : state.steps) steps.push_back(json{{"number", s.number}, {"label", s.label}});
      events.emit_debug("playbook_activated",
                        "Playbook '" + name + "' activated with " + std::to_string(state.total) + " steps",
                        json{{"playbook", name}, {"total_steps", state.total}, {"steps", std::move(steps)}});
    }
    auto run_report = knowledge::PlaybookRunTracker::start(
        name, has_steps ? std::optional<std::uint32_t>(state.total) : std::nullopt, session->trigger_context);
    run_report.set_meta(detect_source_from_content(run.text), knowledge::content_hash(run.text));
    session->playbook_run = std::move(run_report);
    session->playbook_state = std::move(state);
  };
  ports.record_tool = [session](std::string_view tool_name) {
    if (session->playbook_run) session->playbook_run->record_tool(tool_name);
  };
  ports.preload_note = [&](const ToolCall&, const ToolRun& run) -> std::string {
    const std::vector<std::string> declared = knowledge::content_declared_tools(run.text);
    std::vector<std::string> ignored;
    for (const auto& name : declared) {
      const bool always =
          std::any_of(always_on.begin(), always_on.end(), [&](const model::ToolDef& d) { return d.name == name; });
      if (catalog.find(name) == nullptr && !always) ignored.push_back(name);
    }
    if (!ignored.empty())
      std::cerr << "[warn] playbook tools: " << quoted_list(ignored)
                << " are neither deferred nor always on; ignored\n";
    const Preload preload = loaded.preload(catalog, declared);
    if (!preload.recorded.empty()) {
      settle_trace();
      if (last_trace) {
        last_trace->request = with_preload(last_trace->request, preload.recorded);
        try {
          with_context("Failed to update LLM trace request", [&] {
            auto conn = db_->lock();
            conn->prepare("UPDATE llm_traces SET request = ?1 WHERE id = ?2")
                .bind(1, last_trace->request)
                .bind(2, last_trace->id)
                .run();
          });
        } catch (const std::exception& e) {
          std::cerr << "[warn] playbook tools: could not record the preload: " << e.what() << "\n";
        }
      }
      events.emit_debug("playbook_tools", "Playbook preloaded " + std::to_string(preload.loaded.size()) + " tool(s)",
                        json{{"recorded", preload.recorded},
                             {"loaded", preload.loaded},
                             {"limited", preload.limited},
                             {"ignored", ignored}});
    }
    return preload.note().value_or("");
  };
  ports.card_progress = [session](std::string card) {
    if (!session->playbook_state) return card;
    const std::optional<json> progress = session->playbook_state->progress_json();
    if (!progress) return card;
    if (auto parsed = try_parse_strict(card); parsed && parsed->is_object()) {
      (*parsed)["progress"] = *progress;
      card = to_compact(*parsed);
    }
    session->playbook_state->current += 1;
    if (session->playbook_run) {
      const json& step = (*progress)["step"];
      const json& label = (*progress)["label"];
      const std::uint32_t number =
          step.is_number_integer() && step.get<std::int64_t>() >= 0 ? step.get<std::uint32_t>() : 0;
      session->playbook_run->record_step(number, label.is_string() ? label.get<std::string>() : std::string());
    }
    return card;
  };

  TurnEnding ending = run_passes(ports);
  if (ending.failed) {
    guard.set_outcome(ending.reason, ending.detail);
    if (failure) std::rethrow_exception(failure);
    throw Error(ending.result);
  }
  guard.set_outcome(ending.reason, ending.detail);
  if (reply_text_ending(ending.detail)) return rewrite_scan_refs_in_text(sid, ending.result);
  return ending.result;
}

}  // namespace tolk::agent
