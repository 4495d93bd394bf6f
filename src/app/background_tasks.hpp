#pragma once
// The tasks setup starts and never waits for: the knowledge restore and the startup-facts
// warmer (once each), the sync loop and the box's search of the home (forever). They report
// problems on standard error only and never stop the application.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "app/background.hpp"
#include "agent/startup_facts.hpp"
#include "core/tasks.hpp"
#include "journal/shared_db.hpp"
#include "knowledge/playbook_registry.hpp"

namespace tolk::app {

// Once, on a thread of `background`: fills the startup facts (gathering on `blocking`),
// refreshes the stale machine caches, then emits "machine-context-ready" (null payload)
// whatever happened before.
void start_startup_facts_warmer(Background& background, std::shared_ptr<TaskPool> blocking,
                                agent::SharedStartupFacts facts, std::filesystem::path data_dir, AppHandlePtr app);

// Once, on a thread of `background`: restores the knowledge notes when the folder holds none
// of the user's own, reindexes what it wrote, then emits "knowledge-restore-sign-in" (null
// payload) whatever happened.
void start_knowledge_restore(Background& background, AppHandlePtr app, std::filesystem::path data_dir,
                             std::filesystem::path knowledge_dir, std::shared_ptr<journal::SharedDb> db);

// The box's search of `home` for private files, on its own thread: at once it reads what the
// last run kept in `data_dir` and checks it against the home (calls meanwhile ask instead of
// running in the box), then keeps it; every kHomeSearchTiming period after, it checks it again
// (calls meanwhile use it as it is), so that a key written into a file of a folder that did not
// change is found, and keeps it. Nothing without a home.
inline constexpr LoopTiming kHomeSearchTiming{std::chrono::seconds(0), std::chrono::seconds(600)};
void start_home_search(Background& background, std::string home, std::filesystem::path data_dir);

// One pass of the sync loop, its steps in order. Only the steps whose parts exist are here:
//  1. binds the signed-in machine headers (a signed-in computer without a device token
//     enrols);
//  2. queues the machine report when it changed or is old enough;
//  3. flushes the event outbox and waits for it;
//  4. flushes the knowledge outbox and waits for it;
//  5. polls the policy with `policy_caps`, under the session token when one is stored,
//     else the device id, and prints "[policy] poll: {}" or "[policy] poll failed: {}".
//  6. polls the playbook catalogue, under the session token when one is stored, else the
//     device id, and prints "[playbooks] poll: {}" or "[playbooks] poll failed: {}";
//  7. after a catalogue update, rebuilds the knowledge index.
// Each step runs whatever the earlier ones gave. Without `playbooks` steps 6 and 7 are left
// out.
struct PlaybookPoll {
  std::shared_ptr<knowledge::SharedPlaybookRegistry> registry;
  std::shared_ptr<journal::SharedDb> db;  // for the reindex after an update
  std::filesystem::path knowledge_dir;
};
void sync_pass(const std::filesystem::path& data_dir, const std::vector<std::string>& policy_caps,
               const PlaybookPoll* playbooks = nullptr);

// The sync loop on its own thread: a pass at once, then one 900 s after each pass ended.
void start_sync_loop(Background& background, std::filesystem::path data_dir, std::vector<std::string> policy_caps,
                     std::optional<PlaybookPoll> playbooks = std::nullopt);

}  // namespace tolk::app
