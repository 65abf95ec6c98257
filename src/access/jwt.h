#pragma once
// Signed JSON Web Tokens as the verifier accepts them: RS256 only, the key
// chosen by the header's "kid", issuer and audience checked, and the three
// times compared with a leeway.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "platform/rsa.h"

namespace extaccess {

// Error kind of a token that verified but whose "exp" has passed.
inline constexpr std::string_view kTokenExpired = "access.token_expired";

struct RSAPublicKey {
  std::string n, e;  // big-endian bytes
  // Prepared once when the key set is read; built on use when absent.
  std::shared_ptr<const platform::RS256Key> prepared;
};

struct Claims {
  std::string iss, sub, jti, email, type, scope;
  std::vector<std::string> aud;
  std::optional<double> exp, nbf, iat;
  // Empty when the token does not say whether its issuer verified the e-mail.
  std::optional<bool> emailVerified;
};

struct JWTCheck {
  std::string issuer, audience;
  std::chrono::seconds leeway{10};
  base::SysTime now;
};

// Looks a key up by its ID; its errors come back from ParseAndVerify as they are.
using KeyLookup = std::function<base::Result<RSAPublicKey>(const std::string& kid)>;

// Refuses, before any key is looked up, every token that is not three strict
// base64url parts with JSON objects for header and payload and "alg" RS256.
base::Result<Claims> ParseAndVerify(std::string_view token, const KeyLookup& key, const JWTCheck& check);

}  // namespace extaccess
