/*
 * Passes pause, resume and trigger requests to the scanner manager in AppState, and reads the job
 * list straight from the database. Listing therefore works even when no manager is running, while
 * the other three commands fail then.
 */
#include "commands/scanner.hpp"

#include "app/app_state.hpp"
#include "journal/scans.hpp"

namespace tolk::commands::scanner {

namespace {

// Runs act on the manager, or fails if there is none. The callers read scanType inside act, so a
// missing argument becomes a failure answer in the same way as an unknown scan type.
template <class Act>
CommandAnswer with_manager(const Context& ctx, Act act) {
  const auto& state = ctx.state<app::AppState>();
  if (!state.scanners) return CommandAnswer::failure("Scans are not running");
  try {
    return act(*state.scanners);
  } catch (const std::exception& e) {
    return CommandAnswer::failure(e.what());
  }
}

}  // namespace

CommandAnswer pause_scan(const Context& ctx, const Args& args) {
  return with_manager(ctx, [&](tolk::scanner::ScannerManager& m) {
    m.pause(args.text("scanType"));
    return CommandAnswer::success(nullptr);
  });
}

CommandAnswer resume_scan(const Context& ctx, const Args& args) {
  return with_manager(ctx, [&](tolk::scanner::ScannerManager& m) {
    m.resume(args.text("scanType"));
    return CommandAnswer::success(nullptr);
  });
}

CommandAnswer trigger_scan(const Context& ctx, const Args& args) {
  return with_manager(ctx, [&](tolk::scanner::ScannerManager& m) {
    const std::string& type = args.text("scanType");
    m.trigger(type);
    return CommandAnswer::success(ojson("Scan triggered for " + type));
  });
}

CommandAnswer get_scan_jobs(const Context& ctx, const Args&) {
  const auto& state = ctx.state<app::AppState>();
  // Declared outside the try block so that the database lock ends with it, before the records are
  // turned into JSON.
  std::vector<journal::ScanJobRecord> jobs;
  try {
    auto conn = state.db->lock();
    jobs = journal::list_scan_jobs(*conn);
  } catch (const std::exception& e) {
    return CommandAnswer::failure(std::string("Failed to list scan jobs: ") + e.what());
  }
  ojson out = ojson::array();
  for (const auto& job : jobs) out.push_back(job);
  return CommandAnswer::success(std::move(out));
}

}  // namespace tolk::commands::scanner
