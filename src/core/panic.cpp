#include "core/panic.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "core/log.hpp"

namespace tolk {

namespace {

std::mutex g_handler_mu;
PanicHandler& handler_slot() {
  static PanicHandler h;
  return h;
}

std::atomic<bool> g_terminate_routed{false};
std::terminate_handler g_earlier_terminate = nullptr;

std::string thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

[[noreturn]] void terminate_through_panic_handler() {
  PanicInfo info;
  const auto here = std::source_location::current();
  info.file = here.file_name();
  info.line = here.line();
  bool already_reported = false;
  if (auto escaping = std::current_exception()) {
    try {
      std::rethrow_exception(escaping);
    } catch (const Panic&) {
      already_reported = true;
    } catch (const std::exception& e) {
      info.message = std::string("uncaught exception: ") + e.what();
    } catch (...) {
    }
  } else {
    info.message = "terminate called without an active exception";
  }
  if (!already_reported) report_panic(info);
  if (g_earlier_terminate) g_earlier_terminate();
  std::abort();
}

}  // namespace

void default_panic_handler(const PanicInfo& info) {
  std::string text = "thread '" + thread_name() + "' panicked at " + info.file + ":" + std::to_string(info.line);
  if (info.message) text += ": " + *info.message;
  log_line("panic", text);
}

PanicHandler panic_handler() {
  std::lock_guard l(g_handler_mu);
  if (!handler_slot()) return default_panic_handler;
  return handler_slot();
}

void set_panic_handler(PanicHandler handler) {
  std::lock_guard l(g_handler_mu);
  handler_slot() = std::move(handler);
}

void report_panic(const PanicInfo& info) {
  // A handler that panics again while reporting would recurse without end.
  thread_local bool reporting = false;
  if (reporting) return;
  reporting = true;
  try {
    panic_handler()(info);
  } catch (...) {
  }
  reporting = false;
}

void panic(std::string message, std::source_location where) {
  PanicInfo info{where.file_name(), static_cast<std::uint32_t>(where.line()), message};
  report_panic(info);
  throw Panic(std::move(message));
}

void route_terminate_through_panic_handler() {
  if (g_terminate_routed.exchange(true)) return;
  g_earlier_terminate = std::set_terminate(terminate_through_panic_handler);
}

}  // namespace tolk
