#pragma once
// The scanner manager: owns the registered scanners and the one thread that runs them. A
// trigger starts a scan and returns once it has started; a pause stops a running scan after
// its current step and keeps it from going on until it is resumed or triggered again. A scan
// that needs more than one tick (the disk scan) goes on tick after tick, and one that was
// running when the application ended goes on when the manager starts again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scanner/scanner.hpp"

namespace tolk::scanner {

struct ManagerLimits {
  // The budget of one tick; a multi-tick scan yields to triggered scans between ticks.
  Budget tick_budget = std::chrono::seconds(20);
  // How long a multi-tick scan waits when the Mac is busy before it tries again.
  std::chrono::milliseconds busy_wait{60'000};
};

class ScannerManager {
 public:
  explicit ScannerManager(std::shared_ptr<journal::SharedDb> db, ManagerLimits limits = {});
  ~ScannerManager();  // stops and joins the thread
  ScannerManager(const ScannerManager&) = delete;
  ScannerManager& operator=(const ScannerManager&) = delete;

  void register_scanner(std::unique_ptr<Scanner> scanner);
  // The flag a scanner watches between its steps: set while its scan is to stop early.
  const std::atomic<bool>* interrupt_flag(std::string_view scan_type);
  bool knows(std::string_view scan_type) const;

  // Starts the thread; a disk scan left running by the previous run goes on.
  void start();
  // Asks the thread to end (the command a scan waits for is ended at once) without waiting.
  void request_stop();
  // Asks, then waits for the thread.
  void stop();

  // Each throws tolk::Error("Unknown scan type: {}") for a type no scanner has.
  void pause(const std::string& scan_type);
  void resume(const std::string& scan_type);
  // Unpauses the type and starts its scan (or finds it running); returns once it has started.
  void trigger(const std::string& scan_type);

  std::set<std::string> paused() const;
  std::optional<std::string> trigger_slot() const;
  // Completed ticks per scan type, and the scan type running now (tests and logs).
  std::uint64_t ticks_done(std::string_view scan_type) const;
  std::optional<std::string> running() const;

 private:
  void check_known(const std::string& scan_type) const;
  Scanner* find(std::string_view scan_type) const;
  std::atomic<bool>* interrupt_flag_locked(std::string_view scan_type);
  void run();
  void tick_one(const std::string& scan_type);
  void mark_job(const std::string& scan_type, std::string_view status);
  bool has_unfinished_job(const std::string& scan_type, bool include_paused);

  std::shared_ptr<journal::SharedDb> db_;
  ManagerLimits limits_;
  std::vector<std::unique_ptr<Scanner>> scanners_;
  std::map<std::string, std::unique_ptr<std::atomic<bool>>, std::less<>> interrupts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> trigger_slot_;
  std::set<std::string> paused_;
  std::deque<std::string> pending_;           // scans asked for, in order
  std::set<std::string> continuing_;          // multi-tick scans still under way
  std::map<std::string, std::uint64_t, std::less<>> started_;  // runs begun per type
  std::map<std::string, std::uint64_t, std::less<>> ticks_;
  std::optional<std::string> running_;
  std::chrono::steady_clock::time_point resume_after_{};
  bool stopping_ = false;
  // Set at stop: the child a scan is waiting for is ended at once.
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

// A manager with the six scanners registered in the order disk, security, updates, backups,
// performance, network. Not started.
std::shared_ptr<ScannerManager> make_scanner_manager(std::shared_ptr<journal::SharedDb> db, ManagerLimits limits = {});

}  // namespace tolk::scanner
