// The command table: one row per frontend command whose body is built. A row gives the
// exact name, where it runs, what the shell injects (in order), the arguments with their
// kinds (in order) and the body. Later work adds its rows here.
#include "commands/dispatcher.hpp"

namespace tolk::commands {

std::vector<CommandSpec> command_table() {
  using K = ArgKind;
  (void)sizeof(K);
  return {};
}

}  // namespace tolk::commands
