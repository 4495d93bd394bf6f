#include "instruments/call/judgement.hpp"

#include <optional>
#include <utility>

#include "platform/macos/shell_run.hpp"

namespace tolk::instruments {

CallJudgement judge_as_application(const ToolRouter& router, std::string_view name, const json& input,
                                   const JudgeSetting& setting) {
  const tools::Tool* tool = router.find(name);
  CallJudgement j = harness::judge_call(tool, name, input, setting);
  if (j.verdict == harness::Verdict::Refused) return j;
  // What the tool finds where the input leads, as the pipeline asks it before any dialog.
  if (tool->input_refusal(input)) return {harness::Verdict::Refused, "invalid_input", std::nullopt};
  if (name != "shell_run") return j;
  if (auto command = get_string(input, "command"); command && platform::macos::blocked_command_hint(*command))
    return {harness::Verdict::Refused, "shell_run", std::nullopt};
  return j;
}

ojson decision_line(ojson input, const CallJudgement& j) {
  ojson out = ojson::object();
  out["input"] = std::move(input);
  out["decision"] = harness::to_string(j.verdict);
  out["by"] = j.by ? ojson(*j.by) : ojson(nullptr);
  out["tier"] = j.tier ? ojson(tools::to_string(*j.tier)) : ojson(nullptr);
  if (j.verdict == harness::Verdict::Approval) out["elevates"] = j.elevates;
  if (!j.notice.empty()) out["notice"] = j.notice;
  return out;
}

}  // namespace tolk::instruments
