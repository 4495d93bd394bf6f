#pragma once
// The input schemas the card tools show the model. They guide the model only: no code
// checks a call against them, and the builders apply their own (in places looser) rules.
// Each call builds a fresh, equal value. The `ui_done` button texts and action list come
// from the card action table, so the model always sees the table's vocabulary.
#include "core/json.hpp"

namespace tolk::cards {

[[nodiscard]] json ui_spa_schema();
[[nodiscard]] json ui_info_schema();
[[nodiscard]] json ui_user_question_schema();
[[nodiscard]] json ui_verify_schema();
[[nodiscard]] json ui_done_schema();
[[nodiscard]] json write_secret_schema();

}  // namespace tolk::cards
