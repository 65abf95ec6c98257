/*
 * Checks that wrapping puts context in front of an error's text and keeps its kind, both on errors
 * themselves and on failed results. The kind is a label apart from the text and is asked for with
 * Is.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace {

TEST(ErrorTest, WrapPrefixesContextAndKeepsKindsThroughTwoLevels) {
  base::Error cause("connection reset", "net.reset");
  base::Error once = cause.Wrap("read response");
  base::Error twice = base::Wrap("sync state", once);

  EXPECT_EQ(once.Text(), "read response: connection reset");
  EXPECT_EQ(twice.Text(), "sync state: read response: connection reset");
  EXPECT_TRUE(once.Is("net.reset"));
  EXPECT_TRUE(twice.Is("net.reset"));
  EXPECT_FALSE(twice.Is("net.timeout"));
  // Wrapping makes a new error; the cause is untouched.
  EXPECT_EQ(cause.Text(), "connection reset");
}

TEST(ErrorTest, ErrorWithoutKindMatchesNoKind) {
  base::Error plain("boom");
  // Asking for an empty kind must not match an error that has none.
  EXPECT_FALSE(plain.Is(""));
  EXPECT_FALSE(plain.Is("boom"));
  EXPECT_FALSE(plain.Wrap("ctx").Is("boom"));
}

TEST(ResultTest, FailVariantsCarryTextAndKind) {
  base::Result<int> a = base::Fail("bad input");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "bad input");

  base::Result<int> b = base::Fail("gone", "io.missing");
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is("io.missing"));

  // Passing an error wraps it: "gone" becomes "load config: gone" with its kind kept. The error
  // comes from a Result<int> and fails a Result<void>, so it does not depend on the value type.
  base::Result<void> c = base::Fail("load config", b.error());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "load config: gone");
  EXPECT_TRUE(c.error().Is("io.missing"));
}

}  // namespace
