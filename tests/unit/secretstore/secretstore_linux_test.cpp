// The Linux secret store's key file: where it lives, who may read it, and
// what a missing or damaged one means. (Windows keeps no key file: DPAPI.)
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "secretstore/secretstore.h"
#include "unit/secretstore/fixture.h"

namespace {

using namespace secretstore_test;
using testsupport::FileMode;

TEST_F(SecretstoreTest, NothingNeedsAKeyForEmptyText) {
  ASSERT_TRUE(secretstore::Protect("").has_value());
  ASSERT_TRUE(secretstore::Unprotect("").has_value());
  EXPECT_FALSE(testsupport::FileExists(KeyPath()));
}

TEST_F(SecretstoreTest, KeyFileIsOwnerOnlyAndKept) {
  ASSERT_FALSE(testsupport::FileExists(KeyPath()));
  MustProtect("x");
  ASSERT_TRUE(testsupport::FileExists(KeyPath()));
  EXPECT_EQ(FileMode(KeyPath()), 0600u);
  EXPECT_EQ(FileMode(config_ / "Veldrin"), 0700u);
  const std::string key = testsupport::ReadFile(KeyPath());
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(testsupport::ListDir(config_ / "Veldrin"), std::vector<std::string>{"secretstore.key"});

  MustProtect("y");
  EXPECT_EQ(testsupport::ReadFile(KeyPath()), key);
}

TEST(SecretstoreKeyTest, MissingConfigFoldersAreCreatedOwnerOnly) {
  TempDir root;
  ScopedEnv xdg("XDG_CONFIG_HOME", root / "not/yet/there");
  ::mode_t old = ::umask(0);
  auto r = secretstore::Protect("x");
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(FileMode(root / "not/yet/there/Veldrin"), 0700u);
  EXPECT_EQ(FileMode(root / "not/yet/there/Veldrin/secretstore.key"), 0600u);
}

TEST_F(SecretstoreTest, TextFromAnotherKeyIsRefused) {
  const std::string mine = MustProtect("mine");
  {
    TempDir other;
    ScopedEnv otherXdg("XDG_CONFIG_HOME", other.path());
    // No key there at all yet.
    auto before = secretstore::Unprotect(mine);
    ASSERT_FALSE(before.has_value());
    EXPECT_TRUE(StartsWith(before.error().Text(), kUnprotectFailed)) << before.error().Text();
    // A different key.
    MustProtect("theirs");
    auto after = secretstore::Unprotect(mine);
    ASSERT_FALSE(after.has_value());
    EXPECT_TRUE(StartsWith(after.error().Text(), kUnprotectFailed)) << after.error().Text();
  }
  auto back = secretstore::Unprotect(mine);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, "mine");
}

TEST_F(SecretstoreTest, DamagedKeyFileMakesProtectFail) {
  ASSERT_TRUE(::mkdir((config_ / "Veldrin").c_str(), 0700) == 0);
  testsupport::WriteFile(KeyPath(), "short");
  auto p = secretstore::Protect("x");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(StartsWith(p.error().Text(), kProtectFailed)) << p.error().Text();
  auto u = secretstore::Unprotect("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(StartsWith(u.error().Text(), kUnprotectFailed)) << u.error().Text();
  // The damaged key is reported, not silently replaced: older secrets may still
  // be recoverable from it.
  EXPECT_EQ(testsupport::ReadFile(KeyPath()), "short");
}

}  // namespace
