#include "app/background_tasks.hpp"

#include "consumer/device_binding.hpp"
#include "core/log.hpp"
#include "machine/facts_warmer.hpp"

namespace tolk::app {

void start_startup_facts_warmer(Background& background, std::shared_ptr<TaskPool> blocking,
                                SharedStartupFacts facts, std::filesystem::path data_dir, AppHandlePtr app) {
  background.start_thread("tolk-facts-warmer", [blocking = std::move(blocking), facts = std::move(facts),
                                                data_dir = std::move(data_dir), app = std::move(app)](Sleeper&) {
    machine::warm_startup_facts(
        data_dir, [&] { startup_facts::get(facts, data_dir, *blocking); },
        [&](std::string_view event) { app->emit(event, nullptr); });
  });
}

void sync_pass(const std::filesystem::path& data_dir) {
  // 1. The binding reports nothing and drops its own failures; anything that still escapes
  //    must not end the loop.
  try {
    consumer::machine_headers::ensure_signed_in_binding(data_dir);
  } catch (const std::exception& e) {
    log_line("warn", std::string("signed-in binding failed: ") + e.what());
  } catch (...) {
    log_line("warn", "signed-in binding failed");
  }
}

void start_sync_loop(Background& background, std::filesystem::path data_dir) {
  background.start_loop("tolk-sync", kSyncLoopTiming, [data_dir = std::move(data_dir)] { sync_pass(data_dir); });
}

}  // namespace tolk::app
