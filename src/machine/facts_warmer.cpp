/*
 * Runs the start-up steps one after another on the calling thread, each in its own try block, so
 * an exception ends just the step that threw it. The ready event therefore means that the
 * refreshes have ended, not that they succeeded.
 */
#include "machine/facts_warmer.hpp"

#include <exception>

#include "core/log.hpp"
#include "machine/machine_context.hpp"
#include "machine/system_snapshot.hpp"

namespace tolk::machine {

void warm_startup_facts(const std::filesystem::path& data_dir,
                        const std::function<void()>& get_startup_facts,
                        const std::function<void(std::string_view event)>& emit) {
  try {
    // An empty function is skipped, since calling one throws std::bad_function_call and would be
    // logged as a failure.
    if (get_startup_facts) get_startup_facts();
  } catch (const std::exception& e) {
    log_line("startup-facts", std::string("warmer failed: ") + e.what());
  } catch (...) {
    log_line("startup-facts", "warmer failed: unknown error");
  }
  // The two refreshes are independent: a failure of the first must not skip the second.
  try {
    MachineContext::refresh_if_stale(data_dir);
  } catch (...) {
  }
  try {
    SystemSnapshot::refresh_if_stale(data_dir);
  } catch (...) {
  }
  try {
    if (emit) emit(kMachineContextReadyEvent);
  } catch (...) {
  }
}

}  // namespace tolk::machine
