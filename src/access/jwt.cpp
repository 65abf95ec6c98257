/*
 * Turns a compact token into checked claims in one pass. The text is cut at its two dots, header
 * and payload are decoded to JSON objects, and the header's algorithm and key ID are settled
 * before the caller's lookup runs. The claims are read into their struct before the signature is
 * verified, so their values mean nothing until the last check has passed. The claim readers share
 * one convention: an absent member succeeds and leaves the output alone, while a member of the
 * wrong type fails the whole token.
 */
#include "access/jwt.h"

#include <cmath>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/rsa.h"

namespace extaccess {

namespace json = base::json;

namespace {

base::Result<json::Value> DecodeObject(std::string_view part) {
  auto raw = base::Base64URLDecode(part, base::Base64Mode::kStrict);
  if (!raw) return base::Fail("token is malformed: " + raw.error().Text());
  auto v = json::Parse(*raw);
  if (!v || !v->IsObject()) return base::Fail("token is malformed: not a JSON object");
  return *v;
}

// A claim member as lenient decoders find it: later duplicates win.
const json::Value* Claim(const json::Value& obj, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& [k, v] : obj.Members()) {
    if (k == name) found = &v;
  }
  // A null counts as absent, even when it follows a proper value: "exp":5 and then "exp":null
  // gives nullptr.
  return found && !found->IsNull() ? found : nullptr;
}

bool Text(const json::Value& obj, std::string_view name, std::string& out) {
  const json::Value* v = Claim(obj, name);
  if (!v) return true;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

// Seconds since 1970; values no clock can mean are refused rather than wrapped.
bool Date(const json::Value& obj, std::string_view name, std::optional<double>& out) {
  const json::Value* v = Claim(obj, name);
  if (!v) return true;
  if (!v->IsNumber()) return false;
  auto d = v->AsDouble();
  // The bound is 2^53, up to which a double holds every whole number exactly. A larger value or an
  // infinity fails the token.
  if (!d || !std::isfinite(*d) || std::fabs(*d) > 9007199254740992.0) return false;
  out = *d;
  return true;
}

// A JSON boolean; some issuers write it as the text "true" or "false".
bool Flag(const json::Value& obj, std::string_view name, std::optional<bool>& out) {
  const json::Value* v = Claim(obj, name);
  if (!v) return true;
  if (v->IsBool()) {
    out = v->AsBool();
    return true;
  }
  if (!v->IsString() || (v->AsString() != "true" && v->AsString() != "false")) return false;
  out = v->AsString() == "true";
  return true;
}

base::Result<Claims> ReadClaims(const json::Value& p) {
  Claims c;
  if (!Text(p, "iss", c.iss) || !Text(p, "sub", c.sub) || !Text(p, "jti", c.jti) || !Text(p, "email", c.email) ||
      !Text(p, "type", c.type) || !Text(p, "scope", c.scope) || !Date(p, "exp", c.exp) || !Date(p, "nbf", c.nbf) ||
      !Date(p, "iat", c.iat) || !Flag(p, "email_verified", c.emailVerified)) {
    return base::Fail("token has invalid claims: a claim of the wrong type");
  }
  // A single string and an array of strings both end up in the list. A missing aud leaves it
  // empty, which passes here and then fails the audience check.
  if (const json::Value* aud = Claim(p, "aud")) {
    if (aud->IsString()) {
      c.aud.push_back(aud->AsString());
    } else if (aud->IsArray()) {
      for (const auto& a : aud->Items()) {
        if (!a.IsString()) return base::Fail("token has invalid claims: aud");
        c.aud.push_back(a.AsString());
      }
    } else {
      return base::Fail("token has invalid claims: aud");
    }
  }
  return c;
}

}  // namespace

base::Result<Claims> ParseAndVerify(std::string_view token, const KeyLookup& key, const JWTCheck& check) {
  auto d1 = token.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are needed: "a.b" leaves d2 at npos, and "a.b.c.d" has a dot after d2. The
  // npos test comes first, as d2 + 1 would otherwise wrap to 0 and search from the start.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return base::Fail("token is malformed: token contains an invalid number of segments");
  }
  auto header = DecodeObject(token.substr(0, d1));
  if (!header) return base::Fail(header.error());
  auto payload = DecodeObject(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) return base::Fail(payload.error());
  auto signature = base::Base64URLDecode(token.substr(d2 + 1), base::Base64Mode::kStrict);
  if (!signature) return base::Fail("token is malformed: signature");

  // The algorithm is settled before any key is touched: "none", HMAC and
  // everything else never reach the key.
  const json::Value* alg = Claim(*header, "alg");
  if (!alg || !alg->IsString() || alg->AsString() != "RS256") {
    return base::Fail("token is unverifiable: signing method not allowed");
  }
  const json::Value* kid = Claim(*header, "kid");
  if (!kid || !kid->IsString() || kid->AsString().empty()) return base::Fail("missing signing key");
  auto claims = ReadClaims(*payload);
  if (!claims) return base::Fail(claims.error());

  auto k = key(kid->AsString());
  if (!k) return base::Fail(k.error());
  // The signature covers the first two parts as they were received, with the dot between them, not
  // the decoded JSON.
  bool valid = k->prepared ? k->prepared->Verify(token.substr(0, d2), *signature)
                           : platform::VerifyRS256(k->n, k->e, token.substr(0, d2), *signature);
  if (!valid) {
    return base::Fail("token signature is invalid");
  }

  double now = std::chrono::duration<double>(check.now.time_since_epoch()).count();
  double leeway = static_cast<double>(check.leeway.count());
  if (!claims->exp) return base::Fail("token has invalid claims: token is missing required claim: exp claim is required");
  // The leeway favours the token: with exp 1000 and 10 seconds it is accepted up to 1010, and with
  // iat or nbf 1000 from 990 on. Of the claim refusals only this one carries an error kind, and it
  // comes after the signature check, so an expired result implies a signature that verified.
  if (now - leeway > *claims->exp) return base::Fail("token has invalid claims: token is expired", kTokenExpired);
  if (claims->iat && now + leeway < *claims->iat) return base::Fail("token has invalid claims: token used before issued");
  if (claims->nbf && now + leeway < *claims->nbf) return base::Fail("token has invalid claims: token is not valid yet");
  if (claims->iss != check.issuer) return base::Fail("token has invalid claims: token has invalid issuer");
  bool audOk = false;
  for (const auto& a : claims->aud) audOk = audOk || a == check.audience;
  if (!audOk) return base::Fail("token has invalid claims: token has invalid audience");
  return std::move(*claims);
}

}  // namespace extaccess
