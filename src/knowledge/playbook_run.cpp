/*
 * Collects the course of one playbook run and turns it into a report and its JSON form. `start`
 * fixes the run id and the start time, `record_step` and `record_tool` add to the lists, and
 * `finalize` copies everything into a report without changing the tracker. Step times form a chain
 * through `last_step_at_`, so steps must be recorded in the order they happen.
 */
#include "knowledge/playbook_run.hpp"

#include <algorithm>
#include <chrono>

#include "core/ids.hpp"

namespace tolk::knowledge {

namespace {

// Clamps before the cast to unsigned: if the clock was set back between the readings, the result
// is 0 and not a huge number. Parts of a millisecond are cut off, so 1.9 ms gives 1.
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

void to_json(ojson& j, const PlaybookRunReport& r) {
  // Keeps the key and writes null for an absent value, unlike the two source keys at the end.
  auto opt = [](const auto& v) { return v ? ojson(*v) : ojson(nullptr); };
  j = ojson::object();
  j["run_id"] = r.run_id;
  j["playbook_slug"] = r.playbook_slug;
  j["trigger"] = r.trigger;
  j["check_id"] = opt(r.check_id);
  j["started_at"] = r.started_at;
  j["completed_at"] = r.completed_at;
  j["duration_ms"] = r.duration_ms;
  j["success"] = r.success;
  j["total_steps"] = opt(r.total_steps);
  j["steps_completed"] = r.steps_completed;
  j["steps_detail"] = r.steps_detail;
  j["score_before"] = opt(r.score_before);
  j["score_after"] = opt(r.score_after);
  j["error_message"] = opt(r.error_message);
  j["tools_called"] = r.tools_called;
  j["session_id"] = r.session_id;
  if (r.playbook_source) j["playbook_source"] = *r.playbook_source;
  if (r.playbook_content_hash) j["playbook_content_hash"] = *r.playbook_content_hash;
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
  // Both times come from one clock reading, so the first step is measured exactly from the start
  // of the run.
  t.last_step_at_ = t.started_at_;
  return t;
}

void PlaybookRunTracker::set_meta(PlaybookSource source, std::string content_hash) {
  playbook_source_ = std::string(to_string(source));
  playbook_content_hash_ = std::move(content_hash);
}

// The step's start is the previous record's time, so `last_step_at_` may move on only after both
// uses. With a start at 0 s and calls at 2 s and 5 s, the durations are 2000 and 3000 ms. A
// repeated step number is added again.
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

PlaybookRunReport PlaybookRunTracker::finalize(bool success, std::optional<std::int32_t> score_after,
                                               std::string session_id) const {
  SystemTime now = clock().now();
  PlaybookRunReport r;
  r.run_id = run_id_;
  r.playbook_slug = playbook_slug_;
  r.trigger = trigger_;
  r.check_id = check_id_;
  r.error_message = error_message_;
  r.playbook_source = playbook_source_;
  r.playbook_content_hash = playbook_content_hash_;
  r.total_steps = total_steps_;
  r.score_before = score_before_;
  r.started_at = rfc3339(started_at_, UtcSuffix::PlusZero);
  r.completed_at = rfc3339(now, UtcSuffix::PlusZero);
  // Includes the time after the last step, so it can exceed the sum of the steps: closing the
  // example above at 9 s gives 9000 against 5000 ms.
  r.duration_ms = whole_ms_between(started_at_, now);
  r.steps_completed = static_cast<std::uint32_t>(steps_detail_.size());
  // Starts as an explicit array so that a run without steps is written as an empty array, not
  // null.
  ojson steps = ojson::array();
  for (const auto& d : steps_detail_) steps.push_back(d);
  r.steps_detail = to_compact(steps);
  r.tools_called = to_compact(ojson(tools_called_));
  r.success = success;
  r.score_after = score_after;
  r.session_id = std::move(session_id);
  return r;
}

}  // namespace tolk::knowledge
