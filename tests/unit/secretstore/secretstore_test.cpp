/*
 * Checks that text sealed by Protect comes back from Unprotect byte for byte, and that altered or
 * badly written text is refused. Refusals come in two kinds: text that does not decode gives
 * exactly kInvalidText, while text that decodes but cannot be unsealed gives an error starting
 * with kUnprotectFailed. To reach the second kind, a test decodes a sealed value, changes the
 * bytes and encodes them again.
 */
#include "secretstore/secretstore.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "unit/secretstore/fixture.h"

namespace {

using namespace secretstore_test;

TEST_F(SecretstoreTest, RoundTrip) {
  const std::string texts[] = {
      "a",
      "tunnel-token-0123456789",
      "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xf0\x9f\x98\x80",
      std::string("nul\0inside", 10),
      std::string(10000, 'x'),
  };
  for (const auto& text : texts) {
    std::string sealed = MustProtect(text);
    // Shorter texts skip this check: the single byte of "a" could turn up in the sealed bytes by
    // chance.
    if (text.size() >= 8) {
      auto raw = base::Base64URLDecode(sealed);
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->find(text.substr(0, 8)), std::string::npos) << "plain text visible in the sealed bytes";
    }
    auto back = secretstore::Unprotect(sealed);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, text);
  }
}

TEST_F(SecretstoreTest, EmptyInEmptyOut) {
  auto p = secretstore::Protect("");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, "");
  auto u = secretstore::Unprotect("");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, "");
}

TEST_F(SecretstoreTest, OutputIsUnpaddedBase64URL) {
  // Lengths 1 to 40 take in all three remainders modulo 3, so padding would show up if it were
  // ever written.
  for (size_t n = 1; n <= 40; ++n) {
    std::string sealed = MustProtect(std::string(n, '\xfb'));
    EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << sealed;
    EXPECT_TRUE(base::Base64URLDecode(sealed, base::Base64Mode::kStrict).has_value()) << sealed;
  }
}

TEST_F(SecretstoreTest, TwoProtectsOfOneTextDiffer) {
  std::string a = MustProtect("same text");
  std::string b = MustProtect("same text");
  EXPECT_NE(a, b);
  EXPECT_EQ(secretstore::Unprotect(a).value_or(""), "same text");
  EXPECT_EQ(secretstore::Unprotect(b).value_or(""), "same text");
}

TEST_F(SecretstoreTest, TamperedTextIsRefused) {
  const std::string sealedText = MustProtect("secret value");
  auto sealed = base::Base64URLDecode(sealedText);
  ASSERT_TRUE(sealed.has_value());
  const size_t n = sealed->size();
  // version byte, nonce, cipher text, tag
  for (size_t at : {size_t{0}, size_t{5}, size_t{14}, n - 1}) {
    // Start from the intact bytes each round, so that just one bit differs.
    std::string damaged = *sealed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    auto r = secretstore::Unprotect(base::Base64URLEncode(damaged));
    ASSERT_FALSE(r.has_value()) << "byte " << at;
    EXPECT_TRUE(StartsWith(r.error().Text(), kUnprotectFailed)) << r.error().Text();
  }
  for (const std::string& cut : {sealed->substr(0, n - 1), sealed->substr(0, 10), sealed->substr(0, 1)}) {
    auto r = secretstore::Unprotect(base::Base64URLEncode(cut));
    ASSERT_FALSE(r.has_value()) << cut.size();
    EXPECT_TRUE(StartsWith(r.error().Text(), kUnprotectFailed)) << r.error().Text();
  }
}

TEST_F(SecretstoreTest, TextThatIsNotBase64URLIsInvalid) {
  const std::string real = MustProtect("value");
  // The first characters of real + "=" are a good value, so the padding alone must cause the
  // refusal. A lone "Z" carries six bits, too few for a byte.
  const std::string bad[] = {
      "!!!",
      real + "=",
      real + "==",
      "Zm9v=",
      "a+b/",
      "Z",
      "has space",
  };
  for (const auto& text : bad) {
    auto r = secretstore::Unprotect(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), kInvalidText) << text;
  }
}

}  // namespace
