#include "secretstore/secretstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/encoding.h"
#include "support/testsupport.h"

namespace {

using testsupport::FileMode;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kUnprotectFailed = "DPAPI unprotect failed: ";
constexpr const char* kProtectFailed = "DPAPI protect failed: ";
constexpr const char* kInvalidText = "invalid encrypted tunnel token";

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Every test gets its own configuration folder, and with it its own key.
class SecretstoreTest : public testing::Test {
 protected:
  std::string KeyPath() const { return config_ / "Veldrin/secretstore.key"; }

  std::string MustProtect(std::string_view text) {
    auto r = secretstore::Protect(text);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or("");
  }

  TempDir config_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path()};
};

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
  // Nothing needed a key yet.
  EXPECT_FALSE(testsupport::FileExists(KeyPath()));
}

TEST_F(SecretstoreTest, OutputIsUnpaddedBase64URL) {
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

TEST_F(SecretstoreTest, TamperedTextIsRefused) {
  const std::string sealedText = MustProtect("secret value");
  auto sealed = base::Base64URLDecode(sealedText);
  ASSERT_TRUE(sealed.has_value());
  const size_t n = sealed->size();
  // version byte, nonce, cipher text, tag
  for (size_t at : {size_t{0}, size_t{5}, size_t{14}, n - 1}) {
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

TEST_F(SecretstoreTest, TextThatIsNotBase64URLIsInvalid) {
  const std::string real = MustProtect("value");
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
