#include "platform/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

// The processors a thread is confined to are what it may use, not what the
// machine has.
TEST(UsableCores, FollowsTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const int mine = CPU_COUNT(&all);
  EXPECT_GE(platform::UsableCores(), 1);
  EXPECT_LE(platform::UsableCores(), mine);

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int confined = platform::UsableCores();
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(confined, 1);
  if (mine > 1) {
    cpu_set_t two;
    CPU_ZERO(&two);
    int added = 0;
    for (int c = 0; c < CPU_SETSIZE && added < 2; ++c) {
      if (CPU_ISSET(c, &all)) CPU_SET(c, &two), ++added;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const int n = platform::UsableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(n, 2);
  }
}

}  // namespace
