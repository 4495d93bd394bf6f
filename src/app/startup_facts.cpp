/*
 * Gathers what start-up needs to know about the machine into one StartupFacts: wire facts for the
 * payload and text for the prompt, both taken from the same two loaded objects. Callers go through
 * get(), which hands gather() to the shared GatherOnce with the pool and the deadline.
 */
#include "app/startup_facts.hpp"

#include "core/json.hpp"
#include "knowledge/playbooks_sync.hpp"

namespace tolk::app::startup_facts {

SharedStartupFacts shared() { return std::make_shared<GatherOnce<StartupFacts>>(); }

StartupFacts gather(const std::filesystem::path& data_dir) {
  auto ctx = machine::MachineContext::load_or_gather(data_dir);
  auto snap = machine::SystemSnapshot::load_or_gather(data_dir);
  StartupFacts f;
  f.payload.machine = ctx.wire_facts();
  f.payload.snapshot = snap.wire_facts();
  // Where the playbooks on disk came from, once per run.
  f.payload.playbooks = json(knowledge::to_ojson(knowledge::provenance(data_dir, data_dir / "knowledge" / "playbooks")));
  f.prompt_text = ctx.to_prompt_string();
  // An empty snapshot text adds nothing, not even the newline.
  if (auto snapshot_text = snap.to_prompt_string(); !snapshot_text.empty()) {
    f.prompt_text += '\n';
    f.prompt_text += snapshot_text;
  }
  return f;
}

std::shared_ptr<const StartupFacts> get(const SharedStartupFacts& facts, const std::filesystem::path& data_dir,
                                        TaskPool& blocking,
                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The lambda copies data_dir, so it does not depend on the caller's reference when it runs.
  return facts->get(blocking, [data_dir] { return gather(data_dir); }, deadline);
}

}  // namespace tolk::app::startup_facts
