// The start-up lock: one holder at a time, a bounded wait for it that ends
// with the context's error, a release that runs once, and the errors of its folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "base/context.h"
#include "instance/instance.h"
#include "platform/paths.h"
#include "support/testsupport.h"
#include "unit/instance/lock_fixture.h"

namespace {

using namespace std::chrono_literals;

using ::testing::StartsWith;
using locktest::Bg;
using locktest::TryBriefly;

TEST(StartupLock, SecondAcquireFailsWithTheContextsErrorWhileHeld) {
  testsupport::TempDir tmp;
  auto first = instance::acquireAt(Bg(), tmp.path());
  ASSERT_TRUE(first) << first.error().Text();

  auto second = TryBriefly(tmp.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::kDeadlineExceeded)) << second.error().Text();
  EXPECT_EQ(second.error().Text(), "context deadline exceeded");

  auto [ctx, cancel] = base::WithCancel(Bg());
  cancel();
  auto canceled = instance::acquireAt(ctx, tmp.path());
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(base::kCanceled)) << canceled.error().Text();

  (*first)();
  auto after = TryBriefly(tmp.path());
  ASSERT_TRUE(after) << "free again after the release: " << after.error().Text();
  (*after)();
}

TEST(StartupLock, WaiterTakesTheLockOnceReleased) {
  testsupport::TempDir tmp;
  auto first = instance::acquireAt(Bg(), tmp.path());
  ASSERT_TRUE(first) << first.error().Text();

  auto [ctx, cancel] = base::WithTimeout(Bg(), 60s);
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return instance::acquireAt(c, tmp.path()); });
  // Still waiting while the first holds it.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  (*first)();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  auto second = waiter.get();
  cancel();
  ASSERT_TRUE(second) << second.error().Text();
  (*second)();
}

TEST(StartupLock, ReleaseRunsOnceAndNeverFreesALaterHolder) {
  testsupport::TempDir tmp;
  auto first = instance::acquireAt(Bg(), tmp.path());
  ASSERT_TRUE(first) << first.error().Text();
  instance::ReleaseFunc copy = *first;
  (*first)();
  (*first)();

  auto second = TryBriefly(tmp.path());
  ASSERT_TRUE(second) << second.error().Text();
  // The first holder's release, called again (also through a copy), must not
  // touch the lock the second now holds.
  (*first)();
  copy();
  auto third = TryBriefly(tmp.path());
  EXPECT_FALSE(third) << "the second holder lost its lock";
  if (third) (*third)();
  (*second)();
}

TEST(StartupLock, FolderErrorsAreReturned) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "file", "x");
  auto r = instance::acquireAt(Bg(), tmp / "file/startup");
  ASSERT_FALSE(r);
  if (platform::SystemName() == "windows") {
    // The platform's folder maker words the cause its own way there; the file
    // in the way is what must be named.
    EXPECT_THAT(r.error().Text(), StartsWith("mkdir " + (tmp / "file") + ": "));
  } else {
    EXPECT_EQ(r.error().Text(), "mkdir " + (tmp / "file") + ": not a directory");
  }

  std::filesystem::create_directories(tmp / "held/desktop.lock");
  auto notFile = instance::acquireAt(Bg(), tmp / "held");
  ASSERT_FALSE(notFile);
  EXPECT_EQ(notFile.error().Text(), "open " + (tmp / "held/desktop.lock") + ": is a directory");
}

}  // namespace
