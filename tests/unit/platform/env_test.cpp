/*
 * Exercises the environment wrappers on one variable of the test process and reads it back through
 * LookupEnv and Getenv. A ScopedEnv guard fixes the starting state before the variable is looked
 * at.
 */
#include "platform/env.h"

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace {

constexpr const char* kVar = "VELDRIN_ENV_TEST_VAR";

TEST(EnvTest, UnsetAndEmptyAreDifferentForLookup) {
  {
    testsupport::ScopedEnv unset(kVar, std::nullopt);
    EXPECT_EQ(platform::LookupEnv(kVar), std::nullopt);
    EXPECT_EQ(platform::Getenv(kVar), "");
  }
  {
    // Getenv answers "" here as in the block above; LookupEnv alone tells an empty value from
    // none.
    testsupport::ScopedEnv empty(kVar, "");
    EXPECT_EQ(platform::LookupEnv(kVar), std::optional<std::string>(""));
    EXPECT_EQ(platform::Getenv(kVar), "");
  }
}

TEST(EnvTest, SetAndUnset) {
  testsupport::ScopedEnv restore(kVar, std::nullopt);
  ASSERT_TRUE(platform::Setenv(kVar, "a=b c").has_value());
  EXPECT_EQ(platform::LookupEnv(kVar), std::optional<std::string>("a=b c"));
  ASSERT_TRUE(platform::Setenv(kVar, "second").has_value());
  EXPECT_EQ(platform::Getenv(kVar), "second");
  ASSERT_TRUE(platform::Unsetenv(kVar).has_value());
  EXPECT_EQ(platform::LookupEnv(kVar), std::nullopt);
  // Unsetting what is not set is not an error.
  EXPECT_TRUE(platform::Unsetenv(kVar).has_value());
}

TEST(EnvTest, BadNamesAreErrors) {
  auto r = platform::Setenv("BAD=NAME", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "setenv BAD=NAME: invalid argument");
  EXPECT_FALSE(platform::Setenv("", "x").has_value());
  // Taken apart at its first '=', "BAD=NAME" with "x" would have set BAD to "NAME=x".
  EXPECT_EQ(platform::LookupEnv("BAD"), std::nullopt);
}

}  // namespace
