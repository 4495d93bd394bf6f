#pragma once
// The two cards with the most careful rules: the verify card (did the fix work, when only the
// user can tell) and the question card (pick list, typed text or a masked credential).
//
// Verify outcome labels are guarded against answers that only mean "I have not tried yet":
// such an answer tells nothing, so the card must not offer it; someone who has not checked
// simply does not tap. Both builders take input whose HTML references are already decoded
// and are reached through ui_payload_from_tool_call; they refuse by throwing tolk::Error
// with the bare rule text.
#include <array>
#include <string_view>

#include "core/json.hpp"

namespace tolk::cards {

// The word tables of the deferral test, lower case; each lead-in ends in one blank.
inline constexpr std::array<std::string_view, 6> CHECK_VERBS = {"tested",    "tried",    "checked",
                                                                "restarted", "rebooted", "looked"};
inline constexpr std::array<std::string_view, 7> NOT_YET_LEADS = {
    "haven't ", "havent ", "have not ", "hasn't ", "hasnt ", "has not ", "not "};
inline constexpr std::array<std::string_view, 3> TELL_VERBS = {"tell", "say", "know"};
inline constexpr std::array<std::string_view, 7> CANNOT_LEADS = {
    "can't ", "cant ", "cannot ", "hard to ", "too early to ", "too soon to ", "impossible to "};
inline constexpr std::array<std::string_view, 11> DEFERRAL_PHRASES = {
    "don't know yet", "dont know yet", "not sure yet", "too rare",   "too early", "too soon",
    "check later",    "test later",    "try later",    "will check", "will test"};

// True when the lower-cased, trimmed label only says the user has not checked yet:
// "not tested yet", "have not yet restarted", "can't tell yet", "will test tonight".
[[nodiscard]] bool is_deferral(std::string_view lowered_label);

// The payload of kind "verify" / "user_question", or the refusal.
[[nodiscard]] json verify_card(const json& input);
[[nodiscard]] json question_card(const json& input);

// Marks a question whose pick approves a change: `approves_change` true, and for an object
// no `free_text_option` beside it (a typed answer must never read as approval).
void mark_change_choice(json& question);

// True when `kind` is a string equal to "user_question" ignoring ASCII letter case.
[[nodiscard]] bool is_user_question(const json& payload);

}  // namespace tolk::cards
