#pragma once
// The scan-job commands: pause, resume and start a scan, and list the scan jobs.
#include "commands/dispatcher.hpp"

namespace tolk::commands::scanner {

// Each refuses a scan type no scanner has with "Unknown scan type: {}".
CommandAnswer pause_scan(const Context& ctx, const Args& args);
CommandAnswer resume_scan(const Context& ctx, const Args& args);
// Answers "Scan triggered for {}" once the scan has started.
CommandAnswer trigger_scan(const Context& ctx, const Args& args);
// Every scan job, most recently updated first.
CommandAnswer get_scan_jobs(const Context& ctx, const Args& args);

}  // namespace tolk::commands::scanner
