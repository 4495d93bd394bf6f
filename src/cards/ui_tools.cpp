/*
 * Gives the card tools the texts and input schemas the model sees, and the one path they share for
 * running. A tool's `execute` passes its own name and input to `card_tool_result`, which gets the
 * payload text from the builder and parses it back into a value. Descriptions are string literals
 * and schemas come from a function call each time, so nothing is kept between calls.
 */
#include "cards/ui_tools.hpp"

#include "cards/card_payload.hpp"
#include "cards/card_schemas.hpp"
#include "cards/view_schema.hpp"
#include "cards/write_secret.hpp"
#include "core/json.hpp"

namespace tolk::cards {

tools::ToolResult card_tool_result(std::string_view tool_name, const nlohmann::json& input) {
  tools::ToolResult result;
  // A refusal is thrown from here, before there is a result to return, so the caller never sees
  // one that is half filled.
  result.output = ui_payload_from_tool_call(tool_name, input);
  // Reads the value back from the finished text instead of building it a second time, so the two
  // cannot drift apart.
  result.data = parse_strict(result.output);
  return result;
}

std::string_view UiSpaTool::description() const {
  return "Emit a Situation/Plan/Action (SPA) panel for the UI. `situation_md` is ONE sentence; "
         "structured diagnostic facts go in `findings`; ordered remediation actions go in `steps`.";
}
nlohmann::json UiSpaTool::input_schema() const { return ui_spa_schema(); }

std::string_view UiUserQuestionTool::description() const {
  // The input keys are spelled out by hand in this text, so a key renamed in the schema has to be
  // renamed here too.
  return "Ask the user a question. Exactly one input mode: `options` (a pick-list — add "
         "`free_text_option`, an extra choice wired to a text box, when the options might not "
         "cover every case), a lone `text_input` (a typed value when no options fit), or "
         "`secure_input` (credentials, kept out of your context).";
}
nlohmann::json UiUserQuestionTool::input_schema() const { return ui_user_question_schema(); }

std::string_view UiInfoTool::description() const {
  return "Emit an informational card in Markdown.";
}
nlohmann::json UiInfoTool::input_schema() const { return ui_info_schema(); }

std::string_view UiDoneTool::description() const {
  return "Emit a completion card. `summary_md` is one short paragraph; structured facts (what was "
         "measured / what changed) go in `findings`.";
}
nlohmann::json UiDoneTool::input_schema() const { return ui_done_schema(); }

std::string_view UiVerifyTool::description() const {
  // Refers to ui_done by name, so the text depends on that tool's `name()` staying as it is.
  return "Use INSTEAD of ui_done when only the USER can tell if it worked (sound, keystrokes, "
         "whether photos visibly appear, whether it still freezes) — i.e. no diagnostic can "
         "re-measure it. Ask; never assert fixed. If the outcome IS machine-measurable, re-run the "
         "check and use ui_done.";
}
nlohmann::json UiVerifyTool::input_schema() const { return ui_verify_schema(); }

std::string_view UiViewTool::description() const {
  return "One view. `intent` says what situation this is, and the situation fixes the shape: "
         "`complete` is a finished outcome (summary, evidence, one button), `verify_outcome` is a "
         "question only the customer can answer (question, evidence, outcomes); the rest compose "
         "blocks.";
}
nlohmann::json UiViewTool::input_schema() const { return view_input_schema(); }

void register_ui_tools(std::vector<std::unique_ptr<tools::Tool>>& tools) {
  // The list takes ownership of each tool. Nothing looks for tools already present, so a second
  // call on the same list would append all seven again.
  tools.push_back(std::make_unique<UiSpaTool>());
  tools.push_back(std::make_unique<UiUserQuestionTool>());
  tools.push_back(std::make_unique<UiInfoTool>());
  tools.push_back(std::make_unique<UiDoneTool>());
  tools.push_back(std::make_unique<UiVerifyTool>());
  tools.push_back(std::make_unique<UiViewTool>());
  tools.push_back(std::make_unique<WriteSecretTool>());
}

}  // namespace tolk::cards
