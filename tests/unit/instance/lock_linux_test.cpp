// Where the start-up lock lives on Linux (the cache folder), with owner-only
// modes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "base/context.h"
#include "instance/instance.h"
#include "support/testsupport.h"
#include "unit/instance/lock_fixture.h"

namespace {

using namespace std::chrono_literals;

using locktest::Bg;
using locktest::TryBriefly;

TEST(StartupLock, AcquireMakesOwnerOnlyFoldersAndFileInTheCacheDir) {
  testsupport::TempDir tmp;
  testsupport::ScopedUmask umask(0);
  testsupport::ScopedEnv cache("XDG_CACHE_HOME", tmp / "cache");
  auto held = instance::Acquire(Bg());
  ASSERT_TRUE(held) << held.error().Text();
  for (const char* dir : {"cache", "cache/Veldrin", "cache/Veldrin/startup"}) {
    EXPECT_EQ(testsupport::FileMode(tmp / dir), 0700u) << dir;
  }
  EXPECT_EQ(testsupport::FileMode(tmp / "cache/Veldrin/startup/desktop.lock"), 0600u);

  // The same file, so a start through acquireAt of that folder waits as well.
  auto rival = TryBriefly(tmp / "cache/Veldrin/startup");
  EXPECT_FALSE(rival);
  if (rival) (*rival)();
  (*held)();
}

TEST(StartupLock, RelativeCacheFolderIsRefused) {
  testsupport::ScopedEnv cache("XDG_CACHE_HOME", "relative/cache");
  auto r = instance::Acquire(Bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "path in $XDG_CACHE_HOME is relative");
}

}  // namespace
