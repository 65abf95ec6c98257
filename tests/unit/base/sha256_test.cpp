/*
 * Compares SHA-256 results with fixed digests over three routes: Hex and Sum on a whole message,
 * and a series of Update calls closed by Finish. DigestHex turns raw digest bytes into hex so that
 * the routes can share the same expected strings. ConstantTimeEqual is tested for its answer on
 * content and length; its timing is not measured.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace {

std::string DigestHex(const base::Sha256::Digest& d) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha256Test, FipsVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the length no longer fits in the first block's padding.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base::Sha256::Hex(in), want) << in;
    EXPECT_EQ(DigestHex(base::Sha256::Sum(in)), want) << in;
  }
}

TEST(Sha256Test, OneMillionAInOddChunks) {
  // The sizes sit around the 64-byte block, and 55 is the longest tail that still leaves room for
  // the padding byte and the 8-byte length.
  const size_t sizes[] = {1, 3, 7, 55, 63, 64, 65, 127, 1000, 4099};
  const std::string source(5000, 'a');
  base::Sha256 h;
  size_t fed = 0;
  for (size_t i = 0; fed < 1'000'000; ++i) {
    // One round of sizes adds up to 5484, so after 182 rounds and nine more chunks the 4099 is cut
    // to 527 to land on exactly one million. The source must stay longer than the largest size, or
    // substr would return less than fed counts.
    size_t n = std::min(sizes[i % std::size(sizes)], 1'000'000 - fed);
    h.Update(std::string_view(source).substr(0, n));
    fed += n;
  }
  EXPECT_EQ(DigestHex(h.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256Test, EmptyUpdatesChangeNothing) {
  base::Sha256 h;
  h.Update("");
  h.Update("ab");
  h.Update("");
  h.Update("c");
  EXPECT_EQ(DigestHex(h.Finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConstantTimeEqualTest, ComparesContentAndLength) {
  EXPECT_TRUE(base::ConstantTimeEqual("", ""));
  EXPECT_TRUE(base::ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(base::ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(base::ConstantTimeEqual("secret", "Secret"));
  EXPECT_FALSE(base::ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(base::ConstantTimeEqual("abcd", "abc"));
  EXPECT_FALSE(base::ConstantTimeEqual("", "a"));
  EXPECT_FALSE(base::ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_TRUE(base::ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  // Differences in the high bit alone count.
  EXPECT_FALSE(base::ConstantTimeEqual("\x80", std::string_view("\0", 1)));
}

}  // namespace
