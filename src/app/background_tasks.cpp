#include "app/background_tasks.hpp"

#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "consumer/event_outbox.hpp"
#include "consumer/knowledge_outbox.hpp"
#include "consumer/knowledge_restore.hpp"
#include "consumer/machine_report.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "knowledge/knowledge_index.hpp"
#include "knowledge/playbooks_sync.hpp"
#include "machine/facts_warmer.hpp"
#include "platform/macos/home_index.hpp"
#include "policy/fetch.hpp"

namespace tolk::app {

void start_startup_facts_warmer(Background& background, std::shared_ptr<TaskPool> blocking,
                                agent::SharedStartupFacts facts, std::filesystem::path data_dir, AppHandlePtr app) {
  background.start_thread("tolk-facts-warmer", [blocking = std::move(blocking), facts = std::move(facts),
                                                data_dir = std::move(data_dir), app = std::move(app)](Sleeper&) {
    machine::warm_startup_facts(
        data_dir, [&] { agent::startup_facts::get(facts, data_dir, *blocking); },
        [&](std::string_view event) { app->emit(event, nullptr); });
  });
}

void start_knowledge_restore(Background& background, AppHandlePtr app, std::filesystem::path data_dir,
                             std::filesystem::path knowledge_dir, std::shared_ptr<journal::SharedDb> db) {
  background.start_thread("tolk-knowledge-restore",
                          [app = std::move(app), data_dir = std::move(data_dir),
                           knowledge_dir = std::move(knowledge_dir), db = std::move(db)](Sleeper&) {
                            (void)consumer::knowledge_restore::restore_and_reindex(data_dir, knowledge_dir, *db,
                                                                                   "reindex after restore failed");
                            try {
                              app->emit("knowledge-restore-sign-in", nullptr);
                            } catch (...) {
                            }
                          });
}

void start_home_search(Background& background, std::string home, std::filesystem::path data_dir) {
  if (home.empty()) return;
  // Made here, so that a call is told the search runs from now on, not only once the thread is.
  auto search = std::make_shared<platform::macos::KeptHomeSearch>(std::move(home), std::move(data_dir));
  background.start_loop("tolk-home-search", kHomeSearchTiming, [search, quitting = background.quit_flag()] {
    search->pass([&quitting] { return quitting->load(); });
  });
}

namespace {

// The identity is chosen afresh, so a sign-in or sign-out during the pass is seen here.
void poll_policy(const std::filesystem::path& data_dir, const std::vector<std::string>& caps) {
  try {
    auto credential = backend::current_auth(data_dir).credential();
    if (!credential) throw Error("no auth available for policy fetch");
    log_line("policy", "poll: " + policy::to_string(policy::fetch_and_cache_serialized(data_dir, caps, *credential)));
  } catch (const std::exception& e) {
    log_line("policy", std::string("poll failed: ") + e.what());
  }
}

void poll_playbooks(const std::filesystem::path& data_dir, const PlaybookPoll& p) {
  bool updated = false;
  try {
    auto credential = backend::current_auth(data_dir).credential();
    if (!credential) throw Error("no auth available for playbook fetch");
    auto outcome = knowledge::fetch_and_sync(data_dir, *credential, *p.registry);
    log_line("playbooks", "poll: " + outcome.debug_form());
    updated = outcome.kind == knowledge::SyncOutcome::Kind::Updated;
  } catch (const std::exception& e) {
    log_line("playbooks", std::string("poll failed: ") + e.what());
  }
  if (!updated || !p.db) return;
  try {
    auto conn = p.db->lock();
    knowledge::knowledge_index::reindex(*conn, p.knowledge_dir);
  } catch (const std::exception& e) {
    log_line("knowledge", std::string("reindex after playbook sync failed: ") + e.what());
  }
}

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

void sync_pass(const std::filesystem::path& data_dir, const std::vector<std::string>& policy_caps,
               const PlaybookPoll* playbooks) {
  // 1. The signed-in binding.
  pass_step("signed-in binding", [&] { consumer::machine_headers::ensure_signed_in_binding(data_dir); });
  // 2. The machine report (it blocks while the facts are gathered; this thread is the pass's own).
  pass_step("machine report", [&] { consumer::machine_report::report_if_changed(data_dir); });
  // 3. The event outbox.
  pass_step("event outbox flush", [&] { consumer::event_outbox::flush(data_dir); });
  // 4. The knowledge outbox.
  pass_step("knowledge outbox flush", [&] { consumer::knowledge_outbox::flush(data_dir); });
  // 5. The policy.
  poll_policy(data_dir, policy_caps);
  // 6-7. The playbook catalogue, and the index after an update.
  if (playbooks && playbooks->registry) poll_playbooks(data_dir, *playbooks);
}

void start_sync_loop(Background& background, std::filesystem::path data_dir, std::vector<std::string> policy_caps,
                     std::optional<PlaybookPoll> playbooks) {
  background.start_loop("tolk-sync", kSyncLoopTiming,
                        [data_dir = std::move(data_dir), caps = std::move(policy_caps), playbooks = std::move(playbooks)] {
                          sync_pass(data_dir, caps, playbooks ? &*playbooks : nullptr);
                        });
}

}  // namespace tolk::app
