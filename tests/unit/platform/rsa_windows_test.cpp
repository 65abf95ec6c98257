// RS256 signature checks through CNG, against a signature made by OpenSSL
// (2048-bit key; `openssl dgst -sha256 -sign`).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/rsa.h"

namespace {

// 512 hex digits, so 256 bytes with the most significant first. The signature below has the same
// length, as RSA requires for this key.
const std::string kModulusHex =
    "e31492f8865f794e9636d72cda3f28453cdf53bdbb6b7f152fcb25058f52db77b2c6119c2d2edf8418f89b4f2d49e075"
    "9598b97b8c306a668417466ebd914baa83ebad10ad6bfa878dbc0b41521882346e850bd7c890b7a840a2e82a7e7d78bb"
    "492d3d25dbfbb5160f873f12d6ec0bee5d988b79ce1266c2ff345b611ee7f17ae2bd4ed38acaf8d365e8371588491014"
    "50c4bc0b9245868090dd654f93c7f60dc3aaf7459316737b88d158e16f9611f43e475430f1b07dd7d1d79b8232ef3d8e"
    "3d30cc7cf6e2b791ec8898005b63f5baf0253a1beece8909aee355e63b893a5d05a84ef37bc9febf5f32dec6c56418d2"
    "faddc3d5678c350b2bc7024606190703";
const std::string kSignatureHex =
    "a7233962daaecf1c073e6c234e0eb2b64870e40510b62831ceddf0f0686197f9c37eaded59afdded0e8fd703bb313375"
    "38f9da75430c0344582ed5ea19e87c63cf0a66a5f8aa927660c0c43ea71861029958a6f692a01d5b8deb26ca9f8c8595"
    "848906cd259fb08142ea64517936c7ff82a7b347ab7de53581358643483c3de12e632ef91ae23edee25488e8cd1bcc0d"
    "60861b2ec1a86203012e29f240e9973325c52ccffaa21d918695d22114a45928428d55215bf2139f5c8be018144a9855"
    "cad0c0addd85005d9b41baa8d954694202e39343f608932034e2c7355fb5814cee17495a5d0022a7715c65910dac61ba"
    "55cfd663d2fc7128631324aaca47b72a";
// The signature covers exactly these bytes, so changing one character here calls for a new
// signature made with the matching private key.
const std::string kMessage = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ2ZWxkcmluIn0";

// Two digits make one byte: "010001" becomes three bytes, the exponent 65537.
std::string Bytes(const std::string& hex) { return base::HexDecode(hex).value(); }

TEST(WindowsRsaTest, GoodSignaturesPassAndEveryChangeFails) {
  const std::string n = Bytes(kModulusHex), e = Bytes("010001"), sig = Bytes(kSignatureHex);
  EXPECT_TRUE(platform::VerifyRS256(n, e, kMessage, sig));
  EXPECT_TRUE(platform::VerifyRS256(std::string(1, '\0') + n, e, kMessage, sig));  // a leading zero byte is fine

  // Flipping one bit keeps the length at 256 bytes, so the refusal has to come from the signature
  // check and not from a size test.
  std::string flipped = sig;
  flipped[10] ^= 0x01;
  // Byte 100 lies well inside the number, so the changed modulus keeps its top bit and stays odd:
  // still 2048 bits, but not the signer's.
  std::string otherN = n;
  otherN[100] ^= 0x01;
  // Each row changes one argument of the good call above, so a row that passes points at the input
  // that was not checked. The short signature loses its first byte and has 255 left.
  const struct {
    const char* what;
    std::string n, e, message, sig;
  } bad[] = {
      {"changed message", n, e, kMessage + ".", sig},
      {"changed signature", n, e, kMessage, flipped},
      {"short signature", n, e, kMessage, sig.substr(1)},
      {"empty signature", n, e, kMessage, ""},
      {"other modulus", otherN, e, kMessage, sig},
      {"other exponent", n, Bytes("03"), kMessage, sig},
      {"empty modulus", "", e, kMessage, sig},
      {"empty exponent", n, "", kMessage, sig},
  };
  for (const auto& b : bad) EXPECT_FALSE(platform::VerifyRS256(b.n, b.e, b.message, b.sig)) << b.what;
  // Make reports an unusable key with a null pointer, so callers must test the result before
  // calling Verify.
  EXPECT_EQ(platform::RS256Key::Make("", e), nullptr);
}

TEST(WindowsRsaTest, OneKeyServesSeveralThreads) {
  auto key = platform::RS256Key::Make(Bytes(kModulusHex), Bytes("010001"));
  ASSERT_NE(key, nullptr);
  const std::string sig = Bytes(kSignatureHex);
  std::vector<std::thread> threads;
  // Sized before the threads start and written at one index per thread, so the counts need no
  // lock.
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads.
    threads.emplace_back([&, t] {
      // A round adds 1 when the right message passes and the altered one fails. State mixed up
      // between threads would spoil a round and leave a count below 50.
      for (int i = 0; i < 50; ++i) good[t] += key->Verify(kMessage, sig) && !key->Verify(kMessage + "x", sig);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(good[t], 50) << "thread " << t;
}

}  // namespace
