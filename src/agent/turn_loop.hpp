#pragma once
// The pass loop of one turn, apart from where its parts come from: it asks the model, keeps
// each reply (clamp, history entry, empty replies), routes the reply's tool calls (app and
// card rules, protocol repair, dead loops, the card path) and runs a batch one call after
// the other, until one of the endings. The orchestrator supplies the ports; tests supply
// fakes. A cancel is read at the start of every pass and before every call.
//
// Every ending leaves the history answerable: each tool_use it holds has a tool_result.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/model/types.hpp"
#include "agent/turn_cards.hpp"
#include "agent/turn_events.hpp"
#include "agent/turn_reply.hpp"
#include "core/json.hpp"

namespace tolk::agent {

// What running one tool gave: the text for the model, its data, and whether it was refused
// (the tool did not run, or ran and refused). The result carries the error flag `is_error`
// when set, else `refused`: a call the user denied is refused without being an error. `end`
// says how it ended for the person ("done", "declined", "stopped", ...), which the receipt shows.
struct ToolRun {
  std::string text;
  json data;
  bool refused = false;
  std::optional<bool> is_error;
  std::string end = "done";
};

// A call the loop answers itself (a tool search), with the tools that answer loaded.
struct CallAnswer {
  std::string text;
  bool is_error = false;
  std::vector<std::string> loaded;
};

struct TurnEnding {
  std::string reason;  // "completed", "cancelled" or "error"
  json detail;
  std::string result;  // the answer, or the error text when `failed`
  bool failed = false;
};

struct TurnPorts {
  // The session's history as it is now; entries are added through `append`.
  std::function<std::vector<model::Message>()> history;
  std::function<void(model::Message)> append;
  // One model request of a pass; the turn's UI event goes only with the first request of the
  // turn (and that request's context-limit retry). Throws tolk::Error with the client's text.
  std::function<model::Response(bool first_request)> call_model;
  // History compression before each pass, and forced once after a context-limit failure;
  // throws tolk::Error. Unset: no compression.
  std::function<void(bool forced)> compress;
  std::function<bool(std::string_view error)> is_context_limit;
  // Drops the turn's user message and all after it (an identity refusal).
  std::function<void()> rollback_user_message;
  std::string session_id;
  // The harness call for one tool; throws tolk::Error when the tool fails.
  std::function<ToolRun(const ToolCall&)> run_tool;
  std::function<bool(const ToolCall&)> app_bearing;
  // For a tool that declares a UI resource and whose outcome renders: (resource URI, payload).
  std::function<std::optional<std::pair<std::string, std::string>>(const ToolCall&, const ToolRun&)> app_payload;
  std::function<CardBuild(const ToolCall&)> build_card;
  std::function<std::string(const ToolCall&)> tier;
  std::function<std::optional<std::string>(std::string_view reason)> repair;
  std::function<void(const DebugStep&)> emit;
  // Writes the reply's trace row, as it came, before anything else looks at it. Unset: none.
  std::function<void(const model::Response&)> record_trace;
  // The deferred-tool bookkeeping sees every reply's calls; one entry per call, set for the
  // calls it answers itself (those are not run). Unset: no call is answered.
  std::function<std::vector<std::optional<CallAnswer>>(const std::vector<ToolCall>&)> answer_calls;
  // The subreason of a failed model request, from its text.
  std::function<std::string(std::string_view error)> error_subreason;
  // The input as the history keeps it, and whether it was replaced; unchanged when unset.
  std::function<std::pair<json, bool>(const ToolCall&)> history_input;
  // Playbooks. An "activate_playbook" call that the harness refused changes nothing: the
  // active playbook and its run report stay as they were.
  std::function<void(const ToolCall&, const ToolRun&)> activate_playbook;
  // Every call the harness completed without refusal, before its "tool_result" step.
  std::function<void(std::string_view tool_name)> record_tool;
  // After an accepted activation's "tool_result": loads the declared tools; the note, if any,
  // is appended to the call's result.
  std::function<std::string(const ToolCall&, const ToolRun&)> preload_note;
  // A card about to be shown gains the playbook's progress (and the step advances).
  std::function<std::string(std::string payload)> card_progress;
  const std::atomic<bool>* cancel = nullptr;
};

[[nodiscard]] TurnEnding run_passes(const TurnPorts& ports);

}  // namespace tolk::agent
