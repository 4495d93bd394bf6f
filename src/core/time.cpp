/*
 * Supplies the current time through a replaceable process-wide clock and converts time points to
 * and from Unix counts, RFC 3339 text and strftime formats. Code that asks clock() follows
 * whichever clock a ScopedClock has installed, through one atomic pointer. Formatting splits a
 * time into whole seconds and a non-negative nanosecond rest. Parsing checks fields strictly from
 * left to right and computes the day number arithmetically, without consulting the local time
 * zone.
 */
#include "core/time.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace tolk {

namespace {
const RealClock g_real;
// Holds a borrowed pointer, so a clock installed here must stay alive until it is replaced.
std::atomic<const Clock*> g_clock{&g_real};

// Reads exactly n ASCII digits and does its own bounds check, so callers may pass a position past
// the end. `out` is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to start in March, which
// puts the leap day last and keeps it from shifting other months. For 1970-01-01, y becomes 1969,
// era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

// Monotonic time starts an hour after its epoch, so code may subtract up to an hour from a reading
// without going below zero.
ManualClock::ManualClock(SystemTime start) : now_(start), mono_(MonoTime{} + std::chrono::hours(1)) {}
SystemTime ManualClock::now() const { std::lock_guard l(mu_); return now_; }
MonoTime ManualClock::mono() const { std::lock_guard l(mu_); return mono_; }
// Moves both times under one lock. They are still read by separate calls, so a reader can see one
// from before the step and the other from after it.
void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard l(mu_);
  now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  mono_ += d;
}
// Wall time may jump either way here; monotonic time stays put, so measured intervals aren't
// disturbed.
void ManualClock::set(SystemTime t) { std::lock_guard l(mu_); now_ = t; }

const Clock& clock() { return *g_clock.load(); }
// The exchange installs the new clock and remembers the old one in a single step. Nested scopes
// must end in reverse order, or a destructor puts back the wrong clock.
ScopedClock::ScopedClock(const Clock& c) : prev_(g_clock.exchange(&c)) {}
ScopedClock::~ScopedClock() { g_clock.store(prev_); }

std::int64_t unix_ms(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t unix_secs(SystemTime t) {
  // Floors, so half a second before the epoch is -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
SystemTime from_unix_ms(std::int64_t ms) { return SystemTime{} + std::chrono::milliseconds(ms); }
SystemTime from_unix_secs(std::int64_t s) { return SystemTime{} + std::chrono::seconds(s); }
std::int64_t now_ms() { return unix_ms(clock().now()); }

std::string rfc3339_fixed(SystemTime t, int fraction_digits, UtcSuffix suffix) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative rest. One millisecond
  // before the epoch becomes second -1 with 999000000 ns, which prints as 23:59:59.999.
  if (ns < 0) { ns += 1'000'000'000; secs -= 1; }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (fraction_digits > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
    out += '.';
    // Takes the leading digits of the zero-padded nine, so finer parts are cut off and not
    // rounded. The count must not exceed 9. For 100000 ns, six digits of "000100000" give
    // "000100".
    out.append(frac, static_cast<std::size_t>(fraction_digits));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

std::string rfc3339(SystemTime t, UtcSuffix suffix) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  // Picks the shortest length that loses nothing: 250000000 ns divides evenly by a million and
  // needs three digits, 123456000 only by a thousand and needs six.
  int digits = ns == 0 ? 0 : ns % 1'000'000 == 0 ? 3 : ns % 1'000 == 0 ? 6 : 9;
  return rfc3339_fixed(t, digits, suffix);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test stands before the first direct index, so everything up to s[16] is in range.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // February is listed with 29 days; the leap-year test below refuses the 29th in other years.
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * static_cast<std::int64_t>(scale);
      // After nine digits the scale reaches 0, so further digits are accepted but add nothing and
      // can't overflow.
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // A positive offset means local time is ahead of UTC, so it is subtracted below: 12:30 at
    // +02:30 is 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone, even a space, makes the text invalid.
  if (i != s.size()) return std::nullopt;
  // A leap second is folded into the second before it, as Unix time has no number for it.
  if (se == 60) se = 59;
  std::int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return SystemTime{} + std::chrono::duration_cast<SystemTime::duration>(
                            std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

static std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  // strftime returns 0 when the result doesn't fit the buffer, so an overlong format gives an
  // empty string.
  return std::string(buf, n);
}

std::string format_local(SystemTime t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return format_tm(tm, fmt);
}

std::string format_utc(SystemTime t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return format_tm(tm, fmt);
}

}  // namespace tolk
