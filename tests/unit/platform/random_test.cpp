#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(PlatformRandomTest, FillsExactlyTheBuffer) {
  // Sentinels on both sides catch a fill that runs over; two draws that differ
  // catch one that does nothing.
  std::vector<unsigned char> a(64 + 2, 0xAA), b(64 + 2, 0xAA);
  ASSERT_TRUE(platform::FillRandom(a.data() + 1, 64).has_value());
  ASSERT_TRUE(platform::FillRandom(b.data() + 1, 64).has_value());
  EXPECT_EQ(a.front(), 0xAA);
  EXPECT_EQ(a.back(), 0xAA);
  EXPECT_NE(a, b);
}

TEST(PlatformRandomTest, FillsLargeBuffersToTheEnd) {
  std::vector<unsigned char> buf(4 << 20, 0);
  ASSERT_TRUE(platform::FillRandom(buf.data(), buf.size()).has_value());
  // The last 64 bytes are all zero with chance 2^-512 if they were really filled.
  EXPECT_FALSE(std::all_of(buf.end() - 64, buf.end(), [](unsigned char c) { return c == 0; }));
  EXPECT_FALSE(std::all_of(buf.begin(), buf.begin() + 64, [](unsigned char c) { return c == 0; }));
}

TEST(PlatformRandomTest, ZeroBytesIsFine) {
  EXPECT_TRUE(platform::FillRandom(nullptr, 0).has_value());
}

}  // namespace
