// The panic hook: every panic of the running process is recorded as the run's latest panic
// in "app_session.json", with a short redacted description, before the earlier handler
// reports it as usual.

#include "consumer/app_session.hpp"
#include "consumer/redact.hpp"
#include "core/text.hpp"

namespace tolk::consumer::app_session {

std::string panic_description(const PanicInfo& info) {
  std::string text = info.file + ":" + std::to_string(info.line) + " \u2014 " + info.message.value_or("");
  return std::string(cut_chars(redact(text), kPanicDetailChars));
}

void install_panic_hook(const std::filesystem::path& data_dir) {
  PanicHandler earlier = panic_handler();
  set_panic_handler([data_dir, earlier](const PanicInfo& info) {
    // A panic raised while this thread holds the record's lock cannot wait for that lock:
    // it goes unrecorded, and the earlier handler still reports it.
    if (!lock_held_by_this_thread()) {
      try {
        record_exit(data_dir, "panic", panic_description(info));
      } catch (...) {
      }
    }
    if (earlier) earlier(info);
  });
  route_terminate_through_panic_handler();
}

}  // namespace tolk::consumer::app_session
