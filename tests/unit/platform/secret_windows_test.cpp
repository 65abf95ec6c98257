// The secret store on Windows: DPAPI for the current user, and no key file for
// the path policy to guard.
#include <gtest/gtest.h>

#include <string>

#include "platform/secret.h"

namespace {

TEST(WindowsSecretTest, RoundTripsThroughDpapi) {
  // The first sample gives its length, 8, because the constructor would otherwise stop at the
  // leading zero byte and test an empty string.
  const std::string samples[] = {std::string("\0binary\xff", 8), "token-123", std::string(100000, 'x'), "中文"};
  for (const auto& plain : samples) {
    auto sealed = platform::ProtectData(plain);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(sealed->find(plain), std::string::npos);  // not in the clear
    auto opened = platform::UnprotectData(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(WindowsSecretTest, DamagedOrForeignDataIsRefused) {
  auto sealed = platform::ProtectData("secret");
  ASSERT_TRUE(sealed.has_value());
  std::string flipped = *sealed;
  // Keeps the size, so the damage can be noticed only by DPAPI's own integrity check.
  flipped[flipped.size() - 1] ^= 0x01;
  const std::string bad[] = {flipped, sealed->substr(0, sealed->size() / 2), "not dpapi at all", std::string()};
  for (const auto& b : bad) {
    auto opened = platform::UnprotectData(b);
    ASSERT_FALSE(opened.has_value()) << "opened " << b.size() << " bytes";
    // The prefix shows that the refusal, even for empty input, is reported under the name of the
    // Windows call.
    EXPECT_TRUE(opened.error().Text().starts_with("CryptUnprotectData: ")) << opened.error().Text();
  }
}

TEST(WindowsSecretTest, NoKeyFileToGuard) {
  auto key = platform::SecretKeyPath();
  ASSERT_TRUE(key.has_value());
  // Two layers: the call succeeds, and the empty inner value says that there is no key file. That
  // is not an error.
  EXPECT_EQ(*key, std::nullopt);
}

}  // namespace
