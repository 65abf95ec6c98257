#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "base/encoding.h"
#include "base/sha256.h"

// Checked against OpenSSL's digest where the build has OpenSSL (not on Windows).
namespace {

std::string DigestHex(const base::Sha256::Digest& d) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Sha256Test, MatchesOpenSslAcrossBlockBoundaries) {
  // Every length up to three blocks, fed whole and in 1-, 13- and 64-byte pieces,
  // so each padding position and every split inside the buffer is exercised.
  std::string msg;
  for (int i = 0; i < 200; ++i) msg.push_back(static_cast<char>(i * 37 + 11));
  for (size_t len = 0; len <= msg.size(); ++len) {
    std::string_view m = std::string_view(msg).substr(0, len);
    unsigned char ref[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(m.data()), m.size(), ref);
    std::string want = base::HexEncode(std::string_view(reinterpret_cast<const char*>(ref), sizeof ref));

    EXPECT_EQ(base::Sha256::Hex(m), want) << "len " << len;
    for (size_t piece : {size_t{1}, size_t{13}, size_t{64}}) {
      base::Sha256 h;
      for (size_t at = 0; at < m.size(); at += piece) h.Update(m.substr(at, piece));
      EXPECT_EQ(DigestHex(h.Finish()), want) << "len " << len << " piece " << piece;
    }
  }
}

}  // namespace
