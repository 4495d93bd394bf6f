/*
 * Sends the health score to the dashboard and applies what comes back. run_fleet_sync loads the
 * stored link, builds the body from the health text and calls push_checkin, which parses the
 * answer, saves a changed fleet name and hands the rest to apply_answer. The link file is shared
 * by both functions, so each reloads it before an edit to keep what the other saved. Sending
 * errors are thrown by push_checkin and become log lines in run_fleet_sync, while a failed save of
 * the link or the rules is logged on the spot and the work goes on.
 */
#include "fleet/checkin.hpp"

#include <system_error>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "fleet/dashboard_client.hpp"
#include "fleet/wire.hpp"
#include "policy/record_reader.hpp"

namespace tolk::fleet {

namespace fs = std::filesystem;

namespace {

// A missing field throws, and that discards the whole answer, not just this playbook.
AssignedPlaybook read_playbook(const json& obj) {
  policy::RecordReader r(obj, "assigned playbook");
  return {r.required_text("slug"), r.required_text("name"), r.required_text("content")};
}

void apply_answer(const CheckinResponse& answer, const fs::path& data_dir, PlaybookRegistryHandle* registry) {
  if (answer.policy) {
    try {
      answer.policy->save(data_dir);
    } catch (const std::exception& e) {
      // Logged and not rethrown, so that the playbooks and the rescan below are still handled when
      // the rules cannot be written.
      log_line("fleet", std::string("could not save the fleet rules: ") + e.what());
    }
  }
  const fs::path folder = fleet_playbook_dir(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An absent list skips the sync and leaves the files alone; an empty list still runs it and so
  // unassigns every fleet playbook.
  if (answer.assigned_playbooks) sync_fleet_playbooks(folder, *answer.assigned_playbooks);
  fs::remove(data_dir / kLegacyFleetPlaybooksFile, ec);
  // Comes last so that the rescan sees the files just written and removed. The registry may be
  // null, and then there is no rescan.
  if (registry)
    registry->reload(
        [](std::size_t n) { log_line("fleet", "playbook registry reloaded (" + std::to_string(n) + " playbooks)"); });
}

}  // namespace

CheckinResponse parse_checkin_response(std::string_view body) {
  if (!is_valid_utf8(body)) throw Error("the answer is not UTF-8 text");
  // The paths name the records inside the answer: the root, each assigned playbook, the policy and
  // each of its rules.
  json doc = parse_strict_record(body, {"", "/assigned_playbooks/*", "/policy", "/policy/rules/*"});
  if (!doc.is_object()) throw Error("the answer is not an object");
  CheckinResponse r;
  r.enabled_categories = optional_member<std::vector<std::string>>(doc, "enabled_categories");
  r.fleet_name = optional_member<std::string>(doc, "fleet_name");
  // An explicit null counts as absent, which keeps "no list" distinct from an empty one.
  if (auto it = doc.find("assigned_playbooks"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) throw Error("invalid \"assigned_playbooks\": expected a list");
    std::vector<AssignedPlaybook> list;
    for (const json& p : *it) list.push_back(read_playbook(p));
    r.assigned_playbooks = std::move(list);
  }
  // The rules parser takes text, so the sub-object is written out again before it is parsed.
  if (auto it = doc.find("policy"); it != doc.end() && !it->is_null())
    r.policy = policy::parse_fleet_policy(to_compact(*it));
  return r;
}

// For example 4294967396 is 2^32 + 100 and gives 100, while 87.5 or a text gives 0.
std::int32_t score_of(const json& health) {
  std::int64_t score = 0;
  if (auto it = health.find("overall_score"); health.is_object() && it != health.end()) {
    if (it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // Parsed non-negative numbers are held as unsigned. One above the signed 64-bit maximum
        // leaves the score at 0 and is not wrapped.
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) score = static_cast<std::int64_t>(u);
      } else {
        score = it->get<std::int64_t>();
      }
    }
  }
  // Going through unsigned types cuts to the low 32 bits and keeps small negatives: -5 becomes
  // 4294967291 in 32 bits, which reads back as -5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(score)));
}

CheckinBody checkin_body(const json& health) {
  CheckinBody b;
  b.health_score = score_of(health);
  // Anything but an object keeps the defaults: score 0, grade "F" and categories "[]". A grade
  // that is not text keeps "F" as well.
  if (!health.is_object()) return b;
  if (auto grade = get_string(health, "overall_grade")) b.health_grade = *grade;
  if (auto it = health.find("categories"); it != health.end()) b.categories = to_compact(*it);
  return b;
}

std::string checkin_body_text(const CheckinBody& b) {
  return to_compact(
      json{{"categories", b.categories}, {"health_grade", b.health_grade}, {"health_score", b.health_score}});
}

std::optional<std::vector<std::string>> push_checkin(const DashboardConfig& link, const CheckinBody& body,
                                                     const std::optional<fs::path>& data_dir,
                                                     PlaybookRegistryHandle* registry) {
  auto request = HttpRequest::post(dashboard_base(link.dashboard_url) + "/dashboard/checkin");
  request.json(checkin_body_text(body));
  // Held as an optional because the response is created inside the try but read after it.
  std::optional<HttpResponse> response;
  try {
    response.emplace(send_to_dashboard(link, std::move(request)));
  } catch (const std::exception& e) {
    throw Error(e.what()).context("Failed to push checkin");
  }
  // Tested before the general failure check, which would otherwise report a 401 as an ordinary
  // "Checkin failed".
  if (response->status() == 401) {
    if (data_dir) {
      log_line("fleet", "device token revoked, auto-unlinking");
      DashboardConfig::remove(*data_dir);
    }
    throw Error(kDeviceRemoved);
  }
  if (!response->is_success()) throw Error("Checkin failed: " + read_error_text(*response));

  // A success whose body cannot be read is an empty answer, not a failure: the dashboard took
  // the check-in, so the steps that need no answer (the legacy file, the rescan) still run.
  CheckinResponse answer;
  try {
    answer = parse_checkin_response(read_answer(*response));
  } catch (const std::exception&) {
    answer = CheckinResponse{};
  }
  if (!data_dir) return answer.enabled_categories;

  if (answer.fleet_name) {
    // Edits a fresh copy, since `link` is read-only here, and writes nothing when the name is
    // unchanged.
    auto current = DashboardConfig::load(*data_dir);
    if (current && current->fleet_name != *answer.fleet_name) {
      current->fleet_name = *answer.fleet_name;
      try {
        current->save(*data_dir);
      } catch (const std::exception& e) {
        log_line("fleet", e.what());
      }
    }
  }
  apply_answer(answer, *data_dir, registry);
  return answer.enabled_categories;
}

void run_fleet_sync(const EmitEvent& emit, const fs::path& data_dir, const std::string& health_score_text,
                    PlaybookRegistryHandle* registry) {
  try {
    auto link = DashboardConfig::load(data_dir);
    if (!link) return;
    auto health = parse_lenient(health_score_text);
    if (!health) return;
    std::optional<std::vector<std::string>> categories;
    try {
      categories = push_checkin(*link, checkin_body(*health), data_dir, registry);
    } catch (const std::exception& e) {
      // The outermost message is the context or the fixed text, so a removed device is recognised
      // by kDeviceRemoved appearing in it.
      std::string text = outermost_message(e);
      log_line("health", "fleet sync failed: " + text);
      if (contains(text, kDeviceRemoved) && emit)
        (void)emit(kFleetDisconnectedEvent, json{{"reason", kFleetDisconnectedReason}});
      return;
    }
    // No value means the answer had no category list. An empty list is a value and goes on to be
    // stored.
    if (!categories) {
      log_line("health", "fleet sync ok");
      return;
    }
    // Loaded again because push_checkin may have saved a new fleet name; saving the earlier `link`
    // would put the old name back.
    if (auto again = DashboardConfig::load(data_dir)) {
      again->enabled_categories = std::move(categories);
      try {
        again->save(data_dir);
      } catch (const std::exception& e) {
        log_line("fleet", e.what());
      }
    }
    log_line("health", "fleet sync ok (policy updated)");
  } catch (const std::exception& e) {
    log_line("health", std::string("fleet sync failed: ") + e.what());
  }
}

}  // namespace tolk::fleet
