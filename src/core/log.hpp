#pragma once
// Plain lines on stderr, each beginning with a bracketed tag: "[policy] fetched v12".
#include <functional>
#include <string>
#include <string_view>

namespace tolk {

// `tag` without brackets ("policy"); one line is written with one call.
void log_line(std::string_view tag, std::string_view message);
// One line without a tag, for the few messages whose fixed text begins otherwise
// ("event_outbox: ...").
void log_untagged(std::string_view line);

// Tests capture log lines; the sink gets the whole line without its line feed.
using LogSink = std::function<void(const std::string&)>;
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink);
  ~ScopedLogSink();
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink prev_;
};

// The canonical "503 Service Unavailable" form; unknown codes read "599 <unknown status code>".
std::string http_status_text(int code);
// Only the reason phrase, or empty when the code has none.
std::string_view http_reason(int code);

}  // namespace tolk
