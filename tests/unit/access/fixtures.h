#pragma once
// Fixtures of the verifier's tests: keys and tokens made at test time, the key
// set an issuer publishes (served by whichever loopback server a test runs),
// a clock the test moves, the log lines, and one request through Wrap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "access/verifier.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/sha256.h"
#include "net/http.h"
#include "unit/access/signing_key.h"

namespace accesstest {

using namespace std::chrono_literals;
using extaccess::Verifier;

// ---- keys and tokens ------------------------------------------------------------

inline const SigningKey& MainKey() {
  static SigningKey k(2048);
  return k;
}
inline const SigningKey& NextKey() {
  static SigningKey k(2048);
  return k;
}

inline std::string B64(std::string_view s) { return base::Base64URLEncode(s); }

inline std::string JWK(const std::string& kid, const SigningKey& k) {
  return R"({"kty":"RSA","kid":")" + kid + R"(","use":"sig","n":")" + B64(k.N()) + R"(","e":")" + B64(k.E()) + "\"}";
}

inline std::string Token(const std::string& header, const std::string& payload, const SigningKey& k) {
  std::string input = B64(header) + "." + B64(payload);
  return input + "." + B64(k.Sign(input));
}

// HMAC-SHA256 (RFC 2104), for tokens that try a public key as a shared secret.
inline std::string HmacSha256(std::string key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  if (key.size() > kBlock) {
    auto d = base::Sha256::Sum(key);
    key.assign(d.begin(), d.end());
  }
  key.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(key[i] ^ 0x36);
    outer[i] = static_cast<char>(key[i] ^ 0x5c);
  }
  base::Sha256 in;
  in.Update(inner);
  in.Update(message);
  auto innerDigest = in.Finish();
  base::Sha256 out;
  out.Update(outer);
  out.Update(std::string_view(reinterpret_cast<const char*>(innerDigest.data()), innerDigest.size()));
  auto d = out.Finish();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// ---- the issuer's key set -----------------------------------------------------------

// What the issuer publishes, with the status it answers; every request for it
// is counted. At first the main key under the ID "k1".
class KeySet {
 public:
  KeySet() { Set("[" + JWK("k1", MainKey()) + "]"); }

  void Set(const std::string& list, int status = 200) {
    std::lock_guard lock(mu_);
    jwks_ = "{\"keys\":" + list + "}";
    status_ = status;
  }

  int Fetches() const { return fetches_.load(); }

  // Any path answers with the key set; "/slow" only after 3 s (or once the
  // request has ended). A redirect points to the loopback's default HTTPS port.
  net::Handler Handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      ++fetches_;
      std::string body;
      int status;
      {
        std::lock_guard lock(mu_);
        body = jwks_;
        status = status_;
      }
      if (r.Path() == "/slow") r.Context().WaitFor(3s);
      if (status == 302) w.Header().Set("Location", "https://127.0.0.1/elsewhere");
      w.WriteHeader(status);
      (void)w.Write(body);
    };
  }

 private:
  std::mutex mu_;
  std::string jwks_;
  int status_ = 200;
  std::atomic<int> fetches_{0};
};

// ---- the verifier's surroundings ------------------------------------------------------

inline constexpr const char* kResource = "https://mcp.example.com/secret-path";
inline constexpr const char* kHeader = R"({"alg":"RS256","kid":"k1","typ":"JWT"})";
inline constexpr const char* kAccessIssuer = "https://myteam.cloudflareaccess.com";

class VerifierFixture : public ::testing::Test {
 protected:
  // The test's clock and log, keys from `keyURL` (the Access mode's; the own
  // issuer's come from the issuer), fetched within a second.
  Verifier::Options OptsFor(const std::string& keyURL) {
    Verifier::Options o;
    o.now = [this] { return now; };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logged.emplace_back(line);
    };
    o.keyURL = keyURL;
    o.fetchTimeout = 1s;
    return o;
  }

  std::vector<std::string> Logged() {
    std::lock_guard lock(mu);
    return logged;
  }
  void ClearLog() {
    std::lock_guard lock(mu);
    logged.clear();
  }

  long Now() const { return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(); }

  // A payload for the Access mode with `extra` members replacing defaults.
  std::string AccessClaims(const std::string& extra = "") const {
    return R"({"iss":")" + std::string(kAccessIssuer) +
           R"(","aud":["aud-tag"],"sub":"u1","email":"owner@example.com","type":"app","exp":)" +
           std::to_string(Now() + 60) + extra + "}";
  }
  // A payload for the own-issuer mode of `issuer`, with `extra` members replacing defaults.
  std::string OAuthClaims(const std::string& issuer, const std::string& extra = "") const {
    return R"({"iss":")" + issuer + R"(","aud":")" + kResource +
           R"(","sub":"u1","email":"owner@example.com","scope":"mcp","exp":)" + std::to_string(Now() + 60) + extra +
           "}";
  }

  // Named payloads, each with the error Validate must give ("" for none),
  // signed with the main key under the standard header.
  using ClaimCases = std::vector<std::pair<const char*, std::pair<std::string, std::string>>>;
  void ExpectOutcomes(Verifier& v, const ClaimCases& cases) {
    for (const auto& [name, c] : cases) {
      SCOPED_TRACE(name);
      const auto& [payload, error] = c;
      auto r = v.Validate(ctx, Token(kHeader, payload, MainKey()));
      if (error.empty()) {
        EXPECT_TRUE(r) << r.error().Text();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), error);
      }
    }
  }

  KeySet keys;
  std::mutex mu;
  std::vector<std::string> logged;
  base::SysTime now = std::chrono::system_clock::now();
  base::Context ctx;
};

// ---- one request through Wrap ------------------------------------------------------------

struct Answer {
  int status;
  net::Headers headers;
  std::string body;
  bool passed;
};

inline Answer Serve(Verifier& v, net::Headers h, const std::string& path = "/secret-path") {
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

inline net::Headers HostAndBearer(const std::string& host, const std::string& authorization) {
  net::Headers h;
  h.Set("Host", host);
  if (!authorization.empty()) h.Set("Authorization", authorization);
  return h;
}

}  // namespace accesstest
