#pragma once
// The machine-fact steps of the start-up facts warmer, which the application shell runs
// once on a background thread after setup.
#include <filesystem>
#include <functional>
#include <string_view>

namespace tolk::machine {

inline constexpr const char* kMachineContextReadyEvent = "machine-context-ready";

// In order:
//  1. `get_startup_facts` (the shell's startup_facts::get): fills the shared start-up facts;
//     a thrown error is printed as "[startup-facts] warmer failed: {}" and the warmer goes on;
//  2. refreshes the stale caches: the machine context first, then the system snapshot; any
//     failure there is ignored;
//  3. calls `emit` with "machine-context-ready" (null payload), whatever happened before; a
//     failure to emit is ignored.
// Blocks for the whole gather; never throws.
void warm_startup_facts(const std::filesystem::path& data_dir,
                        const std::function<void()>& get_startup_facts,
                        const std::function<void(std::string_view event)>& emit);

}  // namespace tolk::machine
