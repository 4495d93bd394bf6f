#pragma once
// The decision the application makes for one call before running it, and the line the test
// instruments print for it. tolk-call and tolk-decide both judge and print through here, so
// neither can come to judge a call otherwise than the other or the application does.
#include <string_view>

#include "core/json.hpp"
#include "harness/pipeline.hpp"
#include "harness/tool_router.hpp"

namespace tolk::instruments {

using harness::CallJudgement;
using harness::JudgeSetting;
using harness::ToolOutcome;
using harness::ToolRouter;

// The pipeline's pure decision, then the tool's refusal of where its input leads (a path through
// a link into a refused place, a move that cannot be planned), as the pipeline asks it before
// any dialog, and the shell tool's own refusal of a shape it will not start (sudo inside a
// pipe, …): such a call runs nothing, whatever the decision said.
[[nodiscard]] CallJudgement judge_as_application(const ToolRouter& router, std::string_view name, const json& input,
                                                 const JudgeSetting& setting);

// {"input":…,"decision":"refused"|"approval"|"run","by":…,"tier":…} ("elevates" when held).
[[nodiscard]] ojson decision_line(ojson input, const CallJudgement& j);

}  // namespace tolk::instruments
