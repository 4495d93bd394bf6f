/*
 * Checks RFC 3339 formatting and parsing, the replaceable clock and the Unix conversions against
 * fixed instants. Expected times are built from seconds and nanoseconds since the epoch, so they
 * don't depend on the parser being tested. The clock test installs a manual clock in an inner
 * scope and then confirms that the process clock is no longer that one.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace tolk {
namespace {

using namespace std::chrono;

// `nanos` may be negative or exceed a second; it is simply added, which lets a test name an
// instant just before the epoch.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SystemTime{} + duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos));
}

constexpr std::int64_t kMay1 = 1714557600;  // 2024-05-01T10:00:00Z

TEST(Rfc3339Test, ShortestExactFractionWithEitherSuffix) {
  struct Case {
    SystemTime t;
    std::string plus_zero;
  };
  // The zero in ".120" stays because fractions come in groups of three digits. The row one
  // millisecond before the epoch needs a borrow from the seconds, and the row for 29 February
  // checks a leap day.
  const std::vector<Case> cases = {
      {at(kMay1), "2024-05-01T10:00:00+00:00"},
      {at(kMay1, 250'000'000), "2024-05-01T10:00:00.250+00:00"},
      {at(kMay1, 120'000'000), "2024-05-01T10:00:00.120+00:00"},
      {at(kMay1, 1'000'000), "2024-05-01T10:00:00.001+00:00"},
      {at(kMay1, 123'456'000), "2024-05-01T10:00:00.123456+00:00"},
      {at(kMay1, 100'000), "2024-05-01T10:00:00.000100+00:00"},
      {at(kMay1, 1), "2024-05-01T10:00:00.000000001+00:00"},
      {at(kMay1, 999'999'999), "2024-05-01T10:00:00.999999999+00:00"},
      {at(0), "1970-01-01T00:00:00+00:00"},
      {at(0, -1'000'000), "1969-12-31T23:59:59.999+00:00"},
      {at(1709164800), "2024-02-29T00:00:00+00:00"},
      {at(4102444799), "2099-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339(c.t), c.plus_zero);
    // Drops the six characters of "+00:00" to derive the other spelling from the same row.
    std::string z = c.plus_zero.substr(0, c.plus_zero.size() - 6) + "Z";
    EXPECT_EQ(rfc3339(c.t, UtcSuffix::Z), z);
    // Parsing either spelling must return the exact instant, down to the nanosecond.
    EXPECT_EQ(parse_rfc3339(c.plus_zero), c.t) << c.plus_zero;
    EXPECT_EQ(parse_rfc3339(z), c.t) << z;
  }
  EXPECT_EQ(rfc3339_fixed(at(kMay1), 3, UtcSuffix::Z), "2024-05-01T10:00:00.000Z");
  // A fixed width pads .250 to six digits; with zero digits, in the next check, the fraction and
  // its point vanish.
  EXPECT_EQ(rfc3339_fixed(at(kMay1, 250'000'000), 6, UtcSuffix::PlusZero),
            "2024-05-01T10:00:00.250000+00:00");
  EXPECT_EQ(rfc3339_fixed(at(kMay1, 250'000'000), 0, UtcSuffix::Z), "2024-05-01T10:00:00Z");
}

TEST(Rfc3339Test, ParsesOtherOffsetsAndForms) {
  // The first two rows name the same instant from opposite sides of UTC, which pins down the sign
  // of the offset. The twelve-digit fraction is cut to nanoseconds, and lower-case letters or a
  // space between date and time are accepted.
  const std::vector<std::pair<std::string, SystemTime>> cases = {
      {"2024-05-01T12:30:00+02:30", at(kMay1)},
      {"2024-05-01T05:00:00-05:00", at(kMay1)},
      {"2024-05-01t10:00:00z", at(kMay1)},
      {"2024-05-01T10:00:00.5Z", at(kMay1, 500'000'000)},
      {"2024-05-01T10:00:00.123456789123Z", at(kMay1, 123'456'789)},
      {"2024-05-01 10:00:00Z", at(kMay1)},
  };
  for (const auto& [text, t] : cases) EXPECT_EQ(parse_rfc3339(text), t) << text;
}

TEST(Rfc3339Test, RejectsWhatIsNotRfc3339) {
  // Each text breaks one rule, such as a missing zone, a one-digit month, a day the month doesn't
  // have, a point without digits or an offset without its colon. The two with text after the "Z"
  // show that a valid beginning isn't enough.
  const std::vector<std::string> bad = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",
      "2024-05-01T10:00Z",
      "2024-5-01T10:00:00Z",
      "2024-13-01T10:00:00Z",
      "2024-00-01T10:00:00Z",
      "2023-02-29T10:00:00Z",
      "2024-04-31T10:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:00.Z",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00Z ",
      "2024-05-01T10:00:00Zjunk",
      "2024-05-01X10:00:00Z",
      "\xFF\xFF\xFF\xFF-05-01T10:00:00Z",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(ClockTest, ManualClockReplacesTheProcessClockWhileInScope) {
  ManualClock manual(at(kMay1));
  // Monotonic time is compared by difference, because its starting value has no meaning of its
  // own.
  const MonoTime mono0 = manual.mono();
  {
    ScopedClock scoped(manual);
    EXPECT_EQ(clock().now(), at(kMay1));
    manual.advance(milliseconds(1500));
    // The 1.5 seconds are passed as nanoseconds and carry into the seconds of the expected time.
    EXPECT_EQ(clock().now(), at(kMay1, 1'500'000'000));
    EXPECT_EQ(clock().mono() - mono0, milliseconds(1500));
    // Shows that now_ms() reads the installed clock: 1500 ms after the start.
    EXPECT_EQ(now_ms(), kMay1 * 1000 + 1500);
    manual.set(at(0));
    EXPECT_EQ(clock().now(), at(0));
    EXPECT_EQ(clock().mono() - mono0, milliseconds(1500));  // set() moves wall time only
  }
  // With the scope closed, the manual clock must no longer be the one in use.
  EXPECT_NE(&clock(), &manual);
  // Holds as long as the machine's own clock is set later than the fixed instant.
  EXPECT_GT(now_ms(), kMay1 * 1000);
}

TEST(ClockTest, UnixConversions) {
  // The last nanosecond before a full second must not round up in either unit.
  EXPECT_EQ(unix_ms(at(kMay1, 999'999'999)), kMay1 * 1000 + 999);
  EXPECT_EQ(unix_secs(at(kMay1, 999'999'999)), kMay1);
  EXPECT_EQ(unix_secs(at(0, -1)), -1);  // floors, not truncates
  EXPECT_EQ(from_unix_ms(kMay1 * 1000 + 5), at(kMay1, 5'000'000));
  EXPECT_EQ(from_unix_secs(kMay1), at(kMay1));
  EXPECT_EQ(format_utc(at(kMay1), "%Y-%m-%d %H:%M"), "2024-05-01 10:00");
}

}  // namespace
}  // namespace tolk
