/*
 * Admits one configured e-mail address to a wrapped HTTP handler, either by an Access assertion
 * from a team domain or by a bearer token from an own OAuth issuer. For a request, Wrap checks the
 * host, tries the legacy bearer and then calls Validate, which lets ParseAndVerify ask key() for
 * the signing key. key() answers from a cached set and has fetchKeys replace it when it is stale
 * or the key ID is unknown. mu_ guards that cache and the legacy settings; the other settings are
 * fixed at construction.
 */
#include "access/verifier.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "net/url.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/stdio.h"
#include "tunnel/domains.h"

namespace extaccess {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccessConfig =
    "Access requires valid VANTRY_ACCESS_TEAM, VANTRY_ACCESS_AUD and VANTRY_ACCESS_EMAIL";
constexpr std::string_view kOAuthIncomplete = "自有 OAuth 认证配置不完整（issuer/resource/email）";
constexpr std::string_view kOAuthResource = "OAuth resource 必须是 HTTPS 公开连接域名及当前 MCP 路径";
constexpr std::string_view kOAuthInvalid = "OAuth 配置无效";
constexpr std::string_view kKeysUnavailableText = "signing keys temporarily unavailable";
constexpr std::string_view kUnknownKey = "unknown signing key";
constexpr std::string_view kMissingToken = "missing or oversized Access assertion";
constexpr std::string_view kExpired = "access token expired";
constexpr std::string_view kInvalid = "invalid Access assertion";
constexpr std::string_view kNotAuthorized = "Access identity is not authorized for this device";
// In bytes: a token of 16384 is still parsed, one of 16385 is refused unread.
constexpr std::size_t kMaxToken = 16384;
// Handed to the HTTP client as its body limit, so a huge reply from the key URL cannot fill
// memory.
constexpr std::size_t kMaxKeySet = 1048576;
constexpr std::string_view kResourceMetadata = "/.well-known/oauth-protected-resource";

// How long fetched keys are used before they are fetched again.
constexpr auto kKeysFresh = 300s;
// After a failed fetch the issuer is left alone this long: while it is down,
// every check would otherwise wait for the fetch's time-out under the lock.
constexpr auto kFailureRemembered = 30s;
// While the issuer is down its last keys are still used, but not for ever: a
// key it has withdrawn (after a leak, say) stops working within a day even
// when we cannot hear about it.
constexpr auto kKeysLastResort = 24h;
// A token under a key ID we do not know is usually the issuer's key rotation,
// so the keys are fetched again; not more often than this, so that made-up
// key IDs cannot turn every request into a fetch.
constexpr auto kRefetchInterval = 60s;

// "2006/01/02 15:04:05 " in local time, as every diagnostic line starts.
void DefaultLog(std::string_view line) {
  // Read once, so that the printed time and its local offset belong to the same moment, even
  // around a clock change.
  auto now = std::chrono::system_clock::now();
  platform::WriteStderr(base::FormatLogTime(now, platform::LocalOffset(now)) + " " + std::string(line) + "\n");
}

// Counts the significant bits of a big-endian number.
std::size_t BitLength(std::string_view be) {
  // Leading zero bytes add nothing to the size. For the bytes 01 00 01 the top byte has 1 bit and
  // two bytes follow, which gives 2 * 8 + 1 = 17.
  std::size_t i = 0;
  while (i < be.size() && be[i] == 0) ++i;
  if (i == be.size()) return 0;
  unsigned char top = static_cast<unsigned char>(be[i]);
  std::size_t bits = 0;
  while (top) {
    ++bits;
    top >>= 1;
  }
  return (be.size() - i - 1) * 8 + bits;
}

// Accepts a modulus of at least 2048 significant bits and an odd exponent above 2. The limit of
// four exponent bytes comes first, so the shift loop cannot overflow its 64 bits; 01 00 01 becomes
// 65537 and passes, while 1 and even values fail.
bool UsableKey(const RSAPublicKey& k) {
  if (k.e.empty() || k.e.size() > 4 || BitLength(k.n) < 2048) return false;
  std::uint64_t e = 0;
  for (unsigned char c : k.e) e = (e << 8) | c;
  return e > 2 && (e & 1) == 1;
}

}  // namespace

Verifier::Verifier(std::string issuer, std::string audience, std::string email, std::string jwksURL, bool oauth,
                   Options o)
    : issuer_(std::move(issuer)),
      audience_(std::move(audience)),
      email_(std::move(email)),
      jwksURL_(std::move(jwksURL)),
      oauth_(oauth),
      opt_(std::move(o)),
      client_([&] {
        // Reads opt_, which is initialised by then only because the class declares it before
        // client_; keep that order. The time-out and body limit replace whatever opt_.client held.
        net::ClientOptions c = opt_.client;
        c.timeout = opt_.fetchTimeout;
        c.maxBodyBytes = kMaxKeySet;
        return c;
      }()) {
  // Filled in here once, so the other methods call now and log without testing for an empty
  // function.
  if (!opt_.now) opt_.now = [] { return std::chrono::system_clock::now(); };
  if (!opt_.log) opt_.log = DefaultLog;
  // The audience is fixed for the verifier's life: its parts are worked out
  // once, not on every request.
  if (auto u = net::ParseURL(audience_)) {
    audienceParsed_ = true;
    audienceOrigin_ = u->Origin();
    // Cuts the scheme and the three characters "://" off the origin, for "https" the first 5 + 3 =
    // 8, and leaves what a Host header is compared with.
    audienceHost_ = audienceOrigin_.substr(u->scheme.size() + 3);
    // The metadata of a resource with a path lives under that path, so the
    // root document does not tell strangers the secret path. A lone "/" is no path.
    metadataPath_ = std::string(kResourceMetadata) + (u->rawPath == "/" ? "" : u->rawPath);
  } else {
    metadataPath_ = std::string(kResourceMetadata);
  }
}

// A null pointer is a success that means "not configured", so callers must tell it from an error.
// If only some of the three variables are set, New refuses them.
base::Result<std::unique_ptr<Verifier>> Verifier::FromEnv(Options o) {
  std::string team = platform::Getenv("VANTRY_ACCESS_TEAM");
  std::string aud = platform::Getenv("VANTRY_ACCESS_AUD");
  std::string email = platform::Getenv("VANTRY_ACCESS_EMAIL");
  if (team.empty() && aud.empty() && email.empty()) return std::unique_ptr<Verifier>();
  return New(team, aud, email, std::move(o));
}

base::Result<std::unique_ptr<Verifier>> Verifier::New(std::string_view team, std::string_view audience,
                                                      std::string_view email, Options o) {
  // The team becomes part of the issuer's host name, so it has to be a single DNS label; a dot or
  // slash in it could name another host.
  if (!tunnel::ValidDNSLabel(team) || audience.empty() || email.empty()) return base::Fail(std::string(kAccessConfig));
  std::string domain = "https://" + std::string(team) + "." + std::string(tunnel::accessTeamDomain);
  // Worked out before o is moved into the constructor below.
  std::string keys = o.keyURL.empty() ? domain + "/cdn-cgi/access/certs" : o.keyURL;
  return std::unique_ptr<Verifier>(
      new Verifier(domain, std::string(audience), std::string(email), keys, false, std::move(o)));
}

base::Result<std::unique_ptr<Verifier>> Verifier::OAuthFromEnv(std::string_view endpointPath, Options o) {
  std::string issuer(base::TrimSpace(platform::Getenv("VANTRY_OAUTH_ISSUER")));
  std::string resource(base::TrimSpace(platform::Getenv("VANTRY_OAUTH_RESOURCE")));
  std::string email(base::TrimSpace(platform::Getenv("VANTRY_OAUTH_EMAIL")));
  if (issuer.empty() && resource.empty() && email.empty()) return std::unique_ptr<Verifier>();
  // A half-filled configuration is an error and not "not configured", so that a forgotten variable
  // does not silently turn the check off.
  if (issuer.empty() || resource.empty() || email.empty()) return base::Fail(std::string(kOAuthIncomplete));
  auto u = net::ParseURL(resource);
  // Clients compare the resource with the address they connect to, so it must name this endpoint's
  // exact path, with no query, fragment or user info.
  if (!u || u->scheme != "https" || u->hasUserInfo || u->host.empty() || u->hasQuery || u->hasFragment ||
      u->path != endpointPath) {
    return base::Fail(std::string(kOAuthResource));
  }
  return NewOAuth(issuer, resource, email, std::move(o));
}

base::Result<std::unique_ptr<Verifier>> Verifier::NewOAuth(std::string_view issuer, std::string_view resource,
                                                           std::string_view email, Options o) {
  auto u = net::ParseURL(issuer);
  // The issuer must be a bare origin, without even a lone "/" as path: the key path here and the
  // discovery paths in Metadata are appended to it directly.
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUserInfo || !u->rawPath.empty() || u->hasQuery ||
      u->hasFragment || resource.empty() || email.empty()) {
    return base::Fail(std::string(kOAuthInvalid));
  }
  // The keys come from the issuer itself; o.keyURL has no effect in this mode.
  std::string keys = std::string(issuer) + "/oauth/jwks";
  return std::unique_ptr<Verifier>(
      new Verifier(std::string(issuer), std::string(resource), std::string(email), keys, true, std::move(o)));
}

void Verifier::SetAllowLegacy(bool allow) {
  // The same mutex that key() holds while it fetches, so this call can wait for a fetch to end.
  std::lock_guard lock(mu_);
  allowLegacy_ = allow;
}

void Verifier::SetLegacyToken(std::string token) {
  std::lock_guard lock(mu_);
  legacyToken_ = std::move(token);
}

// Returns a new set and leaves the cache alone, so a failure here costs the caller nothing it
// already has. Each failure has the kind kKeysUnavailable, which Wrap turns into a 503. A document
// of the wrong shape fails as a whole, but a key that is merely unusable is skipped, so one
// foreign key does not block the others.
base::Result<std::map<std::string, RSAPublicKey>> Verifier::fetchKeys(const base::Context& ctx) {
  auto unavailable = [](const std::string& cause) {
    return base::Fail(std::string(kKeysUnavailableText) + ": " + cause, kKeysUnavailable);
  };
  auto resp = client_.Get(ctx, jwksURL_);
  if (!resp) return unavailable(resp.error().Text());
  if (resp->status != 200) return unavailable("HTTP " + std::to_string(resp->status));
  auto doc = json::Parse(resp->body);
  if (!doc || !doc->IsObject()) return unavailable("invalid key set document");
  std::map<std::string, RSAPublicKey> fresh;
  if (const json::Value* list = doc->FindFold("keys")) {
    if (!list->IsArray()) return unavailable("invalid key set document");
    for (const auto& item : list->Items()) {
      if (!item.IsObject()) return unavailable("invalid key set document");
      std::string kty, kid, n, e;
      for (const auto& [k, v] : item.Members()) {
        std::string name = base::ToLowerASCII(k);
        std::string* field = name == "kty" ? &kty : name == "kid" ? &kid : name == "n" ? &n : name == "e" ? &e : nullptr;
        // A null counts as absent. Other members may have any type, since only these four are
        // read.
        if (!field || v.IsNull()) continue;
        if (!v.IsString()) return unavailable("invalid key set document");
        *field = v.AsString();
      }
      // A key without an ID could never be looked up, and only RSA keys fit the RS256 check.
      if (kty != "RSA" || kid.empty()) continue;
      auto nb = base::Base64URLDecode(n, base::Base64Mode::kStrict);
      auto eb = base::Base64URLDecode(e, base::Base64Mode::kStrict);
      if (!nb || !eb) continue;
      RSAPublicKey key{std::move(*nb), std::move(*eb), nullptr};
      if (!UsableKey(key)) continue;
      key.prepared = platform::RS256Key::Make(key.n, key.e);
      if (!key.prepared) continue;
      // If a key ID appears twice, the later usable key wins.
      fresh[kid] = std::move(key);
    }
  }
  // An empty set counts as a failed fetch; otherwise it would replace keys in key() that still
  // work.
  if (fresh.empty()) return unavailable("no valid Access keys");
  return fresh;
}

// Finds a key in the cache and fetches when that may help. With keys fetched at 0 s, a known ID is
// served until 300 s without a fetch. An unknown ID at 100 s causes one fetch, and if that fails,
// another unknown ID at 130 s is refused from the cache, since the next such fetch waits until 160
// s.
base::Result<RSAPublicKey> Verifier::key(const base::Context& ctx, const std::string& keyID) {
  // Held across the fetch: one fetch at a time, the others wait for its keys.
  std::lock_guard lock(mu_);
  // Returns a copy, because the caller uses the key after mu_ is released and a later fetch may
  // replace the map.
  auto lookup = [&]() -> base::Result<RSAPublicKey> {
    auto it = keys_.find(keyID);
    if (it == keys_.end()) return base::Fail(std::string(kUnknownKey));
    return it->second;
  };
  const base::SysTime now = opt_.now();
  const bool fresh = now < expires_;
  // Looser than fresh: stale keys still count for 24 hours after their fetch, but only as the
  // fallback when no new ones can be had.
  const bool haveKeys = !keys_.empty() && now < fetchedAt_ + kKeysLastResort;
  if (fresh && (keys_.contains(keyID) || now < nextRefetch_)) return lookup();
  // Within the pause after a failure nobody fetches. lastFailure_ was set together with retryAt_,
  // so it holds a real error here.
  if (now < retryAt_) {
    if (haveKeys) return lookup();
    return base::Fail(lastFailure_);
  }
  // Set before the fetch, so that a failed attempt also uses up the interval. A fetch for stale
  // keys does not count against it.
  if (fresh) nextRefetch_ = now + kRefetchInterval;
  auto fetched = fetchKeys(ctx);
  if (!fetched) {
    // A fetch cut short by the caller going away says nothing about the issuer.
    if (!ctx.Done()) {
      // The clock is read again because the fetch may have run until its time-out; the 30 seconds
      // start at its end.
      retryAt_ = opt_.now() + kFailureRemembered;
      lastFailure_ = fetched.error();
    }
    if (haveKeys) return lookup();
    return base::Fail(fetched.error());
  }
  // Replaces the set instead of merging, so a key the issuer has withdrawn stops working with this
  // fetch.
  keys_ = std::move(*fetched);
  fetchedAt_ = opt_.now();
  expires_ = fetchedAt_ + kKeysFresh;
  return lookup();
}

// Checks the token first and the person second. The signature, issuer, audience and times are left
// to ParseAndVerify; the subject, e-mail and scope or type are compared here, on claims that have
// already verified.
base::Result<void> Verifier::Validate(const base::Context& ctx, std::string_view token) {
  if (token.empty() || token.size() > kMaxToken) return base::Fail(std::string(kMissingToken));
  JWTCheck check{issuer_, audience_, 10s, opt_.now()};
  auto claims = ParseAndVerify(token, [&](const std::string& kid) { return key(ctx, kid); }, check);
  if (!claims) {
    // Only two kinds of error keep their identity, because Wrap answers or logs them differently.
    // The rest share one text, which does not tell the sender which check failed.
    if (claims.error().Is(kKeysUnavailable)) return base::Fail(claims.error());
    if (claims.error().Is(kTokenExpired)) return base::Fail(std::string(kExpired), kTokenExpired);
    return base::Fail(std::string(kInvalid));
  }
  // An address the issuer says it has not verified proves nobody's identity.
  // A token that does not say is judged by its address alone.
  const bool unverified = claims->emailVerified && !*claims->emailVerified;
  if (claims->sub.empty() || base::ToLowerASCII(claims->email) != base::ToLowerASCII(email_) || unverified) {
    return base::Fail(std::string(kNotAuthorized));
  }
  // The whole scope string must be "mcp"; a longer list that contains it is refused. Access tokens
  // are judged by their type instead.
  if (oauth_ ? claims->scope != "mcp" : claims->type != "app") return base::Fail(std::string(kNotAuthorized));
  return {};
}

bool Verifier::isLegacyAllowed(std::string_view token) {
  bool allow;
  std::string legacy;
  {
    // Copies both settings under the lock, so that the comparison below works on a matching pair
    // without holding it.
    std::lock_guard lock(mu_);
    allow = allowLegacy_;
    legacy = legacyToken_;
  }
  std::string env = platform::Getenv("MCP_ALLOW_LEGACY_TOKEN");
  if (!oauth_) return false;
  if (!allow && env != "1" && base::ToLowerASCII(env) != "true") return false;
  // An unset legacy token must match nothing, or a request without a bearer would be let in. The
  // comparison takes constant time so that its duration does not reveal how much of a guess was
  // right.
  return !legacy.empty() && base::ConstantTimeEqual(token, legacy);
}

bool Verifier::resourceHostMatches(std::string_view host) const {
  if (!oauth_) return true;
  // An audience that did not parse as a URL matches no host, so in OAuth mode each request is then
  // refused.
  return audienceParsed_ && !host.empty() && base::EqualFoldASCII(host, audienceHost_);
}

std::string Verifier::audienceOrigin() const { return audienceOrigin_; }

void Verifier::logLine(const std::string& line) const { opt_.log(line); }

// Answers without a token, since clients read these documents to learn where to get one. False
// means nothing was written and the caller must handle the request.
bool Verifier::Metadata(net::ResponseWriter& w, net::Request& r) {
  if (!oauth_ || r.Method() != "GET") return false;
  const std::string& path = r.Path();
  if (path == metadataPath_) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    json::WriteOptions o;
    o.sortKeys = true;
    std::string body = json::Write(
        json::Value::Object({{"resource", json::Value::String(audience_)},
                             {"authorization_servers", json::Value::Array({json::Value::String(issuer_)})},
                             {"scopes_supported", json::Value::Array({json::Value::String("mcp")})},
                             {"bearer_methods_supported", json::Value::Array({json::Value::String("header")})}}),
        o);
    (void)w.Write(body + "\n");
    return true;
  }
  if (path == "/.well-known/oauth-authorization-server" || path == "/.well-known/openid-configuration") {
    // The issuer publishes these documents itself, so clients are sent there; 307 keeps the
    // request method.
    net::Redirect(w, r, issuer_ + path, 307);
    return true;
  }
  return false;
}

// The returned handler keeps a plain pointer to this verifier, which must therefore outlive it.
net::Handler Verifier::Wrap(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    if (!resourceHostMatches(r.Host())) {
      net::Error(w, "OAuth resource does not match current Host", 421);
      return;
    }
    std::string assertion = r.Header().Value("Cf-Access-Jwt-Assertion");
    std::string bearer;
    const std::string authorization = r.Header().Value("Authorization");
    auto fields = base::FieldsASCII(authorization);
    // Anything but exactly two fields leaves bearer empty, and the request is then treated as one
    // without a token.
    if (fields.size() == 2 && base::EqualFoldASCII(fields[0], "Bearer")) bearer = std::string(fields[1]);
    // Must come before Validate, which would refuse a legacy token because it is not a signed one.
    if (isLegacyAllowed(bearer)) {
      logLine("[oauth] authentication_bypassed legacy_bearer_accepted");
      r.SetPrincipal("bearer");
      next(w, r);
      return;
    }
    auto result = Validate(r.Context(), oauth_ ? bearer : assertion);
    if (result) {
      r.SetPrincipal("access:" + email_);  // one person is ever let in
      next(w, r);
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    // The token was never judged here, so a 401 would wrongly tell the client to get a new one;
    // 503 with Retry-After asks it to try the same token again.
    if (result.error().Is(kKeysUnavailable)) {
      if (oauth_) logLine("[oauth] authentication_failed status=503 reason=signing_keys_unavailable");
      w.Header().Set("Retry-After", "5");
      net::Error(w, "Authentication service temporarily unavailable", 503);
      return;
    }
    if (oauth_) {
      std::string reason = bearer.empty()                            ? "missing_token"
                           : result.error().Is(kTokenExpired) ? "expired_token"
                                                                     : "invalid_token";
      logLine("[oauth] authentication_failed status=401 reason=" + reason);
      std::string challenge =
          "Bearer resource_metadata=\"" + audienceOrigin() + metadataPath_ + "\", scope=\"mcp\"";
      // Sent only if there was a token to reject; a client that sent none just learns where to
      // find the metadata.
      if (!bearer.empty()) challenge += ", error=\"invalid_token\"";
      w.Header().Set("WWW-Authenticate", challenge);
    }
    net::Error(w, "Access authentication required", 401);
  };
}

}  // namespace extaccess
