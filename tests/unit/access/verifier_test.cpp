// The external token verifier, everywhere: its configuration, the claims it
// admits, tokens refused before any key is touched, and how it fetches,
// caches and falls back on the issuer's keys. Keys come from a plain HTTP
// server on loopback in the Access mode, whose key address tests may set; the
// own-issuer mode fetches its keys over HTTPS from the issuer alone, so its
// cases here are those that need no keys (its keys over TLS are in
// verifier_openssl_test.cpp).
#include "access/verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/testsupport.h"
#include "unit/access/fixtures.h"
#include "unit/net/loopback_server.h"

namespace {

using namespace accesstest;
using testsupport::ScopedEnv;

class VerifierTest : public VerifierFixture {
 protected:
  Verifier::Options Opts(const std::string& keyPath = "/certs") { return OptsFor(server.Url(keyPath)); }

  std::unique_ptr<Verifier> Access(const std::string& keyPath = "/certs") {
    auto v = Verifier::New("myteam", "aud-tag", "owner@example.com", Opts(keyPath));
    EXPECT_TRUE(v) << v.error().Text();
    return std::move(*v);
  }

  // An own issuer on loopback that cannot hand out keys: it speaks plain HTTP,
  // where the verifier asks over HTTPS.
  std::string Issuer() const { return "https://" + server.Addr(); }
  std::unique_ptr<Verifier> OAuth() {
    auto v = Verifier::NewOAuth(Issuer(), kResource, "Owner@Example.com", Opts());
    EXPECT_TRUE(v) << v.error().Text();
    return std::move(*v);
  }

  nettest::LoopbackServer server{keys.Handler()};
};

TEST_F(VerifierTest, AccessConstructionFromTheEnvironment) {
  struct Case {
    const char* team;
    const char* aud;
    const char* email;
    bool none, ok;
  };
  const std::vector<Case> cases = {
      {"", "", "", true, false},
      {"", "", "me@example.com", false, false},
      {"Bad_Team", "aud", "me@example.com", false, false},
      {"-team", "aud", "me@example.com", false, false},
      {"team", "", "me@example.com", false, false},
      {"my-team", "aud", "me@example.com", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.team) + "/" + tc.aud + "/" + tc.email);
    ScopedEnv a("VANTRY_ACCESS_TEAM", tc.team), b("VANTRY_ACCESS_AUD", tc.aud), c("VANTRY_ACCESS_EMAIL", tc.email);
    auto v = Verifier::FromEnv();
    if (tc.none) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->get(), nullptr);
    } else if (!tc.ok) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), "Access requires valid VANTRY_ACCESS_TEAM, VANTRY_ACCESS_AUD and VANTRY_ACCESS_EMAIL");
    } else {
      ASSERT_TRUE(v && *v);
      EXPECT_EQ((*v)->issuer(), "https://my-team.cloudflareaccess.com");
      EXPECT_EQ((*v)->jwksURL(), "https://my-team.cloudflareaccess.com/cdn-cgi/access/certs");
      EXPECT_FALSE((*v)->oauth());
    }
  }
}

TEST_F(VerifierTest, OwnIssuerConstructionFromTheEnvironment) {
  const std::string incomplete = "自有 OAuth 认证配置不完整（issuer/resource/email）";
  const std::string badResource = "OAuth resource 必须是 HTTPS 公开连接域名及当前 MCP 路径";
  const std::string invalid = "OAuth 配置无效";
  struct Case {
    std::string issuer, resource, email, error;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"https://id.example.com", "", "", incomplete},
      {"", "https://mcp.example.com/p", "me@example.com", incomplete},
      {"https://id.example.com", "http://mcp.example.com/p", "me@example.com", badResource},
      {"https://id.example.com", "https://mcp.example.com/p?x=1", "me@example.com", badResource},
      {"https://id.example.com", "https://mcp.example.com/p#f", "me@example.com", badResource},
      {"https://id.example.com", "https://mcp.example.com/other", "me@example.com", badResource},
      {"https://id.example.com", "https://u@mcp.example.com/p", "me@example.com", badResource},
      {"https://id.example.com/tenant", "https://mcp.example.com/p", "me@example.com", invalid},
      {"http://id.example.com", "https://mcp.example.com/p", "me@example.com", invalid},
      {"https://id.example.com?x", "https://mcp.example.com/p", "me@example.com", invalid},
      {"  https://id.example.com ", " https://mcp.example.com:8443/p\t", " me@example.com ", "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.issuer + " | " + tc.resource);
    ScopedEnv a("VANTRY_OAUTH_ISSUER", tc.issuer), b("VANTRY_OAUTH_RESOURCE", tc.resource),
        c("VANTRY_OAUTH_EMAIL", tc.email);
    auto v = Verifier::OAuthFromEnv("/p");
    if (tc.error.empty()) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->get(), nullptr);
    } else if (tc.error == "ok") {
      ASSERT_TRUE(v && *v) << (v ? "" : v.error().Text());
      EXPECT_EQ((*v)->issuer(), "https://id.example.com");
      EXPECT_EQ((*v)->audience(), "https://mcp.example.com:8443/p");
      EXPECT_EQ((*v)->jwksURL(), "https://id.example.com/oauth/jwks");
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), tc.error);
    }
  }
}

// The rules of the token's claims, shared by both modes (the own issuer's
// scope and issuer are in verifier_openssl_test.cpp).
TEST_F(VerifierTest, ClaimRules) {
  const std::string expired = "access token expired", invalid = "invalid Access assertion",
                    denied = "Access identity is not authorized for this device";
  auto exp = [&](long delta) { return ",\"exp\":" + std::to_string(Now() + delta); };
  const ClaimCases cases = {
      {"Access token", {AccessClaims(), ""}},
      {"audience as one text", {AccessClaims(",\"aud\":\"aud-tag\""), ""}},
      {"audience in a longer list", {AccessClaims(",\"aud\":[\"other\",\"aud-tag\"]"), ""}},
      {"e-mail in other case", {AccessClaims(",\"email\":\"OWNER@example.COM\""), ""}},
      {"expired 5 s ago (leeway)", {AccessClaims(exp(-5)), ""}},
      {"expired 15 s ago", {AccessClaims(exp(-15)), expired}},
      {"not before in 5 s", {AccessClaims(",\"nbf\":" + std::to_string(Now() + 5)), ""}},
      {"not before in 15 s", {AccessClaims(",\"nbf\":" + std::to_string(Now() + 15)), invalid}},
      {"issued in 15 s", {AccessClaims(",\"iat\":" + std::to_string(Now() + 15)), invalid}},
      {"fractional times", {AccessClaims(",\"exp\":" + std::to_string(Now() + 60) + ".5"), ""}},
      {"no exp",
       {R"({"iss":")" + std::string(kAccessIssuer) +
            R"(","aud":["aud-tag"],"sub":"u1","email":"owner@example.com","type":"app"})",
        invalid}},
      {"exp as text", {AccessClaims(",\"exp\":\"tomorrow\""), invalid}},
      {"huge exp", {AccessClaims(",\"exp\":1e300"), invalid}},
      {"wrong issuer", {AccessClaims(",\"iss\":\"https://evil.cloudflareaccess.com\""), invalid}},
      {"wrong audience", {AccessClaims(",\"aud\":[\"other-tag\"]"), invalid}},
      {"audience of wrong type", {AccessClaims(",\"aud\":5"), invalid}},
      {"e-mail of wrong type", {AccessClaims(",\"email\":5"), invalid}},
      {"other e-mail", {AccessClaims(",\"email\":\"someone@example.com\""), denied}},
      {"no sub", {AccessClaims(",\"sub\":\"\""), denied}},
      {"token of another type", {AccessClaims(",\"type\":\"org\""), denied}},
      {"token without type", {AccessClaims(",\"type\":\"\""), denied}},
      {"e-mail verified", {AccessClaims(",\"email_verified\":true"), ""}},
      {"e-mail verified, as text", {AccessClaims(",\"email_verified\":\"true\""), ""}},
      {"e-mail verified null (not said)", {AccessClaims(",\"email_verified\":null"), ""}},
      {"e-mail not verified", {AccessClaims(",\"email_verified\":false"), denied}},
      {"e-mail not verified, as text", {AccessClaims(",\"email_verified\":\"false\""), denied}},
      {"e-mail verified of wrong type", {AccessClaims(",\"email_verified\":0"), invalid}},
  };
  auto v = Access();
  ExpectOutcomes(*v, cases);
}

// Tokens that must be refused before any key is fetched or used. Those that
// claim another algorithm carry a signature the key would accept, so only the
// algorithm can refuse them.
TEST_F(VerifierTest, MalformedTokensAndAlgorithmConfusion) {
  auto v = Access();
  std::string payload = AccessClaims();
  std::string good = Token(kHeader, payload, MainKey());
  std::string input = B64(R"({"alg":"HS256","kid":"k1"})") + "." + B64(payload);
  // The public modulus used as an HMAC key.
  std::string hs256 = input + "." + B64(HmacSha256(MainKey().N(), input));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"padding", good + "="},
      {"not base64url", "!!." + B64(payload) + ".sig"},
      {"header a list", B64("[]") + "." + B64(payload) + ".c2ln"},
      {"payload not JSON", B64(kHeader) + "." + B64("nope") + ".c2ln"},
      {"alg none", B64(R"({"alg":"none","kid":"k1"})") + "." + B64(payload) + "."},
      {"rs256 in lower case", Token(R"({"alg":"rs256","kid":"k1"})", payload, MainKey())},
      {"HS256 with the public key", hs256},
      {"ES256", Token(R"({"alg":"ES256","kid":"k1"})", payload, MainKey())},
      {"no alg", Token(R"({"kid":"k1"})", payload, MainKey())},
      {"no kid", Token(R"({"alg":"RS256"})", payload, MainKey())},
      {"empty kid", Token(R"({"alg":"RS256","kid":""})", payload, MainKey())},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    auto r = v->Validate(ctx, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid Access assertion");
  }
  EXPECT_EQ(keys.Fetches(), 0);
  EXPECT_EQ(v->Validate(ctx, "").error().Text(), "missing or oversized Access assertion");
  EXPECT_EQ(v->Validate(ctx, std::string(16385, 'a')).error().Text(), "missing or oversized Access assertion");
  // A signature by another key, under the right key's ID.
  EXPECT_EQ(v->Validate(ctx, Token(kHeader, payload, NextKey())).error().Text(), "invalid Access assertion");
  EXPECT_TRUE(v->Validate(ctx, good));
}

TEST_F(VerifierTest, KeySetsThatCannotBeUsed) {
  SigningKey small(1024);
  auto jwk = [](const std::string& kid, const std::string& n, const std::string& e) {
    return R"({"kty":"RSA","kid":")" + kid + R"(","n":")" + n + R"(","e":")" + e + "\"}";
  };
  std::string n = B64(MainKey().N());
  struct Case {
    const char* name;
    std::string keys;
    int status;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"1024-bit key", "[" + JWK("k1", small) + "]", 200, "no valid Access keys"},
      {"even exponent", "[" + jwk("k1", n, B64(std::string("\x01\x00\x00", 3))) + "]", 200, "no valid Access keys"},
      {"exponent 1", "[" + jwk("k1", n, "AQ") + "]", 200, "no valid Access keys"},
      {"five exponent bytes", "[" + jwk("k1", n, B64(std::string("\x01\x00\x00\x00\x01", 5))) + "]", 200,
       "no valid Access keys"},
      {"padded modulus", "[" + jwk("k1", n + "=", "AQAB") + "]", 200, "no valid Access keys"},
      {"EC key", R"([{"kty":"EC","kid":"k1","crv":"P-256","x":"AA","y":"AA"}])", 200, "no valid Access keys"},
      {"no keys", "[]", 200, "no valid Access keys"},
      {"keys not a list", "{}", 200, "invalid key set document"},
      {"server error", "[" + JWK("k1", MainKey()) + "]", 500, "HTTP 500"},
      {"redirect", "[" + JWK("k1", MainKey()) + "]", 302, "HTTP 302"},
  };
  auto v = Access();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    keys.Set(tc.keys, tc.status);
    now += 30s;  // past the previous case's remembered failure
    std::string token = Token(kHeader, AccessClaims(), MainKey());
    int before = keys.Fetches();
    auto r = v->Validate(ctx, token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(extaccess::kKeysUnavailable));
    EXPECT_EQ(r.error().Text(), "signing keys temporarily unavailable: " + tc.cause);
    EXPECT_EQ(keys.Fetches(), before + 1);
    // The failure is remembered: the next check gets the same answer without a fetch.
    auto again = v->Validate(ctx, token);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(extaccess::kKeysUnavailable));
    EXPECT_EQ(again.error().Text(), r.error().Text());
    EXPECT_EQ(keys.Fetches(), before + 1);
  }
  keys.Set("[" + JWK("k1", MainKey()) + "]");
  EXPECT_FALSE(v->Validate(ctx, Token(kHeader, AccessClaims(), MainKey())));
  now += 30s;
  EXPECT_TRUE(v->Validate(ctx, Token(kHeader, AccessClaims(), MainKey())));
}

TEST_F(VerifierTest, WhileTheIssuerIsDownTheLastKeysServeForADay) {
  auto v = Access();
  auto check = [&] { return v->Validate(ctx, Token(kHeader, AccessClaims(), MainKey())); };
  const base::SysTime fetched = now;
  ASSERT_TRUE(check());
  ASSERT_EQ(keys.Fetches(), 1);

  keys.Set("[]", 500);
  struct Step {
    std::chrono::seconds at;  // since the good keys were fetched
    bool admitted;
    int fetches;  // in total, after the check
  };
  const std::vector<Step> steps = {
      {300s, true, 2},        // stale: fetch fails, the last keys serve
      {301s, true, 2},        // failure remembered: no fetch
      {329s, true, 2},
      {330s, true, 3},        // 30 s on: tried again
      {86399s, true, 4},      // a day less a second: still the last keys
      {86400s, false, 4},     // a day old: dropped; the failure is still remembered
      {86429s, false, 5},     // 30 s after the last try: tried again
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at.count());
    now = fetched + st.at;
    auto r = check();
    EXPECT_EQ(bool(r), st.admitted);
    if (!r) {
      EXPECT_TRUE(r.error().Is(extaccess::kKeysUnavailable));
      EXPECT_EQ(r.error().Text(), "signing keys temporarily unavailable: HTTP 500");
    }
    EXPECT_EQ(keys.Fetches(), st.fetches);
  }

  // A fetch ended by the caller's own context is not held against the issuer.
  keys.Set("[" + JWK("k1", MainKey()) + "]");
  now += 30s;
  auto [gone, cancel] = base::WithCancel(ctx);
  cancel();
  auto cut = v->Validate(gone, Token(kHeader, AccessClaims(), MainKey()));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(extaccess::kKeysUnavailable));
  EXPECT_TRUE(check());
  EXPECT_TRUE(check());
}

TEST_F(VerifierTest, OversizedSlowAndRedirectingKeyServers) {
  keys.Set("[" + JWK("k1", MainKey()) + std::string(1100000, ' ') + "]");
  auto v = Access();
  auto r = v->Validate(ctx, Token(kHeader, AccessClaims(), MainKey()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(extaccess::kKeysUnavailable)) << r.error().Text();

  keys.Set("[" + JWK("k1", MainKey()) + "]");
  auto slow = Verifier::New("myteam", "aud-tag", "owner@example.com", Opts("/slow"));
  ASSERT_TRUE(slow);
  auto s = (*slow)->Validate(ctx, Token(kHeader, AccessClaims(), MainKey()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(extaccess::kKeysUnavailable)) << s.error().Text();
}

TEST_F(VerifierTest, DuplicateKidsAndKeyRotation) {
  // The later of two keys with one ID wins.
  keys.Set("[" + JWK("k1", NextKey()) + "," + JWK("k1", MainKey()) + "]");
  auto v = Access();
  EXPECT_TRUE(v->Validate(ctx, Token(kHeader, AccessClaims(), MainKey())));
  EXPECT_EQ(keys.Fetches(), 1);

  // A key published after the fetch: its first token fetches the keys again.
  keys.Set("[" + JWK("k1", MainKey()) + "," + JWK("k2", NextKey()) + "]");
  auto signedBy = [&](const char* kid, const SigningKey& k) {
    return Token(R"({"alg":"RS256","kid":")" + std::string(kid) + "\"}", AccessClaims(), k);
  };
  EXPECT_TRUE(v->Validate(ctx, signedBy("k2", NextKey())));
  EXPECT_EQ(keys.Fetches(), 2);

  // Key IDs nobody published: at most one fetch a minute, and the token is
  // judged by what that fetch brought.
  struct Step {
    std::chrono::seconds after;  // since the rotation fetch
    int fetches;
  };
  const base::SysTime rotatedAt = now;
  for (const auto& st : std::vector<Step>{{0s, 2}, {59s, 2}, {60s, 3}, {61s, 3}, {119s, 3}, {120s, 4}}) {
    SCOPED_TRACE(st.after.count());
    now = rotatedAt + st.after;
    auto r = v->Validate(ctx, signedBy("k3", NextKey()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "invalid Access assertion");
    EXPECT_EQ(keys.Fetches(), st.fetches);
  }
  // Known keys need no fetch meanwhile.
  EXPECT_TRUE(v->Validate(ctx, signedBy("k1", MainKey())));
  EXPECT_EQ(keys.Fetches(), 4);

  // A refetch that fails keeps the keys held: the unknown ID is refused as
  // such (not as an outage), and the known ones still pass.
  keys.Set("[]", 500);
  now += 60s;
  auto r = v->Validate(ctx, signedBy("k3", NextKey()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid Access assertion");
  EXPECT_EQ(keys.Fetches(), 5);
  EXPECT_TRUE(v->Validate(ctx, signedBy("k2", NextKey())));
  EXPECT_EQ(keys.Fetches(), 5);
}

TEST_F(VerifierTest, ConcurrentChecksShareOneFetch) {
  auto v = Access();
  std::string token = Token(kHeader, AccessClaims(), MainKey());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += v->Validate(ctx, token) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(keys.Fetches(), 1);

  // The issuer down and no keys to fall back on: the waiting checks take the
  // first one's failure instead of each trying again.
  keys.Set("[]", 503);
  auto cold = Access();
  std::atomic<int> unavailable{0};
  threads.clear();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = cold->Validate(ctx, token);
      unavailable += !r && r.error().Is(extaccess::kKeysUnavailable) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unavailable.load(), 8);
  EXPECT_EQ(keys.Fetches(), 2);
}

// What Wrap answers in the own-issuer mode before any key is needed, and
// when no keys can be had.
TEST_F(VerifierTest, WrapInOwnIssuerModeWithoutKeys) {
  auto v = OAuth();
  std::string token = Token(kHeader, OAuthClaims(Issuer()), MainKey());
  const std::string metadata =
      "Bearer resource_metadata=\"https://mcp.example.com/.well-known/oauth-protected-resource/secret-path\", "
      "scope=\"mcp\"";
  struct Case {
    const char* name;
    std::string host, authorization;
    int status;
    std::string challenge, reason;
  };
  const std::vector<Case> cases = {
      {"other host", "evil.example.com", "Bearer " + token, 421, "", ""},
      {"host with port", "mcp.example.com:443", "Bearer " + token, 421, "", ""},
      {"no bearer", "mcp.example.com", "", 401, metadata, "missing_token"},
      {"three fields", "mcp.example.com", "Bearer " + token + " x", 401, metadata, "missing_token"},
      {"garbage", "mcp.example.com", "Bearer abc", 401, metadata + ", error=\"invalid_token\"", "invalid_token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClearLog();
    auto a = Serve(*v, HostAndBearer(tc.host, tc.authorization));
    EXPECT_EQ(a.status, tc.status);
    EXPECT_FALSE(a.passed);
    if (tc.status == 421) {
      EXPECT_EQ(a.body, "OAuth resource does not match current Host\n");
      EXPECT_TRUE(Logged().empty());
    }
    if (tc.status == 401) {
      EXPECT_EQ(a.body, "Access authentication required\n");
      EXPECT_EQ(a.headers.Value("WWW-Authenticate"), tc.challenge);
      EXPECT_EQ(a.headers.Value("Cache-Control"), "no-store");
      EXPECT_EQ(Logged(), std::vector<std::string>{"[oauth] authentication_failed status=401 reason=" + tc.reason});
    }
  }
  EXPECT_EQ(keys.Fetches(), 0);

  // A well-formed token, and the issuer's keys cannot be had: 503 with a
  // retry hint, logged.
  ClearLog();
  auto a = Serve(*v, HostAndBearer("mcp.example.com", "Bearer " + token));
  EXPECT_EQ(a.status, 503);
  EXPECT_FALSE(a.passed);
  EXPECT_EQ(a.headers.Value("Retry-After"), "5");
  EXPECT_EQ(a.headers.Value("Cache-Control"), "no-store");
  EXPECT_EQ(a.body, "Authentication service temporarily unavailable\n");
  EXPECT_EQ(Logged(), std::vector<std::string>{"[oauth] authentication_failed status=503 reason=signing_keys_unavailable"});
}

TEST_F(VerifierTest, WrapInAccessModeReadsTheAssertionHeader) {
  auto v = Access();
  std::string assertion = Token(kHeader, AccessClaims(), MainKey());
  net::Headers h;
  h.Set("Host", "anything.example.com");
  h.Set("Cf-Access-Jwt-Assertion", assertion);
  EXPECT_TRUE(Serve(*v, h).passed);
  net::Headers bearerOnly;
  bearerOnly.Set("Host", "anything.example.com");
  bearerOnly.Set("Authorization", "Bearer " + assertion);
  auto a = Serve(*v, bearerOnly);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.headers.Value("WWW-Authenticate"), "");

  // No keys to be had: 503 with a retry hint, and nothing logged.
  keys.Set("[]", 500);
  now += 24h + 301s;  // the last keys a day old
  h.Set("Cf-Access-Jwt-Assertion", Token(kHeader, AccessClaims(), MainKey()));
  a = Serve(*v, h);
  EXPECT_FALSE(a.passed);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Value("Retry-After"), "5");
  EXPECT_TRUE(Logged().empty());  // Access mode logs nothing
}

TEST_F(VerifierTest, LegacyTokenRules) {
  ScopedEnv env("MCP_ALLOW_LEGACY_TOKEN", std::nullopt);
  auto oauth = OAuth();
  auto access = Access();
  oauth->SetLegacyToken("legacy-secret");
  access->SetLegacyToken("legacy-secret");
  access->SetAllowLegacy(true);
  net::Headers h;
  h.Set("Host", "mcp.example.com");
  h.Set("Authorization", "Bearer legacy-secret");
  EXPECT_FALSE(Serve(*oauth, h).passed);  // not switched on
  EXPECT_FALSE(Serve(*access, h).passed);  // never in Access mode
  {
    ScopedEnv on("MCP_ALLOW_LEGACY_TOKEN", "TRUE");
    ClearLog();
    EXPECT_TRUE(Serve(*oauth, h).passed);
    EXPECT_EQ(Logged(), std::vector<std::string>{"[oauth] authentication_bypassed legacy_bearer_accepted"});
  }
  oauth->SetAllowLegacy(true);
  EXPECT_TRUE(Serve(*oauth, h).passed);
  h.Set("Authorization", "Bearer legacy-secreT");
  EXPECT_FALSE(Serve(*oauth, h).passed);
  oauth->SetLegacyToken("");
  h.Set("Authorization", "Bearer ");
  EXPECT_FALSE(Serve(*oauth, h).passed);
}

TEST_F(VerifierTest, DiscoveryAnswersInOwnIssuerMode) {
  auto v = OAuth();
  auto get = [&](Verifier& ver, const std::string& method, const std::string& path) {
    auto req = net::Request::Make(method, path, {}, "");
    net::ResponseRecorder w;
    bool answered = ver.Metadata(w, req);
    return std::make_pair(answered, w);
  };
  // The resource's metadata is served only under the resource's own path, and
  // the 401 challenge points there; the root answers only for a resource
  // without a path.
  const std::string prm = "/.well-known/oauth-protected-resource";
  struct Case {
    std::string resource, served;
    std::vector<std::string> notServed;
  };
  const std::vector<Case> cases = {
      {kResource, prm + "/secret-path", {prm, prm + "/", prm + "/other", prm + "/secret-path/", prm + "/SECRET-PATH"}},
      {"https://mcp.example.com", prm, {prm + "/", prm + "/secret-path"}},
      {"https://mcp.example.com/", prm, {prm + "/"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.resource);
    auto made = Verifier::NewOAuth(Issuer(), tc.resource, "owner@example.com", Opts());
    ASSERT_TRUE(made) << made.error().Text();
    Verifier& ver = **made;
    auto [answered, w] = get(ver, "GET", tc.served);
    EXPECT_TRUE(answered);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Result().Value("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), R"({"authorization_servers":[")" + Issuer() +
                            R"("],"bearer_methods_supported":["header"],"resource":")" + tc.resource +
                            R"(","scopes_supported":["mcp"]})"
                            "\n");
    for (const auto& path : tc.notServed) {
      auto [other, ow] = get(ver, "GET", path);
      EXPECT_FALSE(other) << path;
      EXPECT_EQ(ow.Body(), "") << path;
    }
    net::Headers h;
    h.Set("Host", "mcp.example.com");
    EXPECT_EQ(Serve(ver, h).headers.Value("WWW-Authenticate"),
              "Bearer resource_metadata=\"https://mcp.example.com" + tc.served + "\", scope=\"mcp\"");
  }
  for (std::string path : {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"}) {
    auto [answered, w] = get(*v, "GET", path);
    EXPECT_TRUE(answered);
    EXPECT_EQ(w.Status(), 307);
    EXPECT_EQ(w.Result().Value("Location"), Issuer() + path);
  }
  EXPECT_FALSE(get(*v, "POST", "/.well-known/oauth-authorization-server").first);
  EXPECT_FALSE(get(*Access(), "GET", "/.well-known/oauth-protected-resource").first);
}

}  // namespace
