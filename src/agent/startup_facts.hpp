#pragma once
// The machine facts of this run: gathered at most once per process, shared between the
// start-up warmer and every agent turn, and never refreshed during the run. Header-only, so
// the agent loop can wait for the facts without linking the application library.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/model/types.hpp"
#include "core/gather_once.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "knowledge/playbooks_sync.hpp"
#include "machine/machine_context.hpp"
#include "machine/system_snapshot.hpp"

namespace tolk::agent {

// `payload` is the base of the machine context that travels with every model request: the
// agent loop derives each turn's payload from it, so locale, origin and turn stay absent here.
struct StartupFacts {
  std::string prompt_text;
  model::MachineContextPayload payload;
};

using SharedStartupFacts = std::shared_ptr<GatherOnce<StartupFacts>>;

namespace startup_facts {

// A new, empty cell; setup makes one and hands the same instance to the warmer and the
// orchestrator.
inline SharedStartupFacts shared() { return std::make_shared<GatherOnce<StartupFacts>>(); }

// Loads (or gathers) the machine context, then the system snapshot, and builds the prompt
// text and payload from them. Blocking; never fails.
inline StartupFacts gather(const std::filesystem::path& data_dir) {
  auto ctx = machine::MachineContext::load_or_gather(data_dir);
  auto snap = machine::SystemSnapshot::load_or_gather(data_dir);
  StartupFacts f;
  f.payload.machine = ctx.wire_facts();
  f.payload.snapshot = snap.wire_facts();
  // Where the playbooks on disk came from, once per run.
  f.payload.playbooks = json(knowledge::to_ojson(knowledge::provenance(data_dir, data_dir / "knowledge" / "playbooks")));
  f.prompt_text = ctx.to_prompt_string();
  if (auto snapshot_text = snap.to_prompt_string(); !snapshot_text.empty()) {
    f.prompt_text += '\n';
    f.prompt_text += snapshot_text;
  }
  return f;
}

// The facts of this run: at once when the cell is filled, otherwise after the one gather
// running on `blocking`. Throws "machine-fact gather failed: {}" when the gather failed, and
// "timed out" when `deadline` passes first; the cell then stays empty for the next caller.
inline std::shared_ptr<const StartupFacts> get(const SharedStartupFacts& facts, const std::filesystem::path& data_dir,
                                               TaskPool& blocking,
                                               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  return facts->get(blocking, [data_dir] { return gather(data_dir); }, deadline);
}

}  // namespace startup_facts

}  // namespace tolk::agent
