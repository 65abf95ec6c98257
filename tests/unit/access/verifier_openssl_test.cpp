// The own-issuer mode with its keys: they come only over HTTPS from the
// issuer, here a loopback server behind the tests' own TLS front and CA
// (OpenSSL; the Windows client trusts no CA but the system's). The claims
// this mode alone checks, and what Wrap answers once keys are held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/verifier.h"
#include "unit/access/fixtures.h"
#include "unit/net/tls_fixture.h"

namespace {

using namespace accesstest;

class OwnIssuerTest : public VerifierFixture {
 protected:
  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(server.Port()); }

  std::unique_ptr<Verifier> OAuth() {
    auto o = OptsFor("");
    // The server's certificate comes from the tests' own CA, so without this the HTTPS key fetch
    // would fail.
    o.client.extraCAPem = server.CAPem();
    auto v = Verifier::NewOAuth(Issuer(), kResource, "Owner@Example.com", o);
    EXPECT_TRUE(v) << v.error().Text();
    return std::move(*v);
  }

  // The extra text starts with a comma because it is joined to other JSON members. Cases that
  // repeat a name, such as iss, rely on the repeated value being the one judged.
  std::string Claims(const std::string& extra = "") const { return OAuthClaims(Issuer(), extra); }

  // Built after the base class, whose keys supply the handler; Issuer() needs its port.
  nettest::HttpsTestServer server{keys.Handler()};
};

TEST_F(OwnIssuerTest, ClaimRules) {
  // A wrong issuer or audience makes the token invalid, while a wrong scope or an unverified
  // e-mail means a genuine token for someone not admitted.
  const std::string invalid = "invalid Access assertion", denied = "Access identity is not authorized for this device";
  // An empty expected text means the token is admitted.
  const ClaimCases cases = {
      {"own issuer token", {Claims(), ""}},
      {"audience in a list", {Claims(",\"aud\":[\"other\",\"" + std::string(kResource) + "\"]"), ""}},
      {"wrong issuer", {Claims(",\"iss\":\"https://evil.example.com\""), invalid}},
      {"Access's issuer", {Claims(",\"iss\":\"" + std::string(kAccessIssuer) + "\""), invalid}},
      {"wrong audience", {Claims(",\"aud\":\"https://mcp.example.com/other\""), invalid}},
      {"scope with a second word", {Claims(",\"scope\":\"mcp admin\""), denied}},
      {"no scope", {Claims(",\"scope\":\"\""), denied}},
      {"an Access token's type instead of the scope", {Claims(",\"scope\":\"\",\"type\":\"app\""), denied}},
      {"e-mail not verified", {Claims(",\"email_verified\":false"), denied}},
  };
  auto v = OAuth();
  ExpectOutcomes(*v, cases);
  // The cases share one verifier, so the later ones are judged with the keys already held.
  EXPECT_EQ(keys.Fetches(), 1) << "the keys were fetched once, over HTTPS";
}

TEST_F(OwnIssuerTest, WrapWithKeys) {
  auto v = OAuth();
  std::string good = Token(kHeader, Claims(), MainKey());
  // A minute past expiry is well beyond the few seconds of leeway the verifier grants.
  std::string stale = Token(kHeader, Claims(",\"exp\":" + std::to_string(Now() - 60)), MainKey());
  // The refused cases share this challenge: a client sees invalid_token even for an expired token,
  // and only the log tells the two apart.
  const std::string challenge =
      "Bearer resource_metadata=\"https://mcp.example.com/.well-known/oauth-protected-resource/secret-path\", "
      "scope=\"mcp\", error=\"invalid_token\"";
  struct Case {
    const char* name;
    std::string host, authorization;
    int status;
    std::string reason;
  };
  // The last case is signed by NextKey under the same header as the good token, so the key ID is
  // known and the signature itself must fail.
  const std::vector<Case> cases = {
      {"valid bearer", "mcp.example.com", "Bearer " + good, 200, ""},
      {"valid, host in capitals, bearer in lower case", "MCP.example.com", "bearer  " + good, 200, ""},
      {"expired", "mcp.example.com", "Bearer " + stale, 401, "expired_token"},
      {"signed by another key", "mcp.example.com", "Bearer " + Token(kHeader, Claims(), NextKey()), 401,
       "invalid_token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Emptied for each case, so the log checks below see this request alone.
    ClearLog();
    auto a = Serve(*v, HostAndBearer(tc.host, tc.authorization));
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.passed, tc.status == 200);
    if (tc.status == 200) {
      EXPECT_EQ(a.body, "ok");
      EXPECT_TRUE(Logged().empty());
    } else {
      EXPECT_EQ(a.body, "Access authentication required\n");
      EXPECT_EQ(a.headers.Value("WWW-Authenticate"), challenge);
      EXPECT_EQ(Logged(), std::vector<std::string>{"[oauth] authentication_failed status=401 reason=" + tc.reason});
    }
  }

  // Keys gone, and the last ones a day old: 503 with a retry hint, logged.
  keys.Set("[]");
  // The keys were fetched at the old time, so they are now 86400 + 301 seconds old, past the day
  // they may serve as a fallback. The empty set counts as a failed fetch, which leaves nothing to
  // check with.
  now += 24h;
  now += 301s;
  ClearLog();
  // A new token is made after the clock has moved, so that the lack of keys, not an expired token,
  // decides the answer.
  auto a = Serve(*v, HostAndBearer("mcp.example.com", "Bearer " + Token(kHeader, Claims(), MainKey())));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Value("Retry-After"), "5");
  EXPECT_EQ(a.body, "Authentication service temporarily unavailable\n");
  EXPECT_EQ(Logged(), std::vector<std::string>{"[oauth] authentication_failed status=503 reason=signing_keys_unavailable"});
}

}  // namespace
