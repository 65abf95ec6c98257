/*
 * Checks random output by its shape, since its content cannot be predicted: the length, the hex
 * alphabet, and that two draws differ.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BaseRandomTest, RandomHexIsLowerCaseHexOfTwiceTheLength) {
  auto a = base::RandomHex(24);
  auto b = base::RandomHex(24);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos) << *b;
  EXPECT_NE(*a, *b);
}

TEST(BaseRandomTest, RandomBytesHasTheAskedLength) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{4096}}) {
    auto r = base::RandomBytes(n);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), n);
  }
  auto a = base::RandomBytes(32);
  auto b = base::RandomBytes(32);
  ASSERT_TRUE(a && b);
  // Two uniform 32-byte draws coincide with probability 2^-256, so a match means the source
  // repeats itself.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));
}

}  // namespace
