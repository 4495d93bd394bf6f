/*
 * Answers questions about the action table by walking it from the first row on each call, with no
 * state of its own. The schema texts and the enum list skip rows by the same flag that
 * is_model_authored tests, so what the model is told it may write and what
 * strip_model_authored_cta removes stay in step.
 */
#include "cards/harness_actions.hpp"

#include "cards/join.hpp"

namespace tolk::cards {

// The pointer leads into the constant table, so it stays valid for the whole run.
const HarnessAction* find_harness_action(std::string_view action) {
  for (const auto& row : HARNESS_ACTIONS)
    if (row.action == action) return &row;
  return nullptr;
}

std::string cta_description(std::string_view prefix, std::string_view suffix) {
  std::vector<std::string_view> parts{prefix};
  for (const auto& row : HARNESS_ACTIONS)
    if (!row.server_composed && row.offer_hint) parts.push_back(*row.offer_hint);
  parts.push_back(suffix);
  return join(parts, " ");
}

bool is_model_authored(std::string_view action) {
  const HarnessAction* row = find_harness_action(action);
  return row && !row->server_composed;
}

std::vector<std::string> cta_action_list() {
  std::vector<std::string> out;
  for (const auto& row : HARNESS_ACTIONS)
    if (!row.server_composed) out.emplace_back(row.action);
  return out;
}

std::string cta_action_description() {
  std::vector<std::string_view> parts;
  for (const auto& row : HARNESS_ACTIONS)
    if (!row.server_composed && row.description) parts.push_back(*row.description);
  return join(parts, " ");
}

std::optional<json> strip_model_authored_cta(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto cta = payload.find("cta");
  if (cta == payload.end() || !cta->is_object()) return std::nullopt;
  auto action = cta->find("action");
  if (action == cta->end() || !action->is_string()) return std::nullopt;
  if (!is_model_authored(action->get_ref<const std::string&>())) return std::nullopt;
  // The copy waits until every check has passed, so an unaffected payload costs none.
  json copy = payload;
  copy.erase("cta");
  return copy;
}

}  // namespace tolk::cards
