#include "commands/diagnosis.hpp"

#include "app/app_state.hpp"
#include "machine/machine_context.hpp"

namespace tolk::commands::diagnosis {

CommandAnswer get_machine_context(const Context& ctx, const Args&) {
  // The sorted object keeps its ascending key order in the answer.
  return CommandAnswer::success(
      ojson(machine::get_machine_context_command(ctx.state<app::AppState>().app_data_dir)));
}

}  // namespace tolk::commands::diagnosis
