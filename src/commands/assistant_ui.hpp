#pragma once
// The card an assistant answer carries, read back out of its final text. The text may be a
// card object (what the card tools and the view protocol build), a card inside a fenced
// ```json block, or a card given by bracketed markers in prose ("[DONE]", "[INFO]",
// "[SITUATION]" … "[PLAN]" … "[ACTION: …]").
//
// The promise: `parse_assistant_ui` never fails and has no side effects. What it cannot read
// becomes a card without that optional part, or no card at all; kinds are read in any letter
// case. Cards are derived from the stored text every time and never stored apart from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cards/scan_item.hpp"
#include "core/json.hpp"

namespace tolk::commands {

struct AssistantStep {
  std::string label;
  std::optional<std::string> status;
  std::optional<std::string> detail;
};

struct AssistantFinding {
  std::string label;
  std::string value;
  std::optional<std::string> tone;
  std::optional<std::string> sub;
};

struct AssistantDoneCta {
  std::string action;
  std::string label;
  std::optional<std::string> summary;
  std::optional<std::string> seed;
};

struct PlaybookProgress {
  std::uint32_t step = 0;
  std::uint32_t total = 0;
  std::string label;
};

enum class AssistantActionType { RunStep, WaitForUser };

struct AssistantCardAction {
  std::string label;
  AssistantActionType type = AssistantActionType::RunStep;
};

struct AssistantVerifyOutcome {
  std::string label;
  std::string result;
};

struct AssistantQuestionOption {
  std::string label;
  std::string description;
  std::optional<std::string> ref;
  std::optional<cards::ScanItem> scan_item;
};

struct AssistantTextInput {
  std::optional<std::string> placeholder;
  std::optional<std::string> default_text;
};

struct AssistantSecureInput {
  std::optional<std::string> placeholder;
  std::string secret_name;
};

struct AssistantQuestion {
  std::string question;
  std::string header;
  std::optional<std::vector<AssistantQuestionOption>> options;
  std::optional<AssistantTextInput> text_input;
  std::optional<AssistantSecureInput> secure_input;
  std::optional<bool> multi_select;
  std::optional<std::string> free_text_option;
};

// The forms, one per kind. Copied JSON parts keep the order they were written in.
struct ViewUi {
  std::string version;
  std::string intent;
  std::optional<std::string> summary;
  std::optional<ojson> evidence;
  std::optional<std::string> question;
  std::optional<std::string> symptom;
  std::optional<ojson> outcomes;
  std::optional<ojson> blocks;
  std::optional<ojson> actions;
  std::optional<AssistantDoneCta> cta;
};

struct SpaUi {
  std::string situation;
  std::optional<std::vector<AssistantFinding>> findings;
  std::optional<std::vector<AssistantStep>> steps;
  std::optional<std::string> plan;
  AssistantCardAction action;
  std::optional<PlaybookProgress> progress;
  std::optional<std::string> qr_data;
};

struct UserQuestionUi {
  std::vector<AssistantQuestion> questions;
  std::optional<PlaybookProgress> progress;
};

struct AppUi {
  std::string resource_uri;
  std::string tool_name;
  std::optional<ojson> data;  // a null written in the card is present
};

struct VerifyUi {
  std::string prompt;
  std::string symptom;
  std::vector<AssistantVerifyOutcome> outcomes;
};

struct CtaUi {
  std::string action;
  std::string label;
  std::optional<std::string> summary;
};

struct AssistantInfoUi {
  std::string summary;
  std::optional<std::vector<AssistantFinding>> findings;  // never in an info card
  std::optional<PlaybookProgress> progress;
  std::optional<AssistantDoneCta> cta;                    // never in an info card
};
struct DoneUi : AssistantInfoUi {};
struct InfoUi : AssistantInfoUi {};

struct AssistantUiPayload {
  std::variant<ViewUi, SpaUi, UserQuestionUi, AppUi, VerifyUi, CtaUi, DoneUi, InfoUi> card;
};

// The object of the card's form: "kind" first, then the form's keys in their fixed order.
[[nodiscard]] ojson to_ordered_json(const AssistantUiPayload& payload);

// The card of a final assistant text, or none.
[[nodiscard]] std::optional<AssistantUiPayload> parse_assistant_ui(std::string_view text);
// The reader of one card object by its kind; none when it is not a card.
[[nodiscard]] std::optional<AssistantUiPayload> parse_assistant_ui_json(const ojson& value);
// The text between the first `start` and the first `end` after it, trimmed; none when
// either is missing.
[[nodiscard]] std::optional<std::string> parse_between(std::string_view text, std::string_view start,
                                                       std::string_view end);

}  // namespace tolk::commands
