#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "support/testsupport.h"

namespace {

using namespace std::chrono;

using testsupport::ScopedTimeZone;

system_clock::time_point Utc(year_month_day d, hours h) { return sys_days(d) + h; }

TEST(LocalOffsetTest, FollowsTheZoneIncludingDaylightSaving) {
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(platform::LocalOffset(Utc(2024y / January / 15, 12h)), 0s);
  }
  {
    // POSIX zone strings need no zone database: "XYZ-5:30" is five and a half
    // hours east of UTC.
    ScopedTimeZone tz("XYZ-5:30");
    EXPECT_EQ(platform::LocalOffset(Utc(2024y / January / 15, 12h)), 5h + 30min);
  }
  {
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(platform::LocalOffset(Utc(2024y / January / 15, 12h)), -5h);
    EXPECT_EQ(platform::LocalOffset(Utc(2024y / July / 15, 12h)), -4h);
  }
}

}  // namespace
