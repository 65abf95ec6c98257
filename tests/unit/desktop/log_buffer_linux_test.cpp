// Log times in a chosen time zone: the zone is switched through TZ, which the
// C library on Windows does not read in this form.
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "desktop/log_buffer.h"
#include "support/testsupport.h"

namespace {

using namespace std::chrono;
using testsupport::ScopedTimeZone;

TEST(LogBuffer, LocalTimeFormsInAZoneEightHoursEast) {
  ScopedTimeZone tz("<+08>-8");
  // 01:05:07 UTC is 09:05:07 eight hours east.
  const sys_time<milliseconds> second = sys_days(year{2026} / 3 / 14) + 1h + 5min + 7s;
  struct Case {
    milliseconds fraction;
    std::string wantTimestamp;
  } cases[] = {
      {120ms, "2026-03-14T09:05:07.12+08:00"},
      {0ms, "2026-03-14T09:05:07+08:00"},
  };
  for (const Case& c : cases) {
    base::SysTime at = second + c.fraction;
    desktop::LogBuffer buf(5, [at] { return at; });
    buf.Add("tunnel up");
    ASSERT_EQ(buf.Recent(0).size(), 1u);
    EXPECT_EQ(buf.Recent(0)[0], "09:05:07 tunnel up");
    EXPECT_EQ(buf.RecentRecords(0)[0].Timestamp, c.wantTimestamp);
  }
}

TEST(LogBuffer, UTCIsWrittenWithZ) {
  ScopedTimeZone tz("UTC0");
  base::SysTime at = sys_days(year{2026} / 1 / 2) + 23h + 59min + 58s + 5ns;
  desktop::LogBuffer buf(5, [at] { return at; });
  buf.Add("x");
  EXPECT_EQ(buf.Recent(0)[0], "23:59:58 x");
  EXPECT_EQ(buf.RecentRecords(0)[0].Timestamp, "2026-01-02T23:59:58.000000005Z");
}

}  // namespace
