/*
 * Checks that secrets are sealed with a key file in the user's config folder and can be opened
 * again. The sealing tests point XDG_CONFIG_HOME at a fresh temporary folder, so each has its own
 * key file and leaves the user's alone. One test also opens the sealed bytes directly through
 * OpenSSL, which catches a format mistake that ProtectData and UnprotectData might share. Order
 * matters where no key exists yet: ProtectData makes one, so the check that UnprotectData does not
 * must come first.
 */
#include "platform/secret.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "platform/fs.h"
#include "support/testsupport.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// 29 bytes in all. GCM does not pad, so "hello" seals to 29 + 5 = 34 bytes.
constexpr size_t kOverhead = 1 + 12 + 16;  // version, nonce, tag

// Opens sealed bytes independently of the code under test: AES-256-GCM with the
// version byte as associated data.
std::optional<std::string> OpenWithKey(const std::string& key, const std::string& sealed) {
  // The length check also guards the unsigned subtractions below, which would wrap around on
  // shorter input.
  if (key.size() != 32 || sealed.size() < kOverhead) return std::nullopt;
  auto u = [](const std::string& s, size_t at = 0) { return reinterpret_cast<const unsigned char*>(s.data() + at); };
  // The text starts after 1 + 12 bytes. In a 34-byte input it takes bytes 13 to 17 and the tag
  // bytes 18 to 33.
  std::string body = sealed.substr(13, sealed.size() - kOverhead);
  std::string tag = sealed.substr(sealed.size() - 16);
  std::string out(body.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The order is fixed by GCM: key and nonce, then the version byte as associated data (null
  // output), then the text, then the expected tag. The tag must be set before the final call,
  // which compares it. The nonce needs no length setting because 12 bytes is OpenSSL's default for
  // GCM.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(sealed, 1)) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, u(sealed), 1) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, u(body),
                              static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  // Freed before the result is looked at, so failure does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

TEST(SecretKeyPathTest, LivesUnderTheUserConfigDir) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    auto p = platform::SecretKeyPath();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::optional<std::string>("/cfg/Veldrin/secretstore.key"));
  }
  {
    // With XDG_CONFIG_HOME unset, the path falls back to .config under HOME.
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/u");
    auto p = platform::SecretKeyPath();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, std::optional<std::string>("/home/u/.config/Veldrin/secretstore.key"));
  }
}

TEST(SecretTest, SealsWithTheKeyFileThatIsAlreadyThere) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
  // 32 characters used as raw bytes, the size of an AES-256 key; they are not hex to be decoded.
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  ASSERT_TRUE(platform::MkdirAll(dir / "Veldrin", 0700).has_value());
  testsupport::WriteFile(dir / "Veldrin/secretstore.key", key);

  auto sealed = platform::ProtectData("hello");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
  ASSERT_EQ(sealed->size(), kOverhead + 5);
  EXPECT_EQ(static_cast<unsigned char>((*sealed)[0]), 1);
  EXPECT_EQ(OpenWithKey(key, *sealed), std::optional<std::string>("hello"));
  // The existing key must stay as it was, since replacing it would make data sealed earlier
  // impossible to open.
  EXPECT_EQ(testsupport::ReadFile(dir / "Veldrin/secretstore.key"), key);

  auto plain = platform::UnprotectData(*sealed);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain, "hello");
}

TEST(SecretTest, EmptyPlainTextRoundTrips) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
  // No key file exists yet, so this call also covers making one.
  auto sealed = platform::ProtectData("");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), kOverhead);
  auto plain = platform::UnprotectData(*sealed);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain, "");
}

TEST(SecretTest, UnprotectRefusesDamagedDataAndNeverMakesAKey) {
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
  // Opening must not create a key: with none there, nothing can be opened.
  auto none = platform::UnprotectData(std::string(1, '\x01') + std::string(40, 'x'));
  // The 41 bytes start with version 1 and exceed the 29-byte minimum, so neither version nor
  // length explains the refusal.
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(testsupport::FileExists(dir / "Veldrin/secretstore.key"));

  auto sealed = platform::ProtectData("payload");
  ASSERT_TRUE(sealed.has_value());
  std::string wrongVersion = *sealed;
  wrongVersion[0] = 2;
  // "payload" seals to 36 bytes, so these are 0, 28, 35 and 36 bytes long. The sizes differ, which
  // lets the failure message identify the case by size alone.
  const std::string bad[] = {
      "",
      sealed->substr(0, kOverhead - 1),
      sealed->substr(0, sealed->size() - 1),
      wrongVersion,
  };
  for (const auto& b : bad) EXPECT_FALSE(platform::UnprotectData(b).has_value()) << b.size();
}

}  // namespace
