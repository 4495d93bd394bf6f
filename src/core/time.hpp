#pragma once
// One clock for the whole program, so tests can move time instead of waiting for it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tolk {

using SystemTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
  virtual MonoTime mono() const = 0;
};

class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono() const override { return std::chrono::steady_clock::now(); }
};

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{} + std::chrono::seconds(1'700'000'000));
  SystemTime now() const override;
  MonoTime mono() const override;
  void advance(std::chrono::nanoseconds d);
  void set(SystemTime t);

 private:
  mutable std::mutex mu_;
  SystemTime now_;
  MonoTime mono_;
};

// The process-wide clock; tests swap it with ScopedClock.
const Clock& clock();
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* prev_;
};

std::int64_t unix_ms(SystemTime t);
std::int64_t unix_secs(SystemTime t);
SystemTime from_unix_ms(std::int64_t ms);
SystemTime from_unix_secs(std::int64_t s);
std::int64_t now_ms();

// RFC 3339 in UTC with the shortest exact fraction of 0, 3, 6 or 9 digits:
// "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00.250Z".
enum class UtcSuffix { PlusZero, Z };
std::string rfc3339(SystemTime t, UtcSuffix suffix = UtcSuffix::PlusZero);
// Fixed fraction digits (0, 3, 6 or 9) when a format asks for them.
std::string rfc3339_fixed(SystemTime t, int fraction_digits, UtcSuffix suffix);
// Accepts any offset and fraction; absent when the text is not RFC 3339.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// strftime in the local time zone ("%Y-%m-%d", "%A, %B %-d, %Y" ...).
std::string format_local(SystemTime t, const char* fmt);
std::string format_utc(SystemTime t, const char* fmt);

}  // namespace tolk
