#include "app/background_tasks.hpp"

#include "consumer/device_binding.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/machine_report.hpp"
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

namespace {

// The steps report nothing and drop their own failures; anything that still escapes is one
// line, and the pass goes on.
template <class F>
void pass_step(const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log_line("warn", std::string(what) + " failed: " + e.what());
  } catch (...) {
    log_line("warn", std::string(what) + " failed");
  }
}

}  // namespace

void sync_pass(const std::filesystem::path& data_dir) {
  // 1. The signed-in binding.
  pass_step("signed-in binding", [&] { consumer::machine_headers::ensure_signed_in_binding(data_dir); });
  // 2. The machine report (it blocks while the facts are gathered; this thread is the pass's own).
  pass_step("machine report", [&] { consumer::machine_report::report_if_changed(data_dir); });
  // 3. The event outbox.
  pass_step("event outbox flush", [&] { consumer::event_outbox::flush(data_dir); });
}

void start_sync_loop(Background& background, std::filesystem::path data_dir) {
  background.start_loop("tolk-sync", kSyncLoopTiming, [data_dir = std::move(data_dir)] { sync_pass(data_dir); });
}

}  // namespace tolk::app
