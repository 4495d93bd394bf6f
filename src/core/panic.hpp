#pragma once
// Panics: the program's unrecoverable internal errors. A panic carries a message and the
// source location where it was raised. The process-wide panic handler reports it (the
// default one prints it on standard error); then the panicking thread unwinds with a
// `Panic` exception, which its thread entry catches and logs like any other failure.
//
// An exception that escapes everything ends the process through std::terminate; once
// `route_terminate_through_panic_handler` ran, that end is reported through the same handler
// first, so it is recorded like a panic raised at the point where the process gave up.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace tolk {

struct PanicInfo {
  std::string file;                    // the source file path at the panic site
  std::uint32_t line = 0;              // its line
  std::optional<std::string> message;  // none when the payload was not text
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// "[panic] thread '<name>' panicked at <file>:<line>: <message>" on standard error.
void default_panic_handler(const PanicInfo& info);
// The handler in place now: the default one until something replaced it.
PanicHandler panic_handler();
// Replaces the handler; an empty one restores the default.
void set_panic_handler(PanicHandler handler);

// What unwinds a panicking thread; carries the text of the panic.
class Panic : public std::exception {
 public:
  explicit Panic(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Reports the panic through the handler, then throws `Panic`.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Runs the handler for `info` without unwinding. Every failure inside the handler is
// swallowed: a panic report never raises a second one.
void report_panic(const PanicInfo& info);

// From now on std::terminate reports through the panic handler (the escaping exception's
// text as the message, none for a payload that is not a std::exception) and then calls
// the terminate handler that was in place before. A `Panic` that reaches terminate was
// reported when it was raised and is not reported again. Installing it twice is harmless.
void route_terminate_through_panic_handler();

}  // namespace tolk
