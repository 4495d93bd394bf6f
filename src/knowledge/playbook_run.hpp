#pragma once
// The run report of an active playbook: which steps the cards showed (with their timing) and
// which tools the run called. The conversation turn drives it; the session end closes it.
// No timer and no lock of its own: it lives inside one in-memory session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "knowledge/playbooks.hpp"

namespace tolk::knowledge {

// Why a session's playbook run began; a session without one counts as started by the user.
struct TriggerContext {
  std::string trigger;                  // "fleet_dispatch" for a fleet start
  std::optional<std::string> check_id;  // the fleet action's id
  std::optional<std::int32_t> score_before;
  bool operator==(const TriggerContext&) const = default;
};

// One shown step, written {"step","label","status","started_at","duration_ms"}.
struct StepRunDetail {
  std::uint32_t step = 0;
  std::string label;
  std::string status = "completed";
  std::string started_at;  // RFC 3339, UTC, "Z"
  std::uint64_t duration_ms = 0;
  bool operator==(const StepRunDetail&) const = default;
};
void to_json(ojson& j, const StepRunDetail& d);

// The closed run, as the fleet dashboard receives it. "steps_detail" and "tools_called" are
// JSON texts inside the object, not nested arrays.
struct PlaybookRunReport {
  std::string run_id;
  std::string playbook_slug;
  std::string trigger;
  std::optional<std::string> check_id;
  std::string started_at;    // RFC 3339, UTC, "+00:00"
  std::string completed_at;  // the same form
  std::uint64_t duration_ms = 0;
  bool success = false;
  std::optional<std::uint32_t> total_steps;
  std::uint32_t steps_completed = 0;
  std::string steps_detail;  // compact JSON array of StepRunDetail
  std::optional<std::int32_t> score_before;
  std::optional<std::int32_t> score_after;
  std::optional<std::string> error_message;
  std::string tools_called;  // compact JSON array of texts
  std::string session_id;
  std::optional<std::string> playbook_source;        // key left out when absent
  std::optional<std::string> playbook_content_hash;  // key left out when absent
  bool operator==(const PlaybookRunReport&) const = default;
};
// The keys in their fixed order; absent optionals are null except the last two, left out.
void to_json(ojson& j, const PlaybookRunReport& r);

class PlaybookRunTracker {
 public:
  // A run starting now, with a fresh run id.
  static PlaybookRunTracker start(std::string slug, std::optional<std::uint32_t> total_steps,
                                  const std::optional<TriggerContext>& trigger);

  void set_meta(PlaybookSource source, std::string content_hash);
  // The step's time runs from the previous step (the activation for the first).
  void record_step(std::uint32_t step, std::string label);
  // Each tool once, in the order of first calls.
  void record_tool(std::string_view tool_name);
  // The run closed now; the tracker is left as it was (the caller discards it).
  PlaybookRunReport finalize(bool success, std::optional<std::int32_t> score_after,
                             std::string session_id) const;

  const std::string& run_id() const { return run_id_; }
  const std::string& playbook_slug() const { return playbook_slug_; }
  const std::string& trigger() const { return trigger_; }
  const std::vector<StepRunDetail>& steps_detail() const { return steps_detail_; }
  const std::vector<std::string>& tools_called() const { return tools_called_; }
  const std::optional<std::string>& check_id() const { return check_id_; }
  const std::optional<std::string>& error_message() const { return error_message_; }
  const std::optional<std::string>& playbook_source() const { return playbook_source_; }
  const std::optional<std::string>& playbook_content_hash() const { return playbook_content_hash_; }
  const std::optional<std::uint32_t>& total_steps() const { return total_steps_; }
  const std::optional<std::int32_t>& score_before() const { return score_before_; }
  SystemTime started_at() const { return started_at_; }
  SystemTime last_step_at() const { return last_step_at_; }

 private:
  std::string run_id_;
  std::string playbook_slug_;
  std::string trigger_;
  std::vector<StepRunDetail> steps_detail_;
  std::vector<std::string> tools_called_;
  std::optional<std::string> check_id_;
  std::optional<std::string> error_message_;
  std::optional<std::string> playbook_source_;
  std::optional<std::string> playbook_content_hash_;
  std::optional<std::uint32_t> total_steps_;
  std::optional<std::int32_t> score_before_;
  SystemTime started_at_;
  SystemTime last_step_at_;
};

}  // namespace tolk::knowledge
