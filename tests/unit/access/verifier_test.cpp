#include "access/verifier.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "support/testsupport.h"
#include "unit/net/tls_fixture.h"

namespace {

using namespace std::chrono_literals;
using extaccess::Verifier;
using testsupport::ScopedEnv;

// ---- keys and tokens made at test time ---------------------------------------

struct Key {
  EVP_PKEY* pkey = nullptr;
  explicit Key(EVP_PKEY* p) : pkey(p) {}
  ~Key() { EVP_PKEY_free(pkey); }

  static Key RSA(unsigned bits) { return Key(EVP_RSA_gen(bits)); }
  static Key EC() { return Key(EVP_EC_gen("P-256")); }

  std::string Param(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }
  std::string N() const { return Param(OSSL_PKEY_PARAM_RSA_N); }
  std::string E() const { return Param(OSSL_PKEY_PARAM_RSA_E); }

  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
  }
};

const Key& MainKey() {
  static Key k = Key::RSA(2048);
  return k;
}
const Key& NextKey() {
  static Key k = Key::RSA(2048);
  return k;
}

std::string B64(std::string_view s) { return base::Base64URLEncode(s); }

std::string JWK(const std::string& kid, const Key& k) {
  return R"({"kty":"RSA","kid":")" + kid + R"(","use":"sig","n":")" + B64(k.N()) + R"(","e":")" + B64(k.E()) + "\"}";
}

std::string Token(const std::string& header, const std::string& payload, const Key& k) {
  std::string input = B64(header) + "." + B64(payload);
  return input + "." + B64(k.Sign(input));
}

// ---- the fixture: a loopback HTTPS key server and a clock --------------------

class VerifierTest : public ::testing::Test {
 protected:
  VerifierTest()
      : keys([this](net::ResponseWriter& w, net::Request& r) {
          ++fetches;
          std::string body, location;
          int status;
          {
            std::lock_guard lock(mu);
            body = jwks;
            status = jwksStatus;
          }
          if (r.Path() == "/slow") r.Context().WaitFor(3s);
          if (status == 302) w.Header().Set("Location", "https://127.0.0.1/elsewhere");
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {
    SetKeys("[" + JWK("k1", MainKey()) + "]");
  }

  void SetKeys(const std::string& list, int status = 200) {
    std::lock_guard lock(mu);
    jwks = "{\"keys\":" + list + "}";
    jwksStatus = status;
  }

  Verifier::Options Opts(std::string keyPath = "/certs") {
    Verifier::Options o;
    o.now = [this] { return now; };
    o.client.extraCAPem = keys.CAPem();
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    };
    o.keyURL = keys.Url(keyPath, "127.0.0.1");
    o.fetchTimeout = 1s;
    return o;
  }

  std::string Issuer() const { return "https://127.0.0.1:" + std::to_string(keys.Port()); }

  std::unique_ptr<Verifier> OAuth() {
    auto v = Verifier::NewOAuth(Issuer(), kResource, "Owner@Example.com", Opts());
    EXPECT_TRUE(v) << v.error().Text();
    return std::move(*v);
  }
  std::unique_ptr<Verifier> Access() {
    auto v = Verifier::New("myteam", "aud-tag", "owner@example.com", Opts());
    EXPECT_TRUE(v) << v.error().Text();
    return std::move(*v);
  }

  long Now() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }

  // A payload for the own-issuer mode with `extra` members replacing defaults.
  std::string OAuthClaims(const std::string& extra = "") const {
    return R"({"iss":")" + Issuer() + R"(","aud":")" + kResource + R"(","sub":"u1","email":"owner@example.com","scope":"mcp","exp":)" +
           std::to_string(Now() + 60) + extra + "}";
  }
  std::string AccessClaims(const std::string& extra = "") const {
    return R"({"iss":"https://myteam.cloudflareaccess.com","aud":["aud-tag"],"sub":"u1","email":"owner@example.com","type":"app","exp":)" +
           std::to_string(Now() + 60) + extra + "}";
  }

  static constexpr const char* kResource = "https://mcp.example.com/secret-path";
  static constexpr const char* kHeader = R"({"alg":"RS256","kid":"k1","typ":"JWT"})";

  std::mutex mu;
  std::string jwks;
  int jwksStatus = 200;
  std::atomic<int> fetches{0};
  std::vector<std::string> logged;
  base::SysTime now = std::chrono::system_clock::now();
  nettest::HttpsTestServer keys;
  base::Context ctx;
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

TEST_F(VerifierTest, ClaimRules) {
  struct Case {
    const char* name;
    bool oauth;
    std::string payload;
    std::string error;  // "" when admitted
  };
  const std::string expired = "access token expired", invalid = "invalid Access assertion",
                    denied = "Access identity is not authorized for this device";
  auto exp = [&](long delta) { return ",\"exp\":" + std::to_string(Now() + delta); };
  const std::vector<Case> cases = {
      {"own issuer token", true, OAuthClaims(), ""},
      {"Access token", false, AccessClaims(), ""},
      {"audience in a list", true, OAuthClaims(",\"aud\":[\"other\",\"" + std::string(kResource) + "\"]"), ""},
      {"e-mail in other case", true, OAuthClaims(",\"email\":\"OWNER@example.COM\""), ""},
      {"expired 5 s ago (leeway)", true, OAuthClaims(exp(-5)), ""},
      {"expired 15 s ago", true, OAuthClaims(exp(-15)), expired},
      {"not before in 5 s", true, OAuthClaims(",\"nbf\":" + std::to_string(Now() + 5)), ""},
      {"not before in 15 s", true, OAuthClaims(",\"nbf\":" + std::to_string(Now() + 15)), invalid},
      {"issued in 15 s", true, OAuthClaims(",\"iat\":" + std::to_string(Now() + 15)), invalid},
      {"fractional times", true, OAuthClaims(",\"exp\":" + std::to_string(Now() + 60) + ".5"), ""},
      {"no exp", true, R"({"iss":")" + Issuer() + R"(","aud":")" + kResource + R"(","sub":"u1","email":"owner@example.com","scope":"mcp"})", invalid},
      {"exp as text", true, OAuthClaims(",\"exp\":\"tomorrow\""), invalid},
      {"huge exp", true, OAuthClaims(",\"exp\":1e300"), invalid},
      {"wrong issuer", true, OAuthClaims(",\"iss\":\"https://evil.example.com\""), invalid},
      {"wrong audience", true, OAuthClaims(",\"aud\":\"https://mcp.example.com/other\""), invalid},
      {"audience of wrong type", true, OAuthClaims(",\"aud\":5"), invalid},
      {"e-mail of wrong type", true, OAuthClaims(",\"email\":5"), invalid},
      {"other e-mail", true, OAuthClaims(",\"email\":\"someone@example.com\""), denied},
      {"no sub", true, OAuthClaims(",\"sub\":\"\""), denied},
      {"scope with a second word", true, OAuthClaims(",\"scope\":\"mcp admin\""), denied},
      {"no scope", true, OAuthClaims(",\"scope\":\"\""), denied},
      {"Access token of another type", false, AccessClaims(",\"type\":\"org\""), denied},
      {"Access token without type", false, AccessClaims(",\"type\":\"\""), denied},
      {"e-mail verified", true, OAuthClaims(",\"email_verified\":true"), ""},
      {"e-mail verified, as text", true, OAuthClaims(",\"email_verified\":\"true\""), ""},
      {"e-mail verified null (not said)", true, OAuthClaims(",\"email_verified\":null"), ""},
      {"e-mail not verified", true, OAuthClaims(",\"email_verified\":false"), denied},
      {"e-mail not verified, as text", true, OAuthClaims(",\"email_verified\":\"false\""), denied},
      {"e-mail verified of wrong type", true, OAuthClaims(",\"email_verified\":0"), invalid},
      {"Access token, e-mail not verified", false, AccessClaims(",\"email_verified\":false"), denied},
  };
  auto oauth = OAuth();
  auto access = Access();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = (tc.oauth ? oauth : access)->Validate(ctx, Token(kHeader, tc.payload, MainKey()));
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), tc.error);
    }
  }
}

// Tokens that must be refused before any key is fetched or used.
TEST_F(VerifierTest, MalformedTokensAndAlgorithmConfusion) {
  auto v = OAuth();
  std::string payload = OAuthClaims();
  std::string good = Token(kHeader, payload, MainKey());
  std::string input = B64(R"({"alg":"HS256","kid":"k1"})") + "." + B64(payload);
  unsigned char mac[32];
  unsigned int macLen = 0;
  std::string secret = MainKey().N();  // the public modulus used as an HMAC key
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &macLen);
  std::string hs256 = input + "." + B64(std::string(reinterpret_cast<char*>(mac), macLen));
  Key ec = Key::EC();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"padding", good + "="},
      {"not base64url", "!!." + B64(payload) + ".sig"},
      {"header a list", B64("[]") + "." + B64(payload) + ".c2ln"},
      {"payload not JSON", B64(kHeader) + "." + B64("nope") + ".c2ln"},
      {"alg none", B64(R"({"alg":"none","kid":"k1"})") + "." + B64(payload) + "."},
      {"rs256 in lower case", B64(R"({"alg":"rs256","kid":"k1"})") + "." + B64(payload) + ".c2ln"},
      {"HS256 with the public key", hs256},
      {"ES256", Token(R"({"alg":"ES256","kid":"k1"})", payload, ec)},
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
  EXPECT_EQ(fetches.load(), 0);
  EXPECT_EQ(v->Validate(ctx, "").error().Text(), "missing or oversized Access assertion");
  EXPECT_EQ(v->Validate(ctx, std::string(16385, 'a')).error().Text(), "missing or oversized Access assertion");
  // A signature by another key, under the right key's ID.
  EXPECT_EQ(v->Validate(ctx, Token(kHeader, payload, NextKey())).error().Text(), "invalid Access assertion");
  EXPECT_TRUE(v->Validate(ctx, good));
}

TEST_F(VerifierTest, KeySetsThatCannotBeUsed) {
  Key small = Key::RSA(1024);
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
  auto v = OAuth();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetKeys(tc.keys, tc.status);
    now += 30s;  // past the previous case's remembered failure
    std::string token = Token(kHeader, OAuthClaims(), MainKey());
    int before = fetches.load();
    auto r = v->Validate(ctx, token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(extaccess::kKeysUnavailable));
    EXPECT_EQ(r.error().Text(), "signing keys temporarily unavailable: " + tc.cause);
    EXPECT_EQ(fetches.load(), before + 1);
    // The failure is remembered: the next check gets the same answer without a fetch.
    auto again = v->Validate(ctx, token);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(extaccess::kKeysUnavailable));
    EXPECT_EQ(again.error().Text(), r.error().Text());
    EXPECT_EQ(fetches.load(), before + 1);
  }
  SetKeys("[" + JWK("k1", MainKey()) + "]");
  EXPECT_FALSE(v->Validate(ctx, Token(kHeader, OAuthClaims(), MainKey())));
  now += 30s;
  EXPECT_TRUE(v->Validate(ctx, Token(kHeader, OAuthClaims(), MainKey())));
}

TEST_F(VerifierTest, WhileTheIssuerIsDownTheLastKeysServeForADay) {
  auto v = OAuth();
  auto check = [&] { return v->Validate(ctx, Token(kHeader, OAuthClaims(), MainKey())); };
  const base::SysTime fetched = now;
  ASSERT_TRUE(check());
  ASSERT_EQ(fetches.load(), 1);

  SetKeys("[]", 500);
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
    EXPECT_EQ(fetches.load(), st.fetches);
  }

  // A fetch ended by the caller's own context is not held against the issuer.
  SetKeys("[" + JWK("k1", MainKey()) + "]");
  now += 30s;
  auto [gone, cancel] = base::WithCancel(ctx);
  cancel();
  auto cut = v->Validate(gone, Token(kHeader, OAuthClaims(), MainKey()));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(extaccess::kKeysUnavailable));
  EXPECT_TRUE(check());
  EXPECT_TRUE(check());
}

TEST_F(VerifierTest, OversizedSlowAndRedirectingKeyServers) {
  SetKeys("[" + JWK("k1", MainKey()) + std::string(1100000, ' ') + "]");
  auto v = OAuth();
  auto r = v->Validate(ctx, Token(kHeader, OAuthClaims(), MainKey()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(extaccess::kKeysUnavailable)) << r.error().Text();

  SetKeys("[" + JWK("k1", MainKey()) + "]");
  auto slow = Verifier::New("myteam", "aud-tag", "owner@example.com", Opts("/slow"));
  ASSERT_TRUE(slow);
  auto s = (*slow)->Validate(ctx, Token(kHeader, AccessClaims(), MainKey()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(extaccess::kKeysUnavailable)) << s.error().Text();
}

TEST_F(VerifierTest, DuplicateKidsAndKeyRotation) {
  // The later of two keys with one ID wins.
  SetKeys("[" + JWK("k1", NextKey()) + "," + JWK("k1", MainKey()) + "]");
  auto v = OAuth();
  EXPECT_TRUE(v->Validate(ctx, Token(kHeader, OAuthClaims(), MainKey())));
  EXPECT_EQ(fetches.load(), 1);

  // A key published after the fetch: its first token fetches the keys again.
  SetKeys("[" + JWK("k1", MainKey()) + "," + JWK("k2", NextKey()) + "]");
  auto signedBy = [&](const char* kid, const Key& k) {
    return Token(R"({"alg":"RS256","kid":")" + std::string(kid) + "\"}", OAuthClaims(), k);
  };
  EXPECT_TRUE(v->Validate(ctx, signedBy("k2", NextKey())));
  EXPECT_EQ(fetches.load(), 2);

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
    EXPECT_EQ(fetches.load(), st.fetches);
  }
  // Known keys need no fetch meanwhile.
  EXPECT_TRUE(v->Validate(ctx, signedBy("k1", MainKey())));
  EXPECT_EQ(fetches.load(), 4);

  // A refetch that fails keeps the keys held: the unknown ID is refused as
  // such (not as an outage), and the known ones still pass.
  SetKeys("[]", 500);
  now += 60s;
  auto r = v->Validate(ctx, signedBy("k3", NextKey()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid Access assertion");
  EXPECT_EQ(fetches.load(), 5);
  EXPECT_TRUE(v->Validate(ctx, signedBy("k2", NextKey())));
  EXPECT_EQ(fetches.load(), 5);
}

TEST_F(VerifierTest, ConcurrentChecksShareOneFetch) {
  auto v = OAuth();
  std::string token = Token(kHeader, OAuthClaims(), MainKey());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += v->Validate(ctx, token) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(fetches.load(), 1);

  // The issuer down and no keys to fall back on: the waiting checks take the
  // first one's failure instead of each trying again.
  SetKeys("[]", 503);
  auto cold = OAuth();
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
  EXPECT_EQ(fetches.load(), 2);
}

struct Answer {
  int status;
  net::Headers headers;
  std::string body;
  bool passed;
};

Answer Serve(Verifier& v, net::Headers h, const std::string& path = "/secret-path") {
  bool passed = false;
  auto handler = v.Wrap([&](net::ResponseWriter& w, net::Request&) {
    passed = true;
    (void)w.Write("ok");
  });
  auto req = net::Request::Make("POST", path, h, "");
  net::ResponseRecorder w;
  handler(w, req);
  return {w.Status(), w.Result(), w.Body(), passed};
}

TEST_F(VerifierTest, WrapInOwnIssuerMode) {
  auto v = OAuth();
  std::string good = Token(kHeader, OAuthClaims(), MainKey());
  std::string stale = Token(kHeader, OAuthClaims(",\"exp\":" + std::to_string(Now() - 60)), MainKey());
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
      {"valid bearer", "mcp.example.com", "Bearer " + good, 200, "", ""},
      {"valid, host in capitals, bearer in lower case", "MCP.example.com", "bearer  " + good, 200, "", ""},
      {"other host", "evil.example.com", "Bearer " + good, 421, "", ""},
      {"host with port", "mcp.example.com:443", "Bearer " + good, 421, "", ""},
      {"no bearer", "mcp.example.com", "", 401, metadata, "missing_token"},
      {"three fields", "mcp.example.com", "Bearer " + good + " x", 401, metadata, "missing_token"},
      {"expired", "mcp.example.com", "Bearer " + stale, 401, metadata + ", error=\"invalid_token\"", "expired_token"},
      {"garbage", "mcp.example.com", "Bearer abc", 401, metadata + ", error=\"invalid_token\"", "invalid_token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    logged.clear();
    net::Headers h;
    h.Set("Host", tc.host);
    if (!tc.authorization.empty()) h.Set("Authorization", tc.authorization);
    auto a = Serve(*v, h);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.passed, tc.status == 200);
    if (tc.status == 421) {
      EXPECT_EQ(a.body, "OAuth resource does not match current Host\n");
    }
    if (tc.status == 401) {
      EXPECT_EQ(a.body, "Access authentication required\n");
      EXPECT_EQ(a.headers.Value("WWW-Authenticate"), tc.challenge);
      EXPECT_EQ(a.headers.Value("Cache-Control"), "no-store");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0], "[oauth] authentication_failed status=401 reason=" + tc.reason);
    }
  }
  // Keys gone, and the last ones a day old: 503 with a retry hint, logged.
  SetKeys("[]");
  now += 24h;
  now += 301s;
  logged.clear();
  net::Headers h;
  h.Set("Host", "mcp.example.com");
  h.Set("Authorization", "Bearer " + Token(kHeader, OAuthClaims(), MainKey()));
  auto a = Serve(*v, h);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.headers.Value("Retry-After"), "5");
  EXPECT_EQ(a.body, "Authentication service temporarily unavailable\n");
  EXPECT_EQ(logged, std::vector<std::string>{"[oauth] authentication_failed status=503 reason=signing_keys_unavailable"});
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
  EXPECT_TRUE(logged.empty());  // Access mode logs nothing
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
    logged.clear();
    EXPECT_TRUE(Serve(*oauth, h).passed);
    EXPECT_EQ(logged, std::vector<std::string>{"[oauth] authentication_bypassed legacy_bearer_accepted"});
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
