/*
 * Runs scans one tick at a time on a single worker thread, while other threads steer it through
 * shared sets guarded by `mu_` and wake it through `cv_`. Triggered scans are taken first, then
 * unfinished multi-tick scans that are not paused. The tick itself runs without `mu_`, so a pause,
 * trigger or stop gets through while a scan is working. The database lock and `mu_` are not held
 * together here; keep it so, or two threads taking them in opposite order could block each other.
 */
#include "scanner/manager.hpp"

#include <iostream>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/time.hpp"
#include "scanner/backups.hpp"
#include "scanner/disk.hpp"
#include "scanner/network.hpp"
#include "scanner/performance.hpp"
#include "scanner/security.hpp"
#include "scanner/updates.hpp"

namespace tolk::scanner {

namespace {

void log_scanner(const std::string& line) { std::cerr << "[scanner] " << line << "\n"; }

}  // namespace

ScannerManager::ScannerManager(std::shared_ptr<journal::SharedDb> db, ManagerLimits limits)
    : db_(std::move(db)), limits_(limits) {}

// Joins before any member is destroyed, since the worker uses them all; destroying a joinable
// std::thread would also end the process.
ScannerManager::~ScannerManager() { stop(); }

void ScannerManager::register_scanner(std::unique_ptr<Scanner> scanner) {
  std::lock_guard l(mu_);
  interrupt_flag_locked(scanner->scan_type());
  scanners_.push_back(std::move(scanner));
}

// The caller holds `mu_`. A flag is created at the first request, so it can be fetched before its
// scanner exists, and it is not removed afterwards, so the pointer stays valid as long as the
// manager.
std::atomic<bool>* ScannerManager::interrupt_flag_locked(std::string_view scan_type) {
  auto it = interrupts_.find(scan_type);
  if (it == interrupts_.end())
    it = interrupts_.emplace(std::string(scan_type), std::make_unique<std::atomic<bool>>(false)).first;
  return it->second.get();
}

const std::atomic<bool>* ScannerManager::interrupt_flag(std::string_view scan_type) {
  std::lock_guard l(mu_);
  return interrupt_flag_locked(scan_type);
}

// The caller holds `mu_`. The first scanner registered for a type wins.
Scanner* ScannerManager::find(std::string_view scan_type) const {
  for (const auto& s : scanners_) {
    if (s->scan_type() == scan_type) return s.get();
  }
  return nullptr;
}

bool ScannerManager::knows(std::string_view scan_type) const {
  std::lock_guard l(mu_);
  return find(scan_type) != nullptr;
}

// Locks `mu_` through knows(), so it must be called before the caller takes that mutex, which is
// not recursive.
void ScannerManager::check_known(const std::string& scan_type) const {
  if (!knows(scan_type)) throw Error("Unknown scan type: " + scan_type);
}

// A database error counts as no unfinished job. start() leaves paused jobs out, so a scan paused
// in an earlier run waits for resume(), which includes them.
bool ScannerManager::has_unfinished_job(const std::string& scan_type, bool include_paused) {
  try {
    auto conn = db_->lock();
    auto job = journal::get_latest_scan_job(*conn, scan_type);
    return job && (job->status == "running" || (include_paused && job->status == "paused"));
  } catch (...) {
    return false;
  }
}

// Changes the newest job row of the type, if there is one. A failure is logged and dropped,
// because a wrong status must not end the worker.
void ScannerManager::mark_job(const std::string& scan_type, std::string_view status) {
  try {
    auto conn = db_->lock();
    auto job = journal::get_latest_scan_job(*conn, scan_type);
    if (!job) return;
    journal::Stmt st = conn->prepare("UPDATE scan_jobs SET status = ?1, updated_at = ?2 WHERE id = ?3");
    st.bind(1, status).bind(2, rfc3339(clock().now())).bind(3, job->id).run();
  } catch (const std::exception& e) {
    log_scanner("could not mark the " + scan_type + " scan " + std::string(status) + ": " + e.what());
  }
}

void ScannerManager::start() {
  std::vector<std::string> types;
  {
    std::lock_guard l(mu_);
    // `stopping_` is not reset, so a manager that was stopped cannot be started again.
    if (thread_.joinable() || stopping_) return;
    for (const auto& s : scanners_) types.emplace_back(s->scan_type());
  }
  std::vector<std::string> unfinished;
  for (const auto& t : types) {
    if (has_unfinished_job(t, false)) unfinished.push_back(t);
  }
  std::lock_guard l(mu_);
  for (auto& t : unfinished) {
    log_scanner("going on with the unfinished " + t + " scan");
    continuing_.insert(std::move(t));
  }
  // `mu_` is still held, so the new thread waits at its first lock until `thread_` and
  // `continuing_` are both set.
  thread_ = std::thread([this] { run(); });
}

void ScannerManager::request_stop() {
  {
    std::lock_guard l(mu_);
    // Set under the lock so that a waiter cannot check the flag, miss the notification and then
    // sleep on.
    stopping_ = true;
    cancel_.store(true);
    for (auto& [type, flag] : interrupts_) flag->store(true);
  }
  cv_.notify_all();
}

void ScannerManager::stop() {
  request_stop();
  // A thread cannot join itself. The joinable check makes a repeated stop, or one without a start,
  // harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ScannerManager::pause(const std::string& scan_type) {
  check_known(scan_type);
  bool idle_scan = false;
  {
    std::lock_guard l(mu_);
    paused_.insert(scan_type);
    if (running_ == scan_type) interrupt_flag_locked(scan_type)->store(true);
    // A running scan has its row marked by tick_one() once the tick ends. A scan waiting between
    // ticks has no tick to do that, so its row is marked here.
    idle_scan = running_ != scan_type && continuing_.count(scan_type) != 0;
  }
  if (idle_scan) mark_job(scan_type, "paused");
}

void ScannerManager::resume(const std::string& scan_type) {
  check_known(scan_type);
  const bool unfinished = has_unfinished_job(scan_type, true);
  {
    std::lock_guard l(mu_);
    paused_.erase(scan_type);
    // A running scan is left to tick_one(), which decides at its end whether more is to come. An
    // interrupt flag raised by an earlier pause stays up, so that tick may still end early, and
    // the scan then continues with the next one.
    if (unfinished && running_ != scan_type) continuing_.insert(scan_type);
  }
  cv_.notify_all();
}

void ScannerManager::trigger(const std::string& scan_type) {
  check_known(scan_type);
  std::unique_lock l(mu_);
  paused_.erase(scan_type);
  trigger_slot_ = scan_type;
  if (running_ == scan_type) return;
  if (!thread_.joinable() || stopping_) throw Error("Scans are not running");
  // Waits on a count, not on `running_`, because a short scan can start and finish before this
  // thread wakes. With 3 runs begun the target is 4; a second caller for the same queued type also
  // gets 4 and shares that run.
  const std::uint64_t target = started_[scan_type] + 1;
  if (std::find(pending_.begin(), pending_.end(), scan_type) == pending_.end()) pending_.push_back(scan_type);
  cv_.notify_all();
  cv_.wait(l, [&] { return stopping_ || started_[scan_type] >= target; });
  if (started_[scan_type] < target) throw Error("Scans are not running");
}

std::set<std::string> ScannerManager::paused() const {
  std::lock_guard l(mu_);
  return paused_;
}

// The type last asked for; it stays after the scan ends, and is set even when the trigger throws
// because scans are not running.
std::optional<std::string> ScannerManager::trigger_slot() const {
  std::lock_guard l(mu_);
  return trigger_slot_;
}

// Ticks that failed with a standard exception count too; a type without a finished tick gives 0.
std::uint64_t ScannerManager::ticks_done(std::string_view scan_type) const {
  std::lock_guard l(mu_);
  auto it = ticks_.find(scan_type);
  return it == ticks_.end() ? 0 : it->second;
}

std::optional<std::string> ScannerManager::running() const {
  std::lock_guard l(mu_);
  return running_;
}

void ScannerManager::run() {
  ScopedProcessCancel cancel(&cancel_);
  std::unique_lock l(mu_);
  // The set is sorted, so the alphabetically first unpaused scan keeps its turn until it
  // completes, fails or is paused.
  auto next_continuing = [&]() -> std::optional<std::string> {
    for (const auto& t : continuing_) {
      if (!paused_.count(t)) return t;
    }
    return std::nullopt;
  };
  while (true) {
    std::optional<std::string> type;
    while (!stopping_) {
      if (!pending_.empty()) {
        type = pending_.front();
        pending_.pop_front();
        break;
      }
      auto cont = next_continuing();
      const auto now = std::chrono::steady_clock::now();
      if (cont && now >= resume_after_) {
        type = cont;
        break;
      }
      if (cont) {
        // Wakes at the end of the busy wait or on any notification, then checks everything again,
        // so a triggered scan does not sit out the wait.
        cv_.wait_until(l, resume_after_);
      } else {
        cv_.wait(l);
      }
    }
    if (stopping_) break;
    ++started_[*type];
    running_ = type;
    // Clears what an earlier pause left behind. `stopping_` was checked under this same lock, so a
    // stop request cannot be wiped out here.
    interrupt_flag_locked(*type)->store(false);
    cv_.notify_all();
    l.unlock();
    try {
      tick_one(*type);
    } catch (...) {
      log_scanner("a " + *type + " scan ended unexpectedly");
    }
    l.lock();
    running_.reset();
    cv_.notify_all();
  }
}

void ScannerManager::tick_one(const std::string& scan_type) {
  Scanner* scanner = nullptr;
  {
    std::lock_guard l(mu_);
    scanner = find(scan_type);
  }
  if (!scanner) return;
  TickOutcome outcome;
  bool ok = true;
  try {
    outcome = scanner->tick(limits_.tick_budget, *db_);
  } catch (const std::exception& e) {
    log_scanner(scan_type + " scan failed: " + e.what());
    ok = false;
  }
  // A failed scan does not count as having more to do, so it is dropped from the scans under way
  // and not retried tick after tick.
  const bool more = ok && !outcome.complete;
  const bool idle = more ? scanner->is_system_idle() : true;
  bool paused_now = false;
  {
    std::lock_guard l(mu_);
    paused_now = paused_.count(scan_type) != 0;
    // A paused scan stays among those under way; it is passed over until it is resumed.
    if (more && !stopping_) {
      continuing_.insert(scan_type);
      if (!idle) resume_after_ = std::chrono::steady_clock::now() + limits_.busy_wait;
    } else {
      // Also reached when an unfinished scan is cut short by a stop. Its job row is not touched
      // here, so one still marked running is picked up by the next manager's start().
      continuing_.erase(scan_type);
    }
  }
  // The row says so before the tick counts as done, so whoever waits for the tick reads it.
  if (more && paused_now) mark_job(scan_type, "paused");
  std::lock_guard l(mu_);
  ++ticks_[scan_type];
}

std::shared_ptr<ScannerManager> make_scanner_manager(std::shared_ptr<journal::SharedDb> db, ManagerLimits limits) {
  auto manager = std::make_shared<ScannerManager>(std::move(db), limits);
  // Only the disk scanner is given its flag, so a pause during one of the others takes effect when
  // its tick ends.
  manager->register_scanner(std::make_unique<DiskScanner>(DiskScanLimits{}, manager->interrupt_flag("disk")));
  manager->register_scanner(std::make_unique<SecurityScanner>());
  manager->register_scanner(std::make_unique<UpdateScanner>());
  manager->register_scanner(std::make_unique<BackupScanner>());
  manager->register_scanner(std::make_unique<PerformanceScanner>());
  manager->register_scanner(std::make_unique<NetworkScanner>());
  return manager;
}

}  // namespace tolk::scanner
