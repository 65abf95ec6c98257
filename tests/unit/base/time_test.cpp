/*
 * Checks how instants are turned into RFC 3339 text, with and without a fraction and an offset,
 * and how that text is read back. Cases are built from calendar parts by At, then compared as
 * exact strings or exact instants. They cluster where arithmetic tends to slip: before 1970, leap
 * days, year ends and the limits of the clock. FormatMilliseconds, a separate short duration
 * format, is covered last.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;
using base::SysTime;

SysTime At(year_month_day ymd, hours h, minutes m, seconds s, nanoseconds ns = nanoseconds(0)) {
  // The sum is in nanoseconds, so with 64 bits the date has to lie within about 292 years of 1970;
  // the years used here, 1900 to 2200, do. The cast then brings it to the clock's own tick.
  return SysTime(duration_cast<SysTime::duration>(sys_days(ymd).time_since_epoch() + h + m + s + ns));
}

TEST(FormatRFC3339Test, UtcWholeSeconds) {
  struct {
    SysTime t;
    const char* want;
  } cases[] = {
      {At(2006y / January / 2, 15h, 4min, 5s), "2006-01-02T15:04:05Z"},
      // The fraction is dropped, not rounded.
      {At(2006y / January / 2, 15h, 4min, 5s, 999'999'999ns), "2006-01-02T15:04:05Z"},
      {SysTime{}, "1970-01-01T00:00:00Z"},
      // Before 1970 the fraction still goes toward the earlier second.
      {SysTime{} - milliseconds(500), "1969-12-31T23:59:59Z"},
      {At(1969y / July / 20, 20h, 17min, 40s), "1969-07-20T20:17:40Z"},
      {At(2024y / February / 29, 12h, 0min, 0s), "2024-02-29T12:00:00Z"},
      {At(2200y / December / 31, 23h, 59min, 59s), "2200-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339(c.t), c.want);
}

// Trailing zeros of the fraction are dropped and a zero fraction loses its point too: 120ms gives
// .12, while 1ns needs all nine digits. The offset is added to UTC before the date is split up, so
// 03:00 at -05:30 prints as 21:30 on the previous day.
TEST(FormatRFC3339NanoTest, FractionAndOffset) {
  const SysTime base = At(2006y / January / 2, 15h, 4min, 5s);
  struct {
    SysTime t;
    seconds offset;
    const char* want;
  } cases[] = {
      {base, 0s, "2006-01-02T15:04:05Z"},
      {base + 500ms, 0s, "2006-01-02T15:04:05.5Z"},
      {base + 120ms, 0s, "2006-01-02T15:04:05.12Z"},
      {base + 123'456'789ns, 0s, "2006-01-02T15:04:05.123456789Z"},
      {base + 1ns, 0s, "2006-01-02T15:04:05.000000001Z"},
      {base + 100us, 0s, "2006-01-02T15:04:05.0001Z"},
      // The offset moves the wall clock, across day and year boundaries too.
      {base + 100ms, 8h, "2006-01-02T23:04:05.1+08:00"},
      {At(2006y / January / 2, 3h, 0min, 0s), -(5h + 30min), "2006-01-01T21:30:00-05:30"},
      {At(2023y / December / 31, 20h, 0min, 0s), 8h, "2024-01-01T04:00:00+08:00"},
      {At(2024y / January / 1, 0h, 15min, 0s), -1h, "2023-12-31T23:15:00-01:00"},
      {base, 5h + 45min, "2006-01-02T20:49:05+05:45"},
      {base, 14h, "2006-01-03T05:04:05+14:00"},
      // Leap days, including a century that is not a leap year.
      {At(2024y / February / 28, 23h, 30min, 0s), 1h, "2024-02-29T00:30:00+01:00"},
      {At(2000y / February / 29, 12h, 0min, 0s), 0s, "2000-02-29T12:00:00Z"},
      {At(1900y / February / 28, 23h, 0min, 0s), 2h, "1900-03-01T01:00:00+02:00"},
      // Before 1970.
      {At(1969y / July / 20, 20h, 17min, 40s, 250ms), 0s, "1969-07-20T20:17:40.25Z"},
      {SysTime{} - 1ns, 0s, "1969-12-31T23:59:59.999999999Z"},
      {SysTime{}, -8h, "1969-12-31T16:00:00-08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339Nano(c.t, c.offset), c.want);
}

TEST(FormatRFC3339NanoTest, DefaultOffsetIsUtc) {
  EXPECT_EQ(base::FormatRFC3339Nano(At(2006y / January / 2, 15h, 4min, 5s, 10ms)), "2006-01-02T15:04:05.01Z");
}

// What the formatter writes reads back to the same instant, whatever the offset.
TEST(ParseRFC3339Test, ReadsWhatTheFormatterWrites) {
  using namespace std::chrono;
  // Two seconds before the end of a leap day, so a positive offset writes a March date: +05:45
  // gives 2024-03-01T05:44:58. The nine-digit fraction shows any lost precision.
  const SysTime t = At(2024y / February / 29, 23h, 59min, 58s) + 123456789ns;
  // The explicit seconds(...) gives the list a single element type; 5h + 45min alone would be
  // minutes.
  for (auto offset : {0s, seconds(5h + 45min), seconds(-8h), seconds(14h)}) {
    auto text = base::FormatRFC3339Nano(t, offset);
    auto back = base::ParseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
  EXPECT_EQ(*base::ParseRFC3339("2006-01-02T15:04:05Z"), At(2006y / January / 2, 15h, 4min, 5s));
  // A lower-case t is accepted, and the offset is subtracted to get back to UTC: 15:04 at +01:00
  // is 14:04.
  EXPECT_EQ(*base::ParseRFC3339("2006-01-02t15:04:05.5+01:00"), At(2006y / January / 2, 14h, 4min, 5s, 500ms));
  // Beyond what the clock can count: the edge, not a wrapped-round instant.
  EXPECT_EQ(*base::ParseRFC3339("2999-01-01T00:00:00Z"), SysTime::max());
  EXPECT_EQ(*base::ParseRFC3339("1000-01-01T00:00:00Z"), SysTime::min());
  // Shape alone is not enough: 30 February and hour 24 are refused. So are a missing zone, a point
  // without digits and an offset without its colon.
  for (const char* bad : {"", "2006-01-02", "2006-01-02T15:04:05", "2006-13-02T15:04:05Z", "2006-02-30T15:04:05Z",
                          "2006-01-02T24:00:00Z", "2006-01-02T15:04:05.Z", "2006-01-02T15:04:05+0100",
                          "2006-01-02T15:04:05Zjunk", "soon"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
}

TEST(FormatMillisecondsTest, MillisecondsUnderASecondElseSeconds) {
  // Seconds drop trailing zeros but keep inner ones, so 1050 gives 1.05s, and they do not roll
  // over into minutes.
  const std::pair<int, const char*> cases[] = {
      {0, "0ms"}, {250, "250ms"}, {999, "999ms"}, {1000, "1s"}, {1500, "1.5s"}, {1050, "1.05s"}, {1001, "1.001s"},
      {30000, "30s"}, {90000, "90s"},
  };
  for (const auto& [ms, want] : cases) EXPECT_EQ(base::FormatMilliseconds(std::chrono::milliseconds(ms)), want) << ms;
}

}  // namespace
