#pragma once
// The stand-in backend's own model: small, deterministic and rule-based, so a person can go
// through the whole conversation loop without a model service.
//
// What it answers, for a request body in the Messages-API shape:
//  - a meta call (title, session summary, context summary): a short text built from the
//    user's words;
//  - a chat turn whose last message is the user's text: a tool call to the offered tool whose
//    name or description best fits the words, or a short text when none fits. It picks only
//    tools that look read-only (judged from name and description, conservatively: a tool
//    whose name says it changes something never counts) unless the words ask for a change;
//  - a chat turn whose words ask for a change it knows a concrete step for (flushing the DNS
//    cache, restarting Finder or the Dock): a step card through "ui_spa" instead of the change
//    itself; when the user then presses the card's button, a "shell_run" of the step's command
//    declared as changing the system, so the harness holds it for the user's approval;
//  - with the uninstaller and the question card on offer, an uninstall in three steps: words
//    that ask to uninstall (or remove) an app by name get a "mac_uninstall_app" scan of that
//    name; the scan's result gets a checklist question whose options point into the scan
//    ("<scan_id>:g:<class>"), one per group of rows; the user's pick from it, whose refs
//    the app sends with the card interaction, gets the removal of exactly the picked ids,
//    which the harness holds for the user's approval;
//  - a chat turn too vague for any tool or step: a "ui_user_question" card naming the common
//    problems (asked once; the answer is a new message the rules above take on);
//  - a chat turn whose last message carries tool results: a closing card through "ui_done"
//    (or "ui_info"), in the input shape those card tools define; after a card, a short text.
// The same request always gives the same reply, ids included.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tolk::devserver {

// The reply object for one request. `call_kind` is the request's "x-tolk-call-kind".
json builtin_reply(const json& request, std::string_view call_kind);

// ---- The rules, one function each ----

// The user's words ask for something to be changed (fixed, removed, restarted, ...).
bool asks_for_change(std::string_view words);
// A tool definition ({"name","description","input_schema"}) that reads without changing.
bool looks_read_only(const json& tool);
// The name of the offered tool that fits the words best; none when nothing fits.
std::optional<std::string> pick_tool(std::string_view words, const json& tools);
// An input for the tool's schema: required members only, from defaults, enum values and
// empty values; none when a required member cannot be filled without guessing (free text,
// a number such as a process id).
std::optional<json> tool_input(const json& input_schema);
// At most six words naming the problem.
std::string builtin_title(std::string_view user_message);

}  // namespace tolk::devserver
