#include "commands/diagnosis.hpp"

#include <chrono>
#include <exception>

#include "app/app_state.hpp"
#include "diagnosis/cards.hpp"
#include "machine/machine_context.hpp"

namespace tolk::commands::diagnosis {

namespace cards = tolk::diagnosis;

namespace {

// The row runs each call on a thread of its own: the probes wait on children for seconds,
// and the shared pool stays free for other commands meanwhile. A failure while building is
// answered with `prefix` and its message.
template <class Build>
CommandAnswer answer_card(const std::string& prefix, Build build) {
  try {
    return CommandAnswer::success(ojson(build().dump()));
  } catch (const std::exception& e) {
    return CommandAnswer::failure(prefix + e.what());
  } catch (...) {
    return CommandAnswer::failure(prefix + "unknown error");
  }
}

}  // namespace

CommandAnswer get_machine_context(const Context& ctx, const Args&) {
  // The sorted object keeps its ascending key order in the answer.
  return CommandAnswer::success(
      ojson(machine::get_machine_context_command(ctx.state<app::AppState>().app_data_dir)));
}

CommandAnswer get_diagnosis(const Context& ctx, const Args& args) {
  const std::string problem = args.text("problem");
  auto& state = ctx.state<app::AppState>();
  std::vector<cards::DiskEntry> entries;
  std::optional<cards::UpdateAnswer> updates;
  {
    auto db = state.db->lock();
    const auto now = std::chrono::system_clock::now();
    entries = cards::read_disk_entries(*db, now);
    updates = cards::read_updates_cache(*db, now);
  }
  return answer_card("diagnosis task failed: ", [problem, entries = std::move(entries), updates] {
    return cards::build_card(problem, entries, updates);
  });
}

CommandAnswer get_diagnosis_partial(const Context& ctx, const Args& args) {
  const std::string problem = args.text("problem");
  if (problem != "slow") return CommandAnswer::success(nullptr);
  auto& state = ctx.state<app::AppState>();
  std::vector<cards::DiskEntry> entries;
  {
    auto db = state.db->lock();
    entries = cards::read_disk_entries(*db, std::chrono::system_clock::now());
  }
  return answer_card("partial diagnosis task failed: ",
                     [entries = std::move(entries)] { return cards::build_slow_partial(entries); });
}

}  // namespace tolk::commands::diagnosis
