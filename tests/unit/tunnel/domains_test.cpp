/*
 * Checks which strings tunnel::ValidPublicOrigin accepts as a public address: a lower-case https
 * scheme and a dotted host name, with nothing after it.
 */
#include "tunnel/domains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Rejected rows mostly differ from an acceptable address in one respect, which shows the rule at
// fault. The 63 and 64 letter rows mark the longest label allowed. In the 258 character row each
// label has at most 50 letters, so only the total length can rule it out.
TEST(ValidPublicOrigin, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://abc.trycloudflare.com", true},
      {"https://a.b", true},
      {"https://x-1.r6.cpolar.top", true},
      {"http://abc.trycloudflare.com", false},
      {"HTTPS://abc.trycloudflare.com", false},
      {"https://abc.trycloudflare.com/", false},
      {"https://abc.trycloudflare.com/x", false},
      {"https://abc.trycloudflare.com?", false},
      {"https://abc.trycloudflare.com#", false},
      {"https://abc.trycloudflare.com:443", false},
      {"https://abc.trycloudflare.com:", false},
      {"https://user@abc.trycloudflare.com", false},
      {"https://ABC.trycloudflare.com", false},
      {"https://localhost", false},
      {"https://127.0.0.1", false},
      {"https://[::1]", false},
      {"https://-a.example.com", false},
      {"https://a-.example.com", false},
      {"https://a..example.com", false},
      {"https://a.example.com.", false},
      {"https://a_b.example.com", false},
      {"https://" + std::string(64, 'a') + ".example.com", false},
      {"https://" + std::string(63, 'a') + ".example.com", true},
      {"https://" + std::string(50, 'a') + "." + std::string(50, 'b') + "." + std::string(50, 'c') + "." +
           std::string(50, 'd') + "." + std::string(50, 'e') + ".com",
       false},  // 258 characters
      {"https://printer.local", false},
      {"https://a.localhost", false},
      {"https://corp.internal", false},
      {"https://x.invalid", false},
      {"https://x.test", false},
      {"https://xn--fiqs8s.example.com", true},
      {"https://例子.example.com", false},
      {"", false},
      {"https://", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed origin tells which row
  // failed.
  for (const auto& [origin, ok] : cases) EXPECT_EQ(tunnel::ValidPublicOrigin(origin), ok) << origin;
}

}  // namespace
