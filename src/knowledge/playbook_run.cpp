#include "knowledge/playbook_run.hpp"

#include <algorithm>
#include <chrono>

#include "core/ids.hpp"

namespace tolk::knowledge {

namespace {

std::uint64_t whole_ms_between(SystemTime from, SystemTime to) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void to_json(ojson& j, const StepRunDetail& d) {
  j = ojson::object();
  j["step"] = d.step;
  j["label"] = d.label;
  j["status"] = d.status;
  j["started_at"] = d.started_at;
  j["duration_ms"] = d.duration_ms;
}

PlaybookRunTracker PlaybookRunTracker::start(std::string slug, std::optional<std::uint32_t> total_steps,
                                             const std::optional<TriggerContext>& trigger) {
  PlaybookRunTracker t;
  t.run_id_ = uuid_v4();
  t.playbook_slug_ = std::move(slug);
  t.trigger_ = trigger ? trigger->trigger : "user";
  if (trigger) {
    t.check_id_ = trigger->check_id;
    t.score_before_ = trigger->score_before;
  }
  t.total_steps_ = total_steps;
  t.started_at_ = clock().now();
  t.last_step_at_ = t.started_at_;
  return t;
}

void PlaybookRunTracker::set_meta(PlaybookSource source, std::string content_hash) {
  playbook_source_ = std::string(to_string(source));
  playbook_content_hash_ = std::move(content_hash);
}

void PlaybookRunTracker::record_step(std::uint32_t step, std::string label) {
  SystemTime now = clock().now();
  steps_detail_.push_back(StepRunDetail{step, std::move(label), "completed", rfc3339(last_step_at_, UtcSuffix::Z),
                                        whole_ms_between(last_step_at_, now)});
  last_step_at_ = now;
}

void PlaybookRunTracker::record_tool(std::string_view tool_name) {
  if (std::find(tools_called_.begin(), tools_called_.end(), tool_name) == tools_called_.end())
    tools_called_.emplace_back(tool_name);
}

}  // namespace tolk::knowledge
